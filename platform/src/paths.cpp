#include "plat/paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fnv.h"
#include "plat/file.h"
#include "plat/folderlock.h"
#include "plat/runtimedir.h"

extern char** environ;

namespace plat {

namespace fs = std::filesystem;

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void MakePrivateDir(const fs::path& dir, std::error_code* made = nullptr) {
    std::error_code ec;
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    if (made != nullptr) *made = ec;
}

// "user 1000 (ann)", or "user 1000" when the name is unknown.
std::string UserText(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
        text += " (" + std::string(found->pw_name) + ")";
    }
    return text;
}

// A folder on a path that belongs to someone else.
struct ForeignFolder {
    fs::path folder;
    uid_t owner = 0;
};

// The folder of another user that `path` (itself included, links
// followed) lies in, the deepest one; none when there is none. Root's
// folders on the way (/, /home, /tmp, /run/user) are as they should be;
// another user's folder is where this program must make nothing: root
// making its files in a user's home or runtime folder would lock that user
// out of them. A user's own folder ends the look upwards (its home may lie
// in another user's folder), but root's does not: a folder root left in a
// user's home is still the user's home.
//
// The path is walked as written too, each link's own owner counted: a link
// of another user's on the way (its home's ".local", say) is that user's
// to point anywhere, so what lies through it is no place of this program's
// own, wherever the link points now.
std::optional<ForeignFolder> ForeignFolderOn(const fs::path& path) {
    std::error_code ec;
    const fs::path written = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    const fs::path real = fs::weakly_canonical(written, ec);
    if (ec) return std::nullopt;
    const uid_t self = ::geteuid();
    auto walk = [self](const fs::path& p, bool links) -> std::optional<ForeignFolder> {
        std::vector<std::pair<fs::path, uid_t>> existing;  // from "/" down to the deepest existing name
        fs::path walked = "/";
        for (auto it = p.begin(); it != p.end(); ++it) {
            if (it != p.begin()) walked /= *it;
            if (walked.filename().empty() && it != p.begin()) continue;  // a trailing separator
            struct stat st {};
            if ((links ? ::lstat(walked.c_str(), &st) : ::stat(walked.c_str(), &st)) != 0) {
                break;  // the rest is still to be made
            }
            existing.emplace_back(walked, st.st_uid);
        }
        for (auto it = existing.rbegin(); it != existing.rend(); ++it) {
            if (it->second == self && self != 0) return std::nullopt;
            if (it->second != 0 && it->second != self) return ForeignFolder{it->first, it->second};
        }
        return std::nullopt;
    };
    if (std::optional<ForeignFolder> foreign = walk(written, true)) return foreign;
    return walk(real, false);
}

// Folders whose way was found clear for a user, so that the walk is not
// made again on every call for the state root or the runtime folder (both
// are looked up on every use).
std::mutex g_clearWaysLock;
using ClearWay = std::pair<std::string, uid_t>;  // an absolute folder, the user

std::vector<ClearWay>& ClearWays() {  // guarded by g_clearWaysLock
    static auto* ways = new std::vector<ClearWay>;  // never destroyed: calls may come during exit
    return *ways;
}

std::mutex g_adviceLock;
std::string& ForeignFolderAdvice() {  // guarded by g_adviceLock
    static auto* advice = new std::string;  // never destroyed: calls may come during exit
    return *advice;
}

// Why `path` may not be used by this user because it lies in another
// user's folder, with what to do instead; "" when it may.
std::string ForeignFolderProblem(const fs::path& path) {
    constexpr size_t kKeptWays = 16;
    std::error_code ec;
    const ClearWay way{fs::absolute(path, ec).lexically_normal().native(), ::geteuid()};
    {
        std::lock_guard<std::mutex> hold(g_clearWaysLock);
        const auto& ways = ClearWays();
        if (std::find(ways.begin(), ways.end(), way) != ways.end()) return {};
    }
    const std::optional<ForeignFolder> foreign = ForeignFolderOn(path);
    if (!foreign) {
        std::lock_guard<std::mutex> hold(g_clearWaysLock);
        auto& ways = ClearWays();
        if (ways.size() >= kKeptWays) ways.erase(ways.begin());
        ways.push_back(way);
        return {};
    }
    const std::string owner = UserText(foreign->owner);
    const bool itself = fs::weakly_canonical(fs::absolute(path, ec), ec) == foreign->folder;
    std::string advice;
    {
        std::lock_guard<std::mutex> hold(g_adviceLock);
        advice = ForeignFolderAdvice();
    }
    if (advice.empty()) advice = "run the program as " + owner + ", or set PELMORA_ROOT to a folder of this user's";
    return (itself ? "it belongs to " + owner : "it lies in " + foreign->folder.string() + ", which belongs to " + owner) +
           ", not to this " + UserText(::geteuid()) + "; " + advice;
}

// Makes `dir` (parents as needed) and insists that it is a real folder of
// ours that nobody else can enter: locks and sockets go there. "" when it
// is, else why not, in words. Nothing is made in another user's folder.
std::string PrivateDirProblem(const fs::path& dir) {
    if (std::string foreign = ForeignFolderProblem(dir); !foreign.empty()) return foreign;
    std::error_code made;
    MakePrivateDir(dir, &made);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const int error = made ? made.value() : errno;
        return "it cannot be made (" + std::string(std::strerror(error)) + ")";
    }
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::getuid()) {
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(::getuid()) + ")";
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return "others may enter it and it cannot be made private (" + std::string(std::strerror(errno)) + ")";
    }
    return {};
}

// Finds `name` in `dir` without regard to ASCII case; the exact name wins.
std::string MatchComponent(const fs::path& dir, const std::string& name) {
    struct stat st;
    if (::lstat((dir / name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return name;
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (EqualsNoCase(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

struct FolderName {
    SpecialFolder id;
    const char* windows;
};

constexpr FolderName kFolders[] = {
    {SpecialFolder::kWindows, "C:\\Windows"},
    {SpecialFolder::kSystem, "C:\\Windows\\system32"},
    {SpecialFolder::kTemp, "C:\\Windows\\Temp"},
    {SpecialFolder::kProgramFiles, "C:\\Program Files"},
    {SpecialFolder::kCommonFiles, "C:\\Program Files\\Common Files"},
    {SpecialFolder::kDownloadedPrograms, "C:\\Windows\\Downloaded Program Files"},
    {SpecialFolder::kProfile, "C:\\Users\\user"},
    {SpecialFolder::kDesktop, "C:\\Users\\user\\Desktop"},
    {SpecialFolder::kAppData, "C:\\Users\\user\\AppData\\Roaming"},
    {SpecialFolder::kLocalAppData, "C:\\Users\\user\\AppData\\Local"},
    {SpecialFolder::kInternetCache, "C:\\Users\\user\\AppData\\Local\\Temporary Internet Files"},
    {SpecialFolder::kStartMenu, "C:\\Users\\user\\Start Menu"},
    {SpecialFolder::kPrograms, "C:\\Users\\user\\Start Menu\\Programs"},
    {SpecialFolder::kCommonAppData, "C:\\ProgramData"},
    {SpecialFolder::kCommonDesktop, "C:\\Users\\Public\\Desktop"},
    {SpecialFolder::kCommonPrograms, "C:\\ProgramData\\Start Menu\\Programs"},
};

// Environment names that stand for our folders rather than the host's.
struct FolderVariable {
    const char* name;
    SpecialFolder id;
};

constexpr FolderVariable kFolderVariables[] = {
    {"WINDIR", SpecialFolder::kWindows},          {"SYSTEMROOT", SpecialFolder::kWindows},
    {"PROGRAMFILES", SpecialFolder::kProgramFiles}, {"COMMONPROGRAMFILES", SpecialFolder::kCommonFiles},
    {"APPDATA", SpecialFolder::kAppData},         {"LOCALAPPDATA", SpecialFolder::kLocalAppData},
    {"USERPROFILE", SpecialFolder::kProfile},     {"ALLUSERSPROFILE", SpecialFolder::kCommonAppData},
    {"PROGRAMDATA", SpecialFolder::kCommonAppData}, {"TEMP", SpecialFolder::kTemp},
    {"TMP", SpecialFolder::kTemp},
};

bool LookupVariable(const std::string& name, std::string& value) {
    for (const auto& v : kFolderVariables) {
        if (EqualsNoCase(v.name, name)) {
            value = WindowsFolderName(v.id);
            return true;
        }
    }
    if (const char* exact = std::getenv(name.c_str())) {
        value = exact;
        return true;
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && EqualsNoCase(entry.substr(0, eq), name)) {
            value = std::string(entry.substr(eq + 1));
            return true;
        }
    }
    return false;
}

// True when `p` (lexically normal) is `root` or lies beneath it.
bool IsWithin(const fs::path& p, const fs::path& root) {
    if (root.empty()) return false;
    auto r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

// The folder this library was loaded from: our libraries are installed side
// by side, and a helper program may live in a folder below them.
const fs::path& LibraryDir() {
    static const fs::path dir = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void*>(&LibraryDir), &info) == 0 || info.dli_fname == nullptr) {
            return fs::path();
        }
        std::error_code ec;
        fs::path file = fs::weakly_canonical(info.dli_fname, ec);
        return ec ? fs::path() : file.parent_path();
    }();
    return dir;
}

// Folders the local user named (AddHostFolder), as given and with their
// links followed.
std::mutex g_hostFoldersLock;
std::vector<fs::path> g_hostFolders;  // guarded by g_hostFoldersLock

bool IsWithinUserFolder(const fs::path& p) {
    std::lock_guard<std::mutex> hold(g_hostFoldersLock);
    for (const fs::path& folder : g_hostFolders) {
        if (IsWithin(p, folder)) return true;
    }
    return false;
}

// The folders of PELMORA_MODULE_PATH, where the user keeps libraries for us.
bool IsWithinModulePath(const fs::path& p) {
    const char* list = std::getenv("PELMORA_MODULE_PATH");
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && folder[0] == '/' && IsWithin(p, fs::path(std::string(folder)))) return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// Host folders a local absolute path may name: our own (state root, program
// folder, the folder of our libraries), the temporary folder and the
// folders the local user named. Any other path with one leading separator
// is a Windows path on drive C: a document or a list that names "/etc/x"
// reaches <root>/drives/c/etc/x, never the host's /etc.
bool IsOwnHostPath(const fs::path& p) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return IsWithin(p, StateRoot()) || IsWithin(p, SystemRoot()) || IsWithin(p, ProgramDir()) || IsWithin(p, LibraryDir()) ||
           (!ec && IsWithin(p, temp)) || IsWithinUserFolder(p) || IsWithinModulePath(p);
}

// Where `p` (absolute) leads with every link on it followed, also a link
// whose target does not exist yet: a write through such a link makes the
// file it names, so the target counts, not whether it is there. Names
// after a missing one are kept as written. Empty when a link cannot be
// read or links go round (more than the kernel's 40 hops).
fs::path FollowLinks(const fs::path& p) {
    constexpr int kMaxLinks = 40;
    std::vector<std::string> pending;  // names still to walk, the next one last
    auto push = [&pending](const fs::path& names) {
        std::vector<std::string> reversed;
        for (const auto& name : names.relative_path()) reversed.push_back(name.string());
        pending.insert(pending.end(), reversed.rbegin(), reversed.rend());
    };
    push(p);
    fs::path out = "/";
    int links = 0;
    bool missing = false;  // a name on the way is not there: the rest is as written
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            out = out.parent_path();
            continue;
        }
        fs::path next = out / name;
        struct stat st {};
        if (!missing && ::lstat(next.c_str(), &st) != 0) missing = true;
        if (missing || !S_ISLNK(st.st_mode)) {
            out = std::move(next);
            continue;
        }
        if (++links > kMaxLinks) return {};
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec || target.empty()) return {};
        if (target.is_absolute()) out = "/";
        push(target);
    }
    return out;
}

// True when `p`, its links followed, stays inside `drive`: a link under a
// drive folder must not lead out of it, whether or not its target exists.
bool StaysInside(const fs::path& p, const fs::path& drive) {
    std::error_code ec;
    const fs::path real = FollowLinks(fs::absolute(p, ec));
    if (ec) return false;
    const fs::path realDrive = FollowLinks(fs::absolute(drive, ec));
    return !ec && !real.empty() && !realDrive.empty() && IsWithin(real, realDrive);
}

// Folders of drive C that are the machine's rather than the user's: they
// live under the system root when there is one. The Windows folder's Temp is
// the user's temporary folder and stays with the user.
bool IsMachineWide(const std::vector<std::string>& parts) {
    if (parts.empty()) return false;
    const std::string& top = parts[0];
    if (EqualsNoCase(top, "Windows")) return !(parts.size() >= 2 && EqualsNoCase(parts[1], "Temp"));
    if (EqualsNoCase(top, "Program Files") || EqualsNoCase(top, "Program Files (x86)") ||
        EqualsNoCase(top, "ProgramData")) {
        return true;
    }
    return EqualsNoCase(top, "Users") && parts.size() >= 2 && EqualsNoCase(parts[1], "Public");
}

// Drive C of the system root when `parts` name a machine-wide folder and
// there is a system root; else empty.
fs::path MachineDriveC(const std::vector<std::string>& parts) {
    if (!IsMachineWide(parts)) return {};
    const fs::path system = SystemRoot();
    return system.empty() ? fs::path() : system / "drives" / "c";
}

// Makes a drive folder if it is missing and gives it back folded: the
// machine's readable by every user (only root can make it in a root-owned
// system root), a user's private.
fs::path MakeDriveFolder(const fs::path& folder, bool machineWide) {
    fs::path out = folder.lexically_normal();
    if (machineWide) {
        std::error_code ec;
        fs::create_directories(out, ec);
    } else {
        MakePrivateDir(out);
    }
    return out;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

namespace {

// Where the state root is, neither checked nor made.
fs::path StateRootPlace() {
    if (const char* r = std::getenv("PELMORA_ROOT"); r != nullptr && *r != '\0') return r;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x != '\0') return fs::path(x) / "pelmora";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".local/share/pelmora";
}

}  // namespace

fs::path StateRoot() {
    const fs::path root = StateRootPlace();
    RequireOwnFolder(root, "the state root");
    MakePrivateDir(root);
    return root;
}

void SetForeignFolderAdvice(std::string advice) {
    std::lock_guard<std::mutex> hold(g_adviceLock);
    ForeignFolderAdvice() = std::move(advice);
}

void RequireOwnFolder(const fs::path& folder, std::string_view what) {
    const std::string why = ForeignFolderProblem(folder);
    if (why.empty()) return;
    // Nothing may be made there, and the callers have no failure to
    // report: the program ends before it writes a byte.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %.*s %s cannot be used: %s\n", program_invocation_short_name,
                 static_cast<int>(what.size()), what.data(), folder.c_str(), why.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

fs::path SystemRoot() {
    fs::path root;
    if (const char* s = std::getenv("PELMORA_SYSTEM_ROOT"); s != nullptr) {
        if (*s == '\0') return {};
        root = s;
    } else if (const char* r = std::getenv("PELMORA_ROOT"); r != nullptr && *r != '\0') {
        return {};
    } else {
        root = "/var/lib/pelmora";
    }
    // Machine state is trusted by every user: a folder that someone else
    // could write to is not used.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return {};
    if ((st.st_mode & 022) != 0) return {};
    return root;
}

namespace {

// The runtime folder's place, not yet checked.
fs::path RuntimeDirPlace() {
    fs::path dir;
    const char* rootVar = std::getenv("PELMORA_ROOT");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if ((rootVar == nullptr || *rootVar == '\0') && xdg != nullptr && *xdg != '\0') {
        dir = fs::path(xdg) / "pelmora";
    } else {
        dir = StateRoot() / "run";
    }
    if (dir.native().size() > kMaxRuntimeDirLength) {
        // Too long for socket addresses: a private folder under /tmp instead,
        // one per long path so that separate roots stay apart.
        char name[64];
        std::snprintf(name, sizeof(name), "pelmora-%u-%016llx", static_cast<unsigned>(::getuid()),
                      static_cast<unsigned long long>(detail::Fnv1a64(dir.native())));
        dir = fs::path("/tmp") / name;
    }
    return dir;
}

}  // namespace

fs::path RuntimeDir() {
    fs::path dir = RuntimeDirPlace();
    return PrivateDirProblem(dir).empty() ? dir : fs::path();
}

std::string RuntimeDirProblem() {
    const fs::path dir = RuntimeDirPlace();
    const std::string why = PrivateDirProblem(dir);
    return why.empty() ? why : "the runtime folder " + dir.string() + " cannot be used: " + why;
}

fs::path ProgramPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

fs::path ProgramDir() { return ProgramPath().parent_path(); }

std::string WindowsFolderName(SpecialFolder which) {
    for (const auto& f : kFolders) {
        if (f.id == which) return f.windows;
    }
    return "C:\\";
}

fs::path Folder(SpecialFolder which) {
    fs::path local = ResolvePath(WindowsFolderName(which));
    std::error_code ec;
    fs::create_directories(local, ec);
    return local;
}

fs::path TempDir() { return Folder(SpecialFolder::kTemp); }

fs::path FolderPlace(SpecialFolder which) {
    // The names after "C:\", on drive C of the system root when they are
    // machine-wide and there is one (as ResolvePath places them).
    std::vector<std::string> parts;
    const std::string name = WindowsFolderName(which);
    for (size_t start = 3; start < name.size();) {
        const size_t end = std::min(name.find('\\', start), name.size());
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    fs::path place = MachineDriveC(parts);
    if (place.empty()) place = StateRootPlace() / "drives" / "c";
    for (const std::string& part : parts) place /= part;
    return place;
}

void AddHostFolder(const fs::path& folder) {
    const std::string& text = folder.native();
    // A Windows-form folder ("D:\Games", "\Games") stays on its drive.
    if (text.empty() || text[0] == '\\' || (text.size() >= 2 && text[1] == ':')) return;
    std::error_code ec;
    fs::path given = fs::absolute(folder, ec);
    if (ec) return;
    given = given.lexically_normal();
    fs::path real = fs::weakly_canonical(given, ec);
    std::lock_guard<std::mutex> hold(g_hostFoldersLock);
    for (const fs::path& p : {given, ec ? fs::path() : real}) {
        if (p.empty() || p == p.root_path()) continue;  // the whole host is never one folder
        if (std::find(g_hostFolders.begin(), g_hostFolders.end(), p) == g_hostFolders.end()) g_hostFolders.push_back(p);
    }
}

fs::path CommandLinePath(std::string_view path) {
    if (!path.empty() && path[0] == '/') return fs::path(path).lexically_normal();
    return ResolvePath(path);
}

fs::path ResolvedPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return ResolvePath(path);
    // Where it lies, names matched without case as everywhere ("outside.exe"
    // finds OUTSIDE.exe): a checked path's own names match as they are.
    fs::path out = "/";
    size_t at = 1;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) out /= MatchComponent(out, std::string(path.substr(at, end - at)));
        at = end + 1;
    }
    if (path.size() > 1 && path.back() == '/') out += "/";
    return out;
}

fs::path ResolvePath(std::string_view path) {
    // UNC paths ("\\host\share", also "\\?\" and "\\.\" forms) name no local file.
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1]) && (path[0] == '\\' || path[1] == '\\')) return {};

    fs::path base;
    std::string_view rest = path;
    bool driveRooted = false;
    bool hostRooted = false;
    bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                    ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    if (hasDrive) {
        base = StateRoot() / "drives" / std::string(1, LowerAscii(path[0]));
        rest = path.substr(2);
        driveRooted = true;
    } else if (!path.empty() && path[0] == '\\') {
        base = StateRoot() / "drives" / "c";
        driveRooted = true;
    } else if (!path.empty() && path[0] == '/') {
        // A host folder or drive C: decided below on the folded path, so
        // that neither a backslash ("/opt/x\Wendway" beneath the program's
        // folder /opt/x) nor a ".." ("/tmp/..\etc") misleads the choice.
        hostRooted = true;
        driveRooted = true;
    } else {
        std::error_code ec;
        base = fs::current_path(ec);
    }

    // Split on both separators and fold "." and "..".
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = rest.size();
        std::string part(rest.substr(start, end - start));
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            } else if (!driveRooted) {
                base = base.parent_path();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }

    if (hostRooted) {
        fs::path host = "/";
        for (const auto& part : parts) host /= part;
        if (IsOwnHostPath(host)) {
            base = "/";
            driveRooted = false;
        } else {
            base = StateRoot() / "drives" / "c";
        }
    }

    bool machineWide = false;
    if (driveRooted && (!hasDrive || LowerAscii(path[0]) == 'c')) {
        if (fs::path machine = MachineDriveC(parts); !machine.empty()) {
            base = machine;
            machineWide = true;
        }
    }

    fs::path out = driveRooted ? MakeDriveFolder(base, machineWide) : base.lexically_normal();
    for (const auto& part : parts) out /= MatchComponent(out, part);
    if (driveRooted && !StaysInside(out, base)) return {};
    return out;
}

namespace {

// The drive folder holding `local` ("c" and its root), when there is one.
bool DriveOf(const fs::path& local, char* letter, fs::path* root) {
    const fs::path p = local.lexically_normal();
    for (const fs::path& top : {StateRoot() / "drives", SystemRoot().empty() ? fs::path() : SystemRoot() / "drives"}) {
        if (top.empty() || !IsWithin(p, top)) continue;
        const fs::path rel = p.lexically_relative(top.lexically_normal());
        const std::string first = rel.empty() ? std::string() : rel.begin()->string();
        if (first.size() != 1 || !((first[0] >= 'a' && first[0] <= 'z'))) continue;
        if (top != StateRoot() / "drives" && first[0] != 'c') continue;  // the system root carries drive C only
        *letter = first[0];
        *root = top / first;
        return true;
    }
    return false;
}

bool Refuse(std::string* why, std::string reason) {
    *why = std::move(reason);
    return false;
}

fs::path Refused(std::string* why, std::string reason) {
    *why = std::move(reason);
    return {};
}

// Splits an outside path's names onto `parts`, folding "." and "..".
bool FoldOutsideNames(std::string_view rest, std::vector<std::string>* parts, std::string* why) {
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = rest.size();
        std::string part(rest.substr(start, end - start));
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts->empty()) return Refuse(why, "\"..\" climbs above the drive's root");
            parts->pop_back();
            continue;
        }
        // Windows drops a name's trailing dots and blanks; a name of dots and
        // blanks alone (".. ", "...") would mean something else there.
        const size_t keep = part.find_last_not_of(". ");
        if (keep == std::string::npos) return Refuse(why, "a name of dots and blanks: \"" + part + "\"");
        part.resize(keep + 1);
        if (part.find_first_of(":*?\"<>|") != std::string::npos) {
            return Refuse(why, "a ':' or a wildcard in the name \"" + part + "\"");
        }
        parts->push_back(std::move(part));
    }
    return true;
}

}  // namespace

fs::path ResolveOutsidePath(std::string_view path, const fs::path& base, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    why->clear();
    if (path.empty()) return Refused(why, "an empty path");
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20) return Refused(why, "a control byte in the path");
    }
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
        return Refused(why, "a network or device path: " + std::string(path));
    }

    char letter = 'c';
    std::vector<std::string> parts;
    std::string_view rest = path;
    const bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                          ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    if (hasDrive) {
        letter = LowerAscii(path[0]);
        rest = path.substr(2);
    } else if (!isSep(path[0])) {
        // Relative: to the drive folder the caller named, never the current folder.
        fs::path root;
        if (base.empty() || !base.is_absolute() || !DriveOf(base, &letter, &root)) {
            return Refused(why, "a relative path with no drive folder to resolve it in: " + std::string(path));
        }
        for (const auto& name : base.lexically_normal().lexically_relative(root.lexically_normal())) {
            if (!name.empty() && name != ".") parts.push_back(name.string());
        }
    }
    if (!FoldOutsideNames(rest, &parts, why)) {
        *why += ": " + std::string(path);
        return {};
    }

    fs::path root = StateRoot() / "drives" / std::string(1, letter);
    bool machineWide = false;
    if (letter == 'c') {
        if (fs::path machine = MachineDriveC(parts); !machine.empty()) {
            root = machine;
            machineWide = true;
        }
    }
    fs::path out = MakeDriveFolder(root, machineWide);
    for (const auto& part : parts) out /= MatchComponent(out, part);
    if (!StaysInside(out, root)) return Refused(why, "a link leads out of the drive folder: " + std::string(path));
    return out;
}

fs::path ResolveBeneath(const fs::path& folder, std::string_view rest, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    why->clear();
    if (folder.empty() || !folder.is_absolute()) return Refused(why, "no folder to resolve in: " + std::string(rest));
    for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20) return Refused(why, "a control byte in the path");
    }
    if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
        return Refused(why, "a rooted path where a relative one belongs: " + std::string(rest));
    }
    if (rest.size() >= 2 && rest[1] == ':') return Refused(why, "a drive where a relative path belongs: " + std::string(rest));
    std::vector<std::string> parts;
    if (!FoldOutsideNames(rest, &parts, why)) {
        if (why->rfind("\"..\"", 0) == 0) *why = "\"..\" climbs above " + folder.string();
        *why += ": " + std::string(rest);
        return {};
    }
    fs::path out = folder.lexically_normal();
    for (const auto& part : parts) out /= MatchComponent(out, part);
    if (!StaysInside(out, folder)) return Refused(why, "a link leads out of " + folder.string() + ": " + std::string(rest));
    return out;
}

std::string DriveFormOf(const fs::path& local) {
    if (local.empty() || !local.is_absolute()) return {};
    // As written first (a dialog answers the path the user went down), then
    // with its links followed.
    for (const fs::path& candidate : {local.lexically_normal(), FollowLinks(local)}) {
        char letter = 0;
        fs::path root;
        if (candidate.empty() || !DriveOf(candidate, &letter, &root)) continue;
        std::string text = {static_cast<char>(letter - 'a' + 'A'), ':'};
        for (const auto& name : candidate.lexically_relative(root.lexically_normal())) {
            if (name.empty() || name == ".") continue;
            text += '\\';
            text += name.string();
        }
        if (text.size() == 2) text += '\\';
        // Only a text that leads back to this very folder.
        const fs::path back = ResolveOutsidePath(text);
        std::error_code ec;
        if (!back.empty() && fs::equivalent(back, local, ec)) return text;
    }
    return {};
}

// The record of the host folders the local user picked in a folder dialog.
// A picked folder comes back to us through a page (a page's setting, such
// as the download folder), and a page could hand back any host path it
// makes up. So the picks themselves are kept where no page reaches: a file
// in the state root, written only when a dialog answers, and read by every
// later run of this user (the registry will not do: pages write values of
// it through the script helper's calls). The file holds the picks, oldest
// first, each ended by a NUL byte (a folder name may hold a line break,
// never a NUL).
namespace {

constexpr char kPickRecordName[] = "picked-folders";
constexpr char kPickLockName[] = "picked-folders.lock";
// A turn is a read and a durable write of a small file: milliseconds, but
// a loaded disk can make the write wait; 20 s is far beyond it, and short
// enough for a dialog's answer that a stopped run holds up.
constexpr int kPickTurnTries = 4000;
constexpr std::chrono::milliseconds kPickTurnStep{5};
// A user picks a handful of folders over the years; the oldest picks go
// first once there are more.
constexpr size_t kMaxPicks = 32;
constexpr size_t kMaxPickLength = 4095;  // PATH_MAX without its NUL
constexpr size_t kMaxRecordBytes = kMaxPicks * (kMaxPickLength + 1);

// Serialises this process's read-change-write of the record.
std::mutex g_recordLock;

bool IsHostText(std::string_view text) {
    return !text.empty() && text[0] == '/' && text.size() <= kMaxPickLength &&
           text.find('\0') == std::string_view::npos;
}

fs::path PickRecordPath() {
    const fs::path root = StateRoot();
    return root.empty() ? fs::path() : root / kPickRecordName;
}

// Whether the file is one only this user could have written: a regular
// file of ours that nobody else may write.
bool PrivateRecord(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The picks the record holds, oldest first; none when there is no record or
// when it is not a private file of this user.
std::vector<std::string> ReadPicks(const fs::path& record) {
    std::vector<std::string> picks;
    if (record.empty()) return picks;
    const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return picks;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && PrivateRecord(st) && static_cast<uint64_t>(st.st_size) <= kMaxRecordBytes) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    size_t start = 0;
    for (size_t end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
        std::string pick = bytes.substr(start, end - start);
        if (IsHostText(pick)) picks.push_back(std::move(pick));
        start = end + 1;
    }
    return picks;
}

}  // namespace

bool RememberChosenFolder(const std::string& hostPath, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    why->clear();
    // A drive form resolves on the drives whoever sends it: nothing to keep.
    if (!IsHostText(hostPath)) {
        *why = "\"" + hostPath + "\" is no host folder";
        return false;
    }
    const fs::path record = PickRecordPath();
    if (record.empty()) {
        *why = "there is no state root to keep it in";
        return false;
    }
    std::lock_guard<std::mutex> hold(g_recordLock);
    // Other runs of this user change the record too: a pick one of them
    // records between this read and this write would be lost. A turn takes
    // a moment; one that does not come within the bound (a run stopped in
    // the middle of its turn) leaves the pick to be recorded without it.
    // The lock lives in the state root itself, also when a link leads there.
    std::error_code ec;
    const fs::path folder = fs::canonical(record.parent_path(), ec);
    FolderLock turn;
    for (int tries = 0; !ec && tries < kPickTurnTries; ++tries) {
        turn = FolderLock::Take(folder, kPickLockName);
        if (turn.state() != FolderLock::State::kBusy) break;
        if (tries == 0) std::fprintf(stderr, "waiting for another run's turn at %s\n", record.c_str());
        std::this_thread::sleep_for(kPickTurnStep);
    }
    if (!turn) {
        std::fprintf(stderr, "%s is written without its turn: %s\n", record.c_str(),
                     turn.state() == FolderLock::State::kBusy ? "another run held it too long"
                                                              : "its lock cannot be taken");
    }
    struct stat st {};
    const bool present = ::lstat(record.c_str(), &st) == 0;
    if (present && S_ISDIR(st.st_mode)) {
        *why = "the record of picked folders " + record.string() +
               " is a folder, not a file; remove that folder (or move it away) and pick the folder again";
        return false;
    }
    // Our own record with another mode than ours (0600): one we cannot read
    // (000) would lose every pick, and a rewrite keeps the mode it finds,
    // so it is put right before it is read.
    if (present && PrivateRecord(st) && (st.st_mode & 07777) != 0600 && ::chmod(record.c_str(), 0600) != 0) {
        *why = "the record of picked folders " + record.string() + " cannot be given its mode 0600 (" +
               std::strerror(errno) + "); remove it and pick the folder again";
        return false;
    }
    std::vector<std::string> picks = ReadPicks(record);
    picks.erase(std::remove(picks.begin(), picks.end(), hostPath), picks.end());
    picks.push_back(hostPath);
    if (picks.size() > kMaxPicks) picks.erase(picks.begin(), picks.end() - kMaxPicks);
    std::string bytes;
    for (const std::string& pick : picks) {
        bytes += pick;
        bytes += '\0';
    }
    // A record someone else could have written is not taken over with its
    // mode: it goes, and a private one takes its place.
    if (present && !PrivateRecord(st)) ::unlink(record.c_str());
    errno = 0;
    if (!WriteFileAtomically(record, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 0600)) {
        const std::string cause = errno != 0 ? std::strerror(errno) : "it cannot be replaced";
        *why = "the record of picked folders " + record.string() + " cannot be written (" + cause +
               "); make " + record.parent_path().string() +
               " writable for this user, or set PELMORA_ROOT to a folder of this user's, and pick the folder again";
        return false;
    }
    // Read back as every later run reads it: a record that does not give
    // the pick back keeps nothing.
    const std::vector<std::string> kept = ReadPicks(record);
    if (std::find(kept.begin(), kept.end(), hostPath) == kept.end()) {
        *why = "the record of picked folders " + record.string() +
               " does not give the pick back once written; remove it and pick the folder again";
        return false;
    }
    return true;
}

fs::path ChosenFolder(std::string_view text, std::string* foreign) {
    if (!IsHostText(text)) return {};
    const std::vector<std::string> picks = ReadPicks(PickRecordPath());
    if (std::find(picks.begin(), picks.end(), text) == picks.end()) return {};
    fs::path folder = fs::path(text).lexically_normal();
    // Looked at on every use, never remembered as clear: someone else may
    // have made the folder since the last look.
    if (const std::optional<ForeignFolder> other = ForeignFolderOn(folder)) {
        if (foreign != nullptr) {
            std::error_code ec;
            const bool itself = fs::weakly_canonical(folder, ec) == other->folder;
            *foreign = (itself ? "it belongs to " : "it lies in " + other->folder.string() + ", which belongs to ") +
                       UserText(other->owner);
        }
        return {};
    }
    return folder;
}

std::string ExpandEnvironmentStrings(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        size_t close = text.find('%', i + 1);
        if (close == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        std::string name(text.substr(i + 1, close - i - 1));
        std::string value;
        if (!name.empty() && LookupVariable(name, value)) {
            out += value;
            i = close + 1;
        } else {
            // Keep the first "%" and go on from the second, which may open a name.
            out += text.substr(i, close - i);
            i = close;
        }
    }
    return out;
}

}  // namespace plat
