#include "plat/workfolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "errno_map.h"
#include "file_internal.h"
#include "plat/confined.h"
#include "plat/host.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

// The process id a folder name carries after the prefix, 0 when it carries
// none; with `dash`, the id ends at the first "-" after it (a file name).
pid_t OwnerOf(std::string_view name, std::string_view prefix, bool dash = false) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
    std::string_view digits = name.substr(prefix.size());
    if (dash) {
        const size_t end = digits.find('-');
        if (end == std::string_view::npos) return 0;
        digits = digits.substr(0, end);
    }
    if (digits.empty()) return 0;
    if (digits.size() > 10 || digits[0] == '0') return 0;
    uint64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

// "<number><suffix>" for one of the suffixes: what follows the id in a
// working file's name.
bool IsNumberedName(std::string_view rest, std::initializer_list<std::string_view> suffixes) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    return std::find(suffixes.begin(), suffixes.end(), rest) != suffixes.end();
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string NameFor(std::string_view prefix, pid_t pid) { return std::string(prefix) + std::to_string(pid); }

}  // namespace

size_t RemoveAbandonedWorkFolders(const fs::path& parent, std::string_view prefix) {
    if (prefix.empty()) return 0;
    const confined::Folder base = confined::Folder::Open(parent);
    if (!base) return 0;
    std::error_code ec;
    size_t removed = 0;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = OwnerOf(name, prefix);
        if (pid == 0 || pid == ::getpid() || !ProcessGone(pid)) continue;
        // Links and files are never taken for a work folder.
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (base.RemoveTree(name)) ++removed;
    }
    return removed;
}

size_t RemoveAbandonedWorkFiles(const fs::path& parent, std::string_view prefix,
                                std::initializer_list<std::string_view> suffixes) {
    if (prefix.empty()) return 0;
    const confined::Folder base = confined::Folder::Open(parent);
    if (!base) return 0;
    const FileTimeNs runStart = detail::RunStartTime();
    std::error_code ec;
    size_t removed = 0;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = OwnerOf(name, prefix, true);
        if (pid == 0 || !IsNumberedName(std::string_view(name).substr(name.find('-', prefix.size()) + 1), suffixes))
            continue;
        struct stat st;
        if (::fstatat(base.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        const FileTimeNs changed = static_cast<FileTimeNs>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
        const bool gone = pid == ::getpid() ? runStart != 0 && changed < runStart : ProcessGone(pid);
        if (gone && ::unlinkat(base.fd(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        Remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

WorkFolder::~WorkFolder() { Remove(); }

void WorkFolder::Remove() {
    if (path_.empty()) return;
    const confined::Folder base = confined::Folder::Open(path_.parent_path());
    if (base) base.RemoveTree(path_.filename().string());
    path_.clear();
}

WorkFolder WorkFolder::Make(const fs::path& parent, std::string_view prefix) {
    RemoveAbandonedWorkFolders(parent, prefix);
    const confined::Folder base = confined::Folder::Open(parent, true);
    if (!base) return WorkFolder();
    const std::string name = NameFor(prefix, ::getpid());
    // Whatever an earlier holder of this process id left goes first.
    if (base.Stat(name)) base.RemoveTree(name);
    if (::mkdirat(base.fd(), name.c_str(), 0700) != 0) {
        SetLastError(detail::ErrnoToWindows(errno));
        return WorkFolder();
    }
    return WorkFolder(base.path() / name);
}

}  // namespace plat
