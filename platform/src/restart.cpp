#include "plat/restart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "fnv.h"
#include "plat/confined.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/rawfile.h"

extern char** environ;

namespace plat::restart {

namespace fs = std::filesystem;

namespace {

constexpr char kListName[] = "pending-renames";
constexpr size_t kCheckDigits = 16;

std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\t': out += "%09"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string Check(std::string_view body) {
    char hex[kCheckDigits + 1];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(detail::Fnv1a64(body)));
    return hex;
}

bool IsPathField(const std::string& p) { return p.size() > 1 && p[0] == '/' && p.find('\0') == std::string::npos; }

std::optional<Entry> ParseLine(std::string_view line) {
    size_t lastTab = line.rfind('\t');
    if (lastTab == std::string_view::npos) return std::nullopt;
    std::string_view body = line.substr(0, lastTab);
    if (line.substr(lastTab + 1) != Check(body)) return std::nullopt;
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t tab = body.find('\t', start);
        fields.push_back(body.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    Entry e;
    if (fields[0] == "R" && fields.size() == 3) {
        auto from = Unescape(fields[1]), to = Unescape(fields[2]);
        if (!from || !to || !IsPathField(*from) || !IsPathField(*to)) return std::nullopt;
        e.from = *from;
        e.to = *to;
    } else if (fields[0] == "D" && fields.size() == 2) {
        auto from = Unescape(fields[1]);
        if (!from || !IsPathField(*from)) return std::nullopt;
        e.from = *from;
    } else {
        return std::nullopt;
    }
    return e;
}

// Whether an open list may be trusted: a regular file, for the boot list
// root's with mode 0600, else ours and writable by nobody else.
bool Trusted(int fd, bool boot) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (boot) return st.st_uid == 0 && (st.st_mode & 07777) == 0600;
    return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// "/a/b" beneath "/": "a/b".
std::string_view BelowRoot(const std::string& path) { return std::string_view(path).substr(1); }

// Why an entry failed, from the error the confined call left.
std::string Why(uint32_t error) {
    switch (error) {
        case err::kFileNotFound: return "it is gone";
        case err::kPathNotFound: return "a folder on its way is missing";
        case err::kAccessDenied: return "access is denied (error 5)";
        case err::kNotSameDevice: return "the two paths lie on different file systems";
        case err::kCantResolveFilename:
            return "a symbolic link stands on its way (links are never followed)";
        case err::kDiskFull:
        case err::kHandleDiskFull:
            return "the disk is full";
        default: return "error " + std::to_string(error);
    }
}

// Renames across file systems: the file is copied whole beside `to`, on its
// file system, under a working name, renamed over it, and `from` goes.
// False with the error set; `to` is then as it was.
bool CopyAcross(const confined::Folder& root, const std::string& from, const std::string& to) {
    File source = root.OpenFile(BelowRoot(from), rawfile::kRead, rawfile::kOpenExisting);
    if (!source) return false;
    struct stat st {};
    const uint32_t mode = ::fstat(source.fd(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0644;
    AtomicReplace target = root.BeginReplace(BelowRoot(to), confined::kNone, mode);
    if (!target) return false;
    std::vector<char> buffer(65536);
    for (;;) {
        size_t got = 0;
        if (!source.Read(buffer.data(), buffer.size(), &got)) return false;
        if (got == 0) break;
        if (!target.file().Write(buffer.data(), got)) return false;
    }
    FileTimes times;
    if (source.GetTimes(&times)) target.file().SetTimes(nullptr, &times.write);
    if (!target.Commit(true)) return false;
    source.Close();
    root.Remove(BelowRoot(from));  // the copy is in place: what is left is only a spare
    return true;
}

// Applies one entry; false with the error set.
bool ApplyEntry(const confined::Folder& root, const Entry& e) {
    if (!root) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    if (e.to.empty()) return root.Remove(BelowRoot(e.from));
    if (root.Rename(BelowRoot(e.from), BelowRoot(e.to))) return true;
    if (GetLastError() != err::kNotSameDevice) return false;
    return CopyAcross(root, e.from, e.to);
}

std::mutex& HookMutex() {
    static std::mutex mu;
    return mu;
}

std::function<bool()>& Hook() {
    static std::function<bool()> hook;
    return hook;
}

bool SystemctlReboot() {
    if (::geteuid() != 0) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    char arg0[] = "systemctl";
    char arg1[] = "reboot";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    // As every program this layer starts: standard streams only.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        SetLastError(err::kFileNotFound);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) SetLastError(err::kGenFailure);
    return ok;
}

}  // namespace

std::string FormatEntry(const Entry& entry) {
    std::string body = entry.to.empty() ? "D\t" + Escape(entry.from) : "R\t" + Escape(entry.from) + "\t" + Escape(entry.to);
    return body + "\t" + Check(body) + "\n";
}

std::vector<Entry> ParseList(std::string_view bytes) {
    std::vector<Entry> out;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) break;  // torn: never completed
        if (auto e = ParseLine(bytes.substr(start, end - start))) out.push_back(std::move(*e));
        start = end + 1;
    }
    return out;
}

fs::path BootListPath() {
    fs::path root = SystemRoot();
    return root.empty() ? fs::path() : root / kListName;
}

fs::path UserListPath() { return StateRoot() / kListName; }

fs::path ListPath() {
    fs::path boot = BootListPath();
    return ::geteuid() == 0 && !boot.empty() ? boot : UserListPath();
}

bool AppendEntry(const fs::path& list, const Entry& entry, bool boot) {
    if (boot && ::geteuid() != 0) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    bool existed = ::access(list.c_str(), F_OK) == 0;
    int fd = ::open(list.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    bool ok = Trusted(fd, boot) && ::flock(fd, LOCK_EX) == 0;
    if (ok) {
        // A writer killed mid-record left a line without its end: end it, so
        // the torn bytes fail their check and this record stands alone.
        struct stat st {};
        char last = '\n';
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
        }
        std::string bytes = (last == '\n' ? "" : "\n") + FormatEntry(entry);
        ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    }
    ::close(fd);
    if (ok && !existed) {
        int dir = ::open(list.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    if (!ok) SetLastError(err::kAccessDenied);
    return ok;
}

bool ScheduleAtRestart(std::string_view from, std::optional<std::string_view> to) {
    Entry entry;
    entry.from = ResolvePath(from).string();
    if (to) entry.to = ResolvePath(*to).string();
    if (!IsPathField(entry.from) || (to && !IsPathField(entry.to))) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    fs::path list = ListPath();
    return AppendEntry(list, entry, list == BootListPath());
}

std::optional<ApplyResult> ApplyList(const fs::path& list, bool boot) {
    int fd = ::open(list.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ApplyResult{};
        SetLastError(err::kAccessDenied);
        return std::nullopt;
    }
    if (!Trusted(fd, boot) || ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        SetLastError(err::kAccessDenied);
        return std::nullopt;
    }
    ApplyResult result;
    confined::Folder root = confined::Folder::Open("/");
    std::string keep;
    for (const Entry& e : ParseList(ReadAll(fd))) {
        if (ApplyEntry(root, e)) {
            ++result.applied;
            continue;
        }
        ApplyFailure failure{e, Why(GetLastError()), true};
        // Nothing left to apply (a roll-back removed the new file): dropped.
        struct stat st {};
        failure.kept = ::lstat(e.from.c_str(), &st) == 0 || errno != ENOENT;
        if (!failure.kept) failure.why = "it is gone";
        if (failure.kept) keep += FormatEntry(e);
        ++result.failed;
        result.failures.push_back(std::move(failure));
    }
    // Rewritten in place under the lock (an appender waits for it): the
    // entries that stay, whole.
    if (::pwrite(fd, keep.data(), keep.size(), 0) == static_cast<ssize_t>(keep.size()) &&
        ::ftruncate(fd, static_cast<off_t>(keep.size())) == 0) {
        ::fsync(fd);
    }
    ::close(fd);
    return result;
}

bool RequestRestart() {
    std::function<bool()> hook;
    {
        std::lock_guard<std::mutex> lock(HookMutex());
        hook = Hook();
    }
    return hook ? hook() : SystemctlReboot();
}

void SetRestartHook(std::function<bool()> hook) {
    std::lock_guard<std::mutex> lock(HookMutex());
    Hook() = std::move(hook);
}

}  // namespace plat::restart
