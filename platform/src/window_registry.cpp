// Runtime folder and the window entries in it: how windows are found across
// processes and how ids stay unique.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lineescape.h"
#include "plat/paths.h"
#include "plat/runtimedir.h"
#include "window_internal.h"

namespace plat::winimpl {

namespace {

// Ids stay below 2^31 so that "%d" prints them as they are; the low ones are
// left alone so that no id looks like a special value.
constexpr uint32_t kFirstId = 0x100;
constexpr uint32_t kLastId = 0x7FFFFFFF;
// The windows folder inside the runtime folder; the runtime folder is
// private (0700, ours), so only this user can have made it.
// Why not, in `why`.
bool WindowsDirReady(const std::string& dir, std::string* why) {
    const std::string windows = dir + "/windows";
    std::error_code ec;
    std::filesystem::create_directory(windows, ec);
    struct stat st {};
    if (lstat(windows.c_str(), &st) != 0) {
        *why = "cannot make the window folder " + windows + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "the window folder " + windows + " is no folder (" +
               (S_ISLNK(st.st_mode) ? "a link" : S_ISREG(st.st_mode) ? "a file" : "another kind of entry") +
               "); remove it, and the next program makes the folder";
        return false;
    }
    return true;
}


std::string EntryPath(const std::string& dir, Hwnd hwnd) { return dir + "/windows/" + std::to_string(hwnd); }

std::string Serialize(const Entry& e) {
    std::ostringstream os;
    os << e.pid << ' ' << e.startTime << ' ' << e.tid << ' ' << e.parent << '\n'
       << detail::EscapeLine(e.className) << '\n'
       << detail::EscapeLine(e.title) << '\n';
    return os.str();
}

bool ReadEntryFile(const std::string& dir, Hwnd hwnd, Entry* e) {
    std::ifstream in(EntryPath(dir, hwnd), std::ios::binary);
    if (!in) return false;
    std::string head, cls, title;
    if (!std::getline(in, head) || !std::getline(in, cls) || !std::getline(in, title)) return false;
    std::istringstream hs(head);
    if (!(hs >> e->pid >> e->startTime >> e->tid >> e->parent)) return false;
    e->hwnd = hwnd;
    e->className = detail::UnescapeLine(cls);
    e->title = detail::UnescapeLine(title);
    return true;
}

bool Alive(const Entry& e) { return e.pid != 0 && ProcessStartTime(e.pid) == e.startTime; }

// Writes `content` to a private temporary file in the windows folder; ""
// with errno set on failure.
std::string WriteTemp(const std::string& dir, const std::string& content) {
    static std::atomic<uint64_t> counter{0};
    std::string tmp = dir + "/windows/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const ssize_t wrote = write(fd, content.data(), content.size());
    const bool ok = wrote == static_cast<ssize_t>(content.size());
    const int error = wrote < 0 ? errno : ENOSPC;  // a short write: the disk is full
    close(fd);
    if (!ok) {
        unlink(tmp.c_str());
        errno = error;
        return {};
    }
    return tmp;
}

// The counter file's lock serialises taking ids and removing stale entries,
// so a reader never removes an entry that was just given to a new window.
class CounterLock {
public:
    explicit CounterLock(const std::string& dir) {
        fd_ = open((dir + "/window.counter").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~CounterLock() {
        if (fd_ >= 0) close(fd_);  // closing drops the lock
    }
    CounterLock(const CounterLock&) = delete;
    CounterLock& operator=(const CounterLock&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

void RemoveStale(const std::string& dir, const Entry& seen) {
    CounterLock lock(dir);
    if (lock.fd() < 0) return;
    Entry now;
    if (ReadEntryFile(dir, seen.hwnd, &now) && now.pid == seen.pid && now.startTime == seen.startTime) {
        unlink(EntryPath(dir, seen.hwnd).c_str());
    }
}

// Takes the next id under the counter file's lock and links the entry to it;
// an id whose entry belongs to a live window is passed over. 0 with why.
Hwnd LinkFreshId(const std::string& dir, const std::string& tmp, std::string* why) {
    CounterLock lock(dir);
    int fd = lock.fd();
    if (fd < 0) {
        *why = "cannot lock the window counter " + dir + "/window.counter: " + std::strerror(errno);
        return 0;
    }
    uint32_t next = 0;
    if (pread(fd, &next, sizeof(next), 0) != sizeof(next) || next < kFirstId || next > kLastId) next = kFirstId;
    Hwnd taken = 0;
    for (uint32_t tries = 0; tries < 100000 && taken == 0; ++tries) {
        Hwnd id = next;
        next = next >= kLastId ? kFirstId : next + 1;
        std::string path = EntryPath(dir, id);
        if (link(tmp.c_str(), path.c_str()) == 0) {
            taken = id;
            break;
        }
        if (errno != EEXIST) {
            *why = "cannot write the window entry " + path + ": " + std::strerror(errno);
            break;
        }
        Entry old;
        if (ReadEntryFile(dir, id, &old) && !Alive(old) && unlink(path.c_str()) == 0 &&
            link(tmp.c_str(), path.c_str()) == 0) {
            taken = id;
        }
    }
    if (pwrite(fd, &next, sizeof(next), 0) != sizeof(next)) {
        // The counter only spreads ids; the exclusive link keeps them unique.
    }
    if (taken == 0 && why->empty()) *why = "no free window id in " + dir + "/windows";
    return taken;
}

}  // namespace

int Deadline::PollMs() const {
    if (infinite) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

namespace {

// What plat::RuntimeDir() derives the folder's name from, besides the user.
// A change of any of them may name another folder.
constexpr const char* kRuntimeDirInputs[] = {"PELMORA_ROOT", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME"};
constexpr size_t kRuntimeDirInputCount = std::size(kRuntimeDirInputs);

struct RuntimeDirInputs {
    // Unset reads as empty: plat::RuntimeDir() treats both alike.
    std::string values[kRuntimeDirInputCount];
    bool SameAsEnvironment() const {
        for (size_t i = 0; i < kRuntimeDirInputCount; ++i) {
            const char* v = std::getenv(kRuntimeDirInputs[i]);
            if (values[i] != (v != nullptr ? v : "")) return false;
        }
        return true;
    }
    static RuntimeDirInputs FromEnvironment() {
        RuntimeDirInputs in;
        for (size_t i = 0; i < kRuntimeDirInputCount; ++i) {
            const char* v = std::getenv(kRuntimeDirInputs[i]);
            in.values[i] = v != nullptr ? v : "";
        }
        return in;
    }
};

// The calling thread's last good check; `dir` is empty when there is none.
struct KnownDir {
    RuntimeDirInputs inputs;
    std::string dir;
};
thread_local KnownDir t_known;

// Why the calling thread's last WindowsRuntimeDir() gave "".
thread_local std::string t_dirProblem;

}  // namespace

std::string WindowsRuntimeDirProblem() { return t_dirProblem; }

std::string WindowsRuntimeDir(bool recheck) {
    static std::mutex m;
    static std::string lastDir;
    // Read before the folder is checked: a change meanwhile makes the next
    // KnownRuntimeDir() miss rather than name a folder never checked.
    RuntimeDirInputs inputs = RuntimeDirInputs::FromEnvironment();
    t_known.dir.clear();
    t_dirProblem.clear();
    // The folder the named mutexes use too; its rules keep socket paths short.
    std::string dir = plat::RuntimeDir().string();
    if (dir.empty()) {
        t_dirProblem = RuntimeDirProblem();
        return dir;
    }
    {
        std::lock_guard<std::mutex> lk(m);
        if (dir != lastDir || recheck) {
            if (!WindowsDirReady(dir, &t_dirProblem)) return {};
            lastDir = dir;
        }
    }
    t_known.inputs = std::move(inputs);
    t_known.dir = dir;
    return dir;
}

std::string KnownRuntimeDir() {
    if (t_known.dir.empty() || !t_known.inputs.SameAsEnvironment()) return {};
    return t_known.dir;
}

std::string QueueSocketPath(const std::string& dir, uint32_t tid) { return dir + "/q" + std::to_string(tid) + ".sock"; }

uint64_t ProcessStartTime(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return 0;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fs(stat.substr(close + 1));
    std::string field;
    // Fields 3.. follow; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fs >> field)) return 0;
    }
    if (field.empty()) return 0;
    return std::strtoull(field.c_str(), nullptr, 10) + 1;  // +1: never 0 for a live process
}

uint64_t OwnStartTime() {
    static const uint64_t t = ProcessStartTime(static_cast<uint32_t>(getpid()));
    return t;
}

Hwnd ReserveEntry(const std::string& dir, Entry& e, std::string* why) {
    std::string tmp = WriteTemp(dir, Serialize(e));
    if (tmp.empty()) {
        *why = "cannot write a window entry in " + dir + "/windows: " + std::strerror(errno);
        return 0;
    }
    e.hwnd = LinkFreshId(dir, tmp, why);
    unlink(tmp.c_str());
    return e.hwnd;
}

bool RewriteEntry(const std::string& dir, const Entry& e) {
    std::string tmp = WriteTemp(dir, Serialize(e));
    if (tmp.empty()) return false;
    if (rename(tmp.c_str(), EntryPath(dir, e.hwnd).c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void RemoveEntry(const std::string& dir, Hwnd hwnd) { unlink(EntryPath(dir, hwnd).c_str()); }

bool ReadLiveEntry(const std::string& dir, Hwnd hwnd, Entry* out) {
    if (dir.empty() || hwnd == 0) return false;
    Entry e;
    if (!ReadEntryFile(dir, hwnd, &e)) return false;
    if (!Alive(e)) {
        RemoveStale(dir, e);
        return false;
    }
    *out = std::move(e);
    return true;
}

std::vector<Entry> LiveEntries(const std::string& dir) {
    std::vector<Entry> out;
    if (dir.empty()) return out;
    std::error_code ec;
    std::unordered_map<uint32_t, uint64_t> starts;  // one /proc read per process
    for (const auto& de : std::filesystem::directory_iterator(dir + "/windows", ec)) {
        std::string name = de.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        Hwnd hwnd = static_cast<Hwnd>(std::strtoul(name.c_str(), nullptr, 10));
        Entry e;
        if (!ReadEntryFile(dir, hwnd, &e)) continue;
        auto it = starts.find(e.pid);
        if (it == starts.end()) it = starts.emplace(e.pid, ProcessStartTime(e.pid)).first;
        if (it->second != e.startTime) {
            RemoveStale(dir, e);
            continue;
        }
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.hwnd < b.hwnd; });
    return out;
}

}  // namespace plat::winimpl
