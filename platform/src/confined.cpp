#include "plat/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "errno_map.h"
#include "file_internal.h"
#include "plat/host.h"

namespace plat::confined {

namespace fs = std::filesystem;

namespace {

bool Fail(int e) {
    SetLastError(detail::ErrnoToWindows(e));
    return false;
}

// A descriptor closed on scope exit.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Set when the kernel has no openat2 (before 5.6), or by tests through
// PELMORA_CONFINED_NO_OPENAT2=1 to exercise the O_NOFOLLOW walk alone.
std::atomic<bool> g_noOpenat2{false};

bool UseOpenat2() {
    if (g_noOpenat2.load(std::memory_order_relaxed)) return false;
    const char* v = std::getenv("PELMORA_CONFINED_NO_OPENAT2");
    return !(v != nullptr && std::strcmp(v, "1") == 0);
}

// Opens one plain component of `dirFd`, never following a link: the
// component itself is a single name, so "beneath" holds by construction;
// openat2 states it to the kernel as well.
int OpenComponent(int dirFd, const std::string& name, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (UseOpenat2()) {
        struct open_how how;
        std::memset(&how, 0, sizeof(how));
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof(how));
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOSYS) return -1;
            g_noOpenat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Folder listings for the case-insensitive match: per folder (by device and
// inode), each lower-cased name with its first spelling in byte order.
class Listings {
public:
    // The stored spelling of a name that is not there as written; empty when
    // the folder holds none.
    std::string Find(int dirFd, const std::string& part) {
        std::lock_guard<std::mutex> hold(lock_);
        Listing* listing = Get(dirFd, true);
        if (listing == nullptr) return {};
        auto it = listing->byLower.find(Lower(part));
        return it == listing->byLower.end() ? std::string() : it->second;
    }
    // A name made in the folder (only folders already read keep it; one read
    // later sees it anyway).
    void Add(int dirFd, const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        if (Listing* listing = Get(dirFd, false)) Keep(listing, name);
    }
    void Forget(int dirFd, const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        if (Listing* listing = Get(dirFd, false)) listing->byLower.erase(Lower(name));
    }

    // Folders opened on earlier walks, by their base and lower-cased path
    // beneath it, so a walk to a folder met before opens nothing. The
    // descriptors stay the listings'; walks borrow them.
    ~Listings() { DropFolders(); }
    int FindFolder(const std::string& key) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = open_.find(key);
        return it == open_.end() ? -1 : it->second;
    }
    // Takes the descriptor and answers it.
    int KeepFolder(const std::string& key, int fd) {
        std::lock_guard<std::mutex> hold(lock_);
        // Archives with thousands of folders must not use up descriptors.
        if (open_.size() >= kMaxOpenFolders) CloseAll();
        auto [it, added] = open_.emplace(key, fd);
        if (!added) ::close(fd);
        return it->second;
    }
    // After a removal or rename no kept folder is trusted any more.
    void DropFolders() {
        std::lock_guard<std::mutex> hold(lock_);
        CloseAll();
    }

private:
    static constexpr size_t kMaxOpenFolders = 64;
    void CloseAll() {
        for (auto& [key, fd] : open_) ::close(fd);
        open_.clear();
    }
    struct Listing {
        std::unordered_map<std::string, std::string> byLower;
    };
    static void Keep(Listing* listing, std::string_view name) {
        auto [it, added] = listing->byLower.emplace(Lower(name), std::string(name));
        if (!added && name < it->second) it->second = std::string(name);
    }
    Listing* Get(int dirFd, bool read) {
        struct stat st;
        if (::fstat(dirFd, &st) != 0) return nullptr;
        const auto id = std::make_pair(st.st_dev, st.st_ino);
        auto it = folders_.find(id);
        if (it != folders_.end()) return &it->second;
        if (!read) return nullptr;
        int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copy < 0) return nullptr;
        DIR* dir = ::fdopendir(copy);
        if (dir == nullptr) {
            ::close(copy);
            return nullptr;
        }
        Listing& listing = folders_[id];
        while (struct dirent* e = ::readdir(dir)) {
            std::string_view n(e->d_name);
            if (n != "." && n != "..") Keep(&listing, n);
        }
        ::closedir(dir);
        return &listing;
    }

    std::mutex lock_;
    std::map<std::pair<dev_t, ino_t>, Listing> folders_;
    std::unordered_map<std::string, int> open_;
};

namespace {

// The stored spelling of `part` in `dirFd`: the exact name when it exists,
// else the first case-insensitive match in byte order, else `part`. With
// listings the folder is read once for all names.
std::string MatchComponent(int dirFd, const std::string& part, bool* exists, Listings* listings) {
    struct stat st;
    if (::fstatat(dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *exists = true;
        return part;
    }
    *exists = false;
    if (listings != nullptr) {
        const std::string best = listings->Find(dirFd, part);
        if (best.empty()) return part;
        // A name kept for a file whose making failed is no name.
        if (::fstatat(dirFd, best.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            listings->Forget(dirFd, best);
            return part;
        }
        *exists = true;
        return best;
    }
    // The folder is read through a descriptor of its own (its offset is not
    // shared), straight from the kernel's records: a name that is not there
    // yet is the common case when files are made, and the directory stream's
    // extra calls made up much of making many small ones.
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return part;
    alignas(8) char records[32768];
    std::string best;
    for (;;) {
        const ssize_t got = ::getdents64(copy, records, sizeof records);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(records + at);
            at += e->d_reclen;
            std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            if (EqualsNoCase(n, part) && (best.empty() || n < best)) best = n;
        }
    }
    ::close(copy);
    if (best.empty()) return part;
    *exists = true;
    return best;
}

bool IsBadCharacter(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Where a walk ended: the folder holding the last component and that
// component's stored spelling. The folder is owned, or borrowed from the
// listings.
struct Walked {
    Fd owned;
    int dir = -1;
    std::string last;
    bool lastExists = false;
    // Makes a borrowed folder the walk's own (before another walk that may
    // close what the listings keep).
    bool Own() {
        if (owned.get() >= 0) return true;
        owned = Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (owned.get() < 0) return Fail(errno);
        dir = owned.get();
        return true;
    }
};

// Opens the folder `name` (matched case) inside `dirFd`, making it first
// when `create`.
Fd EnterFolder(int dirFd, const std::string& part, bool create, Listings* listings) {
    // The exact spelling first: one call when it is there, as it mostly is.
    Fd exact(OpenComponent(dirFd, part, O_RDONLY | O_DIRECTORY, 0));
    if (exact.get() >= 0) return exact;
    bool exists = false;
    std::string name = MatchComponent(dirFd, part, &exists, listings);
    if (!exists && create) {
        if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail(errno);
            return Fd();
        }
        if (listings != nullptr) listings->Add(dirFd, name);
    }
    Fd fd(OpenComponent(dirFd, name, O_RDONLY | O_DIRECTORY, 0));
    if (fd.get() < 0) {
        // A link in a folder's place (the kernel says ENOTDIR or ELOOP for
        // it) is refused as unresolvable; a missing or non-folder component
        // means the folder path is wrong.
        const int e = errno;
        struct stat st;
        const bool isLink = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (isLink || e == ELOOP || e == EXDEV) SetLastError(err::kCantResolveFilename);
        else if (e == ENOENT || e == ENOTDIR) SetLastError(err::kPathNotFound);
        else Fail(e);
    }
    return fd;
}

bool Walk(int baseFd, const std::vector<std::string>& parts, bool createParents, Walked* out,
          Listings* listings, const std::string& baseKey) {
    int current = baseFd;
    Fd owned;
    std::string key = baseKey;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (listings != nullptr) {
            key += '/';
            key += Lower(parts[i]);
            const int kept = listings->FindFolder(key);
            if (kept >= 0) {
                owned.reset();
                current = kept;
                continue;
            }
        }
        Fd next = EnterFolder(current, parts[i], createParents, listings);
        if (next.get() < 0) return false;
        if (listings != nullptr) {
            owned.reset();
            current = listings->KeepFolder(key, next.release());
        } else {
            owned = std::move(next);
            current = owned.get();
        }
    }
    if (current == baseFd) {
        // The base itself: a descriptor of the walk's own, as callers expect.
        owned = Fd(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
        if (owned.get() < 0) return Fail(errno);
        current = owned.get();
    }
    out->last = MatchComponent(current, parts.back(), &out->lastExists, listings);
    out->owned = std::move(owned);
    out->dir = current;
    return true;
}

bool SplitOrFail(std::string_view name, std::vector<std::string>* parts, bool* isFolder) {
    switch (SplitName(name, parts, isFolder)) {
    case NameError::kNone: return true;
    case NameError::kTooLong: SetLastError(err::kFilenameExcedRange); return false;
    default: SetLastError(err::kInvalidName); return false;
    }
}

bool RemoveTreeAt(int dirFd, const std::string& name, int depth) {
    // Deep trees are not expected from archives; the limit keeps a hostile
    // one from exhausting descriptors or the stack.
    if (depth > 256) {
        SetLastError(err::kFilenameExcedRange);
        return false;
    }
    Fd dir(OpenComponent(dirFd, name, O_RDONLY | O_DIRECTORY, 0));
    if (dir.get() < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(dirFd, name.c_str(), 0) == 0) return true;
        }
        return Fail(errno);
    }
    int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (d == nullptr) {
        if (copy >= 0) ::close(copy);
        return Fail(errno);
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    bool ok = true;
    for (const auto& n : names) {
        struct stat st;
        if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) ok = RemoveTreeAt(dir.get(), n, depth + 1) && ok;
        else if (::unlinkat(dir.get(), n.c_str(), 0) != 0) ok = Fail(errno);
    }
    if (!ok) return false;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(errno);
    return true;
}

}  // namespace

NameError SplitName(std::string_view name, std::vector<std::string>* parts, bool* isFolder) {
    parts->clear();
    if (isFolder) *isFolder = false;
    if (name.empty()) return NameError::kEmpty;
    if (name.size() > kMaxName) return NameError::kTooLong;
    if (name[0] == '\\' || name[0] == '/') return NameError::kAbsolute;
    size_t start = 0;
    bool trailing = false;
    while (start <= name.size()) {
        size_t end = name.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        const bool last = end == name.size();
        if (part.empty()) {
            if (last && start > 0) {
                trailing = true;  // one trailing separator names a folder
                break;
            }
            return NameError::kEmptyComponent;
        }
        if (part.size() > kMaxComponent) return NameError::kTooLong;
        for (unsigned char c : part) {
            if (IsBadCharacter(c)) return NameError::kBadCharacter;
            if (c == ':') return NameError::kDrive;
        }
        if (part == "..") return NameError::kParent;
        if (part != ".") parts->emplace_back(part);
        if (last) break;
        start = end + 1;
    }
    if (parts->empty()) return NameError::kEmpty;
    if (isFolder) *isFolder = trailing;
    return NameError::kNone;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        path_ = std::move(other.path_);
        listings_ = std::move(other.listings_);
    }
    return *this;
}

void Folder::KeepListings() {
    if (!listings_) listings_ = std::make_shared<Listings>();
}

std::string Folder::ListingsKey() const { return listings_ ? path_.string() : std::string(); }

Folder Folder::Open(const fs::path& base, bool create) {
    std::error_code ec;
    if (create) fs::create_directories(base, ec);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? err::kPathNotFound : detail::ErrnoToWindows(errno));
        return Folder();
    }
    fs::path absolute = fs::absolute(base, ec);
    return Folder(fd, ec ? base : absolute.lexically_normal());
}

Folder Folder::OpenSpecial(SpecialFolder which) { return Open(plat::Folder(which), true); }

File Folder::OpenFile(std::string_view name, uint32_t access, uint32_t disposition, uint32_t flags,
                      uint32_t mode) const {
    std::vector<std::string> parts;
    bool isFolder = false;
    if (!SplitOrFail(name, &parts, &isFolder)) return File();
    if (isFolder) {
        SetLastError(err::kInvalidName);
        return File();
    }
    detail::IgnoreFileSizeSignal();
    Walked w;
    if (!Walk(fd_, parts, (flags & kCreateParents) != 0, &w, listings_.get(), ListingsKey())) return File();
    int oflags = O_NONBLOCK;  // a pipe in the name's place must not block the open
    if ((access & rawfile::kRead) && (access & rawfile::kWrite)) oflags |= O_RDWR;
    else if (access & rawfile::kWrite) oflags |= O_WRONLY;
    else oflags |= O_RDONLY;
    switch (disposition) {
    case rawfile::kCreateNew: oflags |= O_CREAT | O_EXCL; break;
    case rawfile::kCreateAlways: oflags |= O_CREAT | O_TRUNC; break;
    case rawfile::kOpenAlways: oflags |= O_CREAT; break;
    case rawfile::kTruncateExisting: oflags |= O_TRUNC; break;
    default: break;
    }
    Fd fd(OpenComponent(w.dir, w.last, oflags, static_cast<mode_t>(mode)));
    if (fd.get() < 0) {
        if (errno == EXDEV) SetLastError(err::kCantResolveFilename);
        else Fail(errno);
        return File();
    }
    if (listings_ && !w.lastExists) listings_->Add(w.dir, w.last);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        Fail(errno);
        return File();
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(S_ISDIR(st.st_mode) ? err::kDirectory : err::kAccessDenied);
        return File();
    }
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return File(fd.release());
}

AtomicReplace Folder::BeginReplace(std::string_view name, uint32_t flags, uint32_t mode) const {
    std::vector<std::string> parts;
    bool isFolder = false;
    if (!SplitOrFail(name, &parts, &isFolder)) return AtomicReplace();
    if (isFolder) {
        SetLastError(err::kInvalidName);
        return AtomicReplace();
    }
    Walked w;
    if (!Walk(fd_, parts, (flags & kCreateParents) != 0, &w, listings_.get(), ListingsKey())) return AtomicReplace();
    AtomicReplace replace = AtomicReplace::BeginAt(w.dir, w.last, mode);
    // The name exists once the replacement commits (a failed one is checked
    // away when looked up).
    if (replace && !w.lastExists && listings_) listings_->Add(w.dir, w.last);
    return replace;
}

Folder Folder::OpenFolder(std::string_view name, bool create) const {
    std::vector<std::string> parts;
    if (!SplitOrFail(name, &parts, nullptr)) return Folder();
    Walked w;
    if (!Walk(fd_, parts, create, &w, listings_.get(), ListingsKey())) return Folder();
    Fd fd = EnterFolder(w.dir, w.last, create, listings_.get());
    if (fd.get() < 0) return Folder();
    auto rel = Resolve(name);
    return Folder(fd.release(), rel ? path_ / *rel : path_, listings_);
}

bool Folder::MakeFolders(std::string_view name) const { return OpenFolder(name, true).IsOpen(); }

bool Folder::Remove(std::string_view name) const {
    std::vector<std::string> parts;
    if (!SplitOrFail(name, &parts, nullptr)) return false;
    Walked w;
    if (!Walk(fd_, parts, false, &w, listings_.get(), ListingsKey())) return false;
    const bool removed = ::unlinkat(w.dir, w.last.c_str(), 0) == 0 ||
                         (errno == EISDIR && ::unlinkat(w.dir, w.last.c_str(), AT_REMOVEDIR) == 0);
    const int e = errno;
    if (listings_) listings_->DropFolders();
    return removed || Fail(e);
}

bool Folder::RemoveTree(std::string_view name) const {
    std::vector<std::string> parts;
    if (!SplitOrFail(name, &parts, nullptr)) return false;
    Walked w;
    if (!Walk(fd_, parts, false, &w, listings_.get(), ListingsKey())) return false;
    if (!w.lastExists) {
        SetLastError(err::kFileNotFound);
        return false;
    }
    if (!w.Own()) return false;
    if (listings_) listings_->DropFolders();
    return RemoveTreeAt(w.dir, w.last, 0);
}

bool Folder::Rename(std::string_view from, std::string_view to, uint32_t flags) const {
    std::vector<std::string> fromParts, toParts;
    if (!SplitOrFail(from, &fromParts, nullptr) || !SplitOrFail(to, &toParts, nullptr)) return false;
    Walked a, b;
    if (!Walk(fd_, fromParts, false, &a, listings_.get(), ListingsKey()) || !a.Own()) return false;
    if (!Walk(fd_, toParts, (flags & kCreateParents) != 0, &b, listings_.get(), ListingsKey()) || !b.Own()) return false;
    if (!a.lastExists) {
        SetLastError(err::kFileNotFound);
        return false;
    }
    if (listings_) listings_->DropFolders();
    if (::renameat(a.dir, a.last.c_str(), b.dir, b.last.c_str()) != 0) return Fail(errno);
    if (listings_ && !b.lastExists) listings_->Add(b.dir, b.last);
    return true;
}

std::optional<EntryInfo> Folder::Stat(std::string_view name) const {
    std::vector<std::string> parts;
    if (!SplitOrFail(name, &parts, nullptr)) return std::nullopt;
    Walked w;
    if (!Walk(fd_, parts, false, &w, listings_.get(), ListingsKey())) return std::nullopt;
    struct stat st;
    if (::fstatat(w.dir, w.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail(errno);
        return std::nullopt;
    }
    EntryInfo info;
    info.isFolder = S_ISDIR(st.st_mode);
    info.isFile = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    info.writeTime = static_cast<FileTimeNs>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return info;
}

std::optional<std::string> Folder::Resolve(std::string_view name) const {
    std::vector<std::string> parts;
    if (!SplitOrFail(name, &parts, nullptr)) return std::nullopt;
    Fd current(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) {
        Fail(errno);
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        bool exists = false;
        const bool last = i + 1 == parts.size();
        std::string stored =
            current.get() >= 0 ? MatchComponent(current.get(), parts[i], &exists, listings_.get()) : parts[i];
        out += stored;
        if (last || !exists) {
            if (!exists) current.reset();  // the rest is kept as written
            continue;
        }
        Fd next(OpenComponent(current.get(), stored, O_RDONLY | O_DIRECTORY, 0));
        if (next.get() < 0) {
            SetLastError(errno == ENOTDIR ? err::kPathNotFound : err::kCantResolveFilename);
            return std::nullopt;
        }
        current = std::move(next);
    }
    return out;
}

std::optional<fs::path> Folder::PathOf(std::string_view name) const {
    auto rel = Resolve(name);
    if (!rel) return std::nullopt;
    return path_ / *rel;
}

std::optional<Anchored> AnchorWindowsPath(std::string_view windowsPath,
                                          std::span<const SpecialFolder> allowed) {
    std::string text(windowsPath);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    std::optional<Anchored> best;
    size_t bestLength = 0;
    for (SpecialFolder f : allowed) {
        std::string prefix = WindowsFolderName(f);
        while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
        if (text.size() < prefix.size() || !EqualsNoCase(std::string_view(text).substr(0, prefix.size()), prefix)) {
            continue;
        }
        if (text.size() > prefix.size() && text[prefix.size()] != '\\') continue;  // "C:\Windows2"
        if (best && prefix.size() <= bestLength) continue;
        size_t restStart = prefix.size();
        while (restStart < text.size() && text[restStart] == '\\') ++restStart;
        best = Anchored{f, text.substr(restStart)};
        bestLength = prefix.size();
    }
    return best;
}

std::span<const SpecialFolder> MacroFolders() {
    static const SpecialFolder kFolders[] = {SpecialFolder::kWindows, SpecialFolder::kSystem,
                                             SpecialFolder::kTemp, SpecialFolder::kProgramFiles};
    return kFolders;
}

}  // namespace plat::confined
