#include "plat/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "errno_map.h"
#include "file_internal.h"
#include "plat/host.h"
#include "plat/random.h"

namespace plat {

namespace {

bool Fail(int e) {
    SetLastError(detail::ErrnoToWindows(e));
    return false;
}

int OpenFlags(uint32_t access, uint32_t disposition) {
    int flags = O_CLOEXEC;
    if ((access & rawfile::kRead) && (access & rawfile::kWrite)) flags |= O_RDWR;
    else if (access & rawfile::kWrite) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    switch (disposition) {
    case rawfile::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case rawfile::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case rawfile::kOpenAlways: flags |= O_CREAT; break;
    case rawfile::kTruncateExisting: flags |= O_TRUNC; break;
    default: break;
    }
    return flags;
}

struct timespec FromNs(FileTimeNs t) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t / 1000000000LL);
    ts.tv_nsec = static_cast<long>(t % 1000000000LL);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        ts.tv_sec -= 1;
    }
    return ts;
}

// Reserves [offset, offset + length); on failure the file keeps its old size
// so a failed reservation never leaves a larger, partly reserved file behind.
bool Reserve(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(errno);
    int rc;
    do {
        rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc == EINTR);
    if (rc == 0) return true;
    struct stat after;
    if (::fstat(fd, &after) == 0 && after.st_size > st.st_size) {
        (void)::ftruncate(fd, st.st_size);
    }
    return Fail(rc);
}

constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ULL;  // 1601 to 1970 in 100 ns

}  // namespace

namespace detail {

// Passing RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the
// process; with it ignored the write fails with EFBIG, which we report as a
// full disk. Done once, the first time a file is opened here.
void IgnoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGXFSZ, SIG_IGN); });
}

namespace {

FileTimeNs NowAsFileTime() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<FileTimeNs>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Taken as the library is loaded, before the program's own code runs, and
// again in a forked child: later than every change a run that ended before
// this one could have made (a file's change time is never ahead of the clock).
std::atomic<FileTimeNs> g_runStart{NowAsFileTime()};
const int g_runStartInChild = ::pthread_atfork(nullptr, nullptr, [] { g_runStart = NowAsFileTime(); });

}  // namespace

FileTimeNs RunStartTime() {
    (void)g_runStartInChild;
    return g_runStart.load();
}

}  // namespace detail

using detail::IgnoreFileSizeSignal;

uint64_t ToWindowsFileTime(FileTimeNs t) {
    return static_cast<uint64_t>(t / 100) + kFileTimeEpochOffset;
}

FileTimeNs FromWindowsFileTime(uint64_t filetime) {
    return (static_cast<FileTimeNs>(filetime) - static_cast<FileTimeNs>(kFileTimeEpochOffset)) * 100;
}

std::optional<DiskSpace> GetDiskSpace(const std::filesystem::path& path) {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) {
        Fail(errno);
        return std::nullopt;
    }
    DiskSpace space;
    space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    space.free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    space.available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return space;
}

// ---- File ------------------------------------------------------------------

File::~File() { Close(); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

File File::Open(const std::filesystem::path& path, uint32_t access, uint32_t disposition,
                uint32_t mode) {
    IgnoreFileSizeSignal();
    const int flags = OpenFlags(access, disposition);
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) {
        uint32_t code = detail::ErrnoToWindows(errno);
        // A missing parent folder is "path not found", as callers expect.
        if (errno == ENOENT && (flags & O_CREAT)) code = err::kPathNotFound;
        SetLastError(code);
        return File();
    }
    return File(fd);
}

int File::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool File::Close() {
    if (fd_ < 0) return true;
    int fd = Release();
    // No retry on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) != 0 && errno != EINTR) return Fail(errno);
    return true;
}

bool File::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) const {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (got) *got = done;
            return Fail(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (got) *got = done;
    return true;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) const {
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Read(void* buffer, size_t size, size_t* got) const {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (got) *got = done;
            return Fail(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (got) *got = done;
    return true;
}

bool File::Write(const void* data, size_t size) const {
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Seek(uint64_t offset) const {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno);
    return true;
}

int64_t File::Size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        Fail(errno);
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool File::SetSize(uint64_t size) const {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return Fail(errno);
    }
    return true;
}

bool File::Preallocate(uint64_t size) const { return Reserve(fd_, 0, size); }

bool File::Flush() const {
    if (::fsync(fd_) != 0) return Fail(errno);
    return true;
}

bool File::FlushData() const {
    if (::fdatasync(fd_) != 0) return Fail(errno);
    return true;
}

bool File::StartWriteBack(uint64_t offset, uint64_t size) const {
    if (size == 0) return true;
    if (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE) != 0) {
        return Fail(errno);
    }
    return true;
}

File File::Duplicate() const {
    if (fd_ < 0) return File();
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        Fail(errno);
        return File();
    }
    return File(copy);
}

bool File::GetTimes(FileTimes* times) const {
    struct statx sx;
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return Fail(errno);
    auto ns = [](const struct statx_timestamp& t) {
        return static_cast<FileTimeNs>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    times->access = ns(sx.stx_atime);
    times->write = ns(sx.stx_mtime);
    times->change = ns(sx.stx_ctime);
    times->creation = (sx.stx_mask & STATX_BTIME) ? ns(sx.stx_btime) : times->write;
    return true;
}

bool File::SetTimes(const FileTimeNs* access, const FileTimeNs* write) const {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = ts[0];
    if (access) ts[0] = FromNs(*access);
    if (write) ts[1] = FromNs(*write);
    if (::futimens(fd_, ts) != 0) return Fail(errno);
    return true;
}

// ---- MappedView ------------------------------------------------------------

MappedView::~MappedView() { Unmap(); }

MappedView::MappedView(MappedView&& other) noexcept { *this = std::move(other); }

MappedView& MappedView::operator=(MappedView&& other) noexcept {
    if (this != &other) {
        Unmap();
        data_ = other.data_;
        size_ = other.size_;
        base_ = other.base_;
        baseSize_ = other.baseSize_;
        other.data_ = nullptr;
        other.base_ = nullptr;
        other.size_ = other.baseSize_ = 0;
    }
    return *this;
}

size_t MappedView::Granularity() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

MappedView MappedView::Map(const File& file, uint64_t offset, size_t length, Access access) {
    MappedView view;
    if (!file.IsOpen()) {
        SetLastError(err::kInvalidHandle);
        return view;
    }
    if (length == 0) {
        const int64_t size = file.Size();
        if (size < 0) return view;
        if (static_cast<uint64_t>(size) <= offset) {
            SetLastError(err::kInvalidParameter);  // nothing to map
            return view;
        }
        length = static_cast<size_t>(static_cast<uint64_t>(size) - offset);
    }
    // Blocks behind a writable view are reserved now: storing into a page
    // the file system cannot back would otherwise raise SIGBUS much later.
    if (access == kReadWrite && !Reserve(file.fd(), offset, length)) return view;
    const uint64_t aligned = offset - offset % Granularity();
    const size_t lead = static_cast<size_t>(offset - aligned);
    const int prot = access == kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    void* base = ::mmap(nullptr, length + lead, prot, MAP_SHARED, file.fd(), static_cast<off_t>(aligned));
    if (base == MAP_FAILED) {
        Fail(errno);
        return view;
    }
    view.base_ = base;
    view.baseSize_ = length + lead;
    view.data_ = static_cast<uint8_t*>(base) + lead;
    view.size_ = length;
    return view;
}

bool MappedView::Flush() const {
    if (base_ == nullptr) return true;
    if (::msync(base_, baseSize_, MS_SYNC) != 0) return Fail(errno);
    return true;
}

void MappedView::Unmap() {
    if (base_ != nullptr) ::munmap(base_, baseSize_);
    base_ = nullptr;
    data_ = nullptr;
    size_ = baseSize_ = 0;
}

// ---- AtomicReplace ---------------------------------------------------------

AtomicReplace::~AtomicReplace() { Abort(); }

AtomicReplace::AtomicReplace(AtomicReplace&& other) noexcept { *this = std::move(other); }

AtomicReplace& AtomicReplace::operator=(AtomicReplace&& other) noexcept {
    if (this != &other) {
        Abort();
        file_ = std::move(other.file_);
        folderFd_ = other.folderFd_;
        other.folderFd_ = -1;
        name_ = std::move(other.name_);
        tempName_ = std::move(other.tempName_);
    }
    return *this;
}

AtomicReplace AtomicReplace::Begin(const std::filesystem::path& target, uint32_t mode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") {
        SetLastError(err::kInvalidName);
        return AtomicReplace();
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? err::kPathNotFound : detail::ErrnoToWindows(errno));
        return AtomicReplace();
    }
    AtomicReplace r = BeginAt(fd, name, mode);
    ::close(fd);
    return r;
}

bool IsReplaceWorkingName(std::string_view name) {
    // "." + stem (at least one byte) + ".~tmp" + 8 lower-case hex digits.
    constexpr std::string_view kMark = ".~tmp";
    if (name.size() < 1 + 1 + kMark.size() + 8 || name[0] != '.') return false;
    const size_t mark = name.size() - 8 - kMark.size();
    if (name.substr(mark, kMark.size()) != kMark) return false;
    for (char c : name.substr(mark + kMark.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

// The last four hex digits of a working name tell how its writer guards
// it: "0000" when the writer could not lock the file and goes on without
// (its folder gave it no lock), anything else while the writer holds its
// lock. A lock a sweep gets on a "0000" file proves nothing about its
// writer, which may be alive: such a file is judged by its age alone,
// however locks behave for the sweep. Both kinds keep the one name pattern
// that earlier runs left, and a file an earlier run left keeps its meaning
// (but for the one name in 65536 that it now waits a day for).
constexpr uint32_t kUnlockedMarkMask = 0xFFFF;

bool WrittenWithoutLock(std::string_view workingName) {
    return workingName.size() >= 4 && workingName.substr(workingName.size() - 4) == "0000";
}

std::atomic<int> g_lockFailureForTests{0};

// The exclusive lock a live replacement holds on its working file, asked
// without waiting: 0, or -1 with errno (EWOULDBLOCK: another holds it).
int TryLock(int fd) {
    if (const int error = g_lockFailureForTests.load()) {
        errno = error;
        return -1;
    }
    return ::flock(fd, LOCK_EX | LOCK_NB);
}

bool WouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// A working file whose folder gives no locks (a network file system without
// a lock manager) is judged by its age alone: one untouched for this long
// before the run began is taken for abandoned, far longer than any live
// replacement waits between two writes.
constexpr FileTimeNs kUnlockedStaleAge = 24LL * 3600 * 1000000000LL;

FileTimeNs ChangeTime(const struct stat& st) {
    return static_cast<FileTimeNs>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

}  // namespace

void FailFileLocksForTests(int error) { g_lockFailureForTests = error; }

size_t RemoveStaleReplacements(int folderFd) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(dir))
        if (IsReplaceWorkingName(e->d_name)) candidates.emplace_back(e->d_name);
    ::closedir(dir);
    // Only a file no writer of this run or a live one can hold: last changed
    // before this process started (the change time, which no writer can set
    // back), and, where locks work, not locked. A user's own file of the
    // pattern written since the run began stays.
    const FileTimeNs runStart = detail::RunStartTime();
    if (runStart == 0) return 0;
    size_t removed = 0;
    for (const std::string& name : candidates) {
        const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        bool stale = false;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // A live replacement that locked its file holds the lock until
            // it commits or aborts; the kernel drops the lock of a killed
            // process. One that went on without a lock is not proven ended
            // by any lock.
            if (TryLock(fd) == 0) {
                stale = ChangeTime(st) < (WrittenWithoutLock(name) ? runStart - kUnlockedStaleAge : runStart);
            } else if (!WouldBlock(errno)) {
                stale = ChangeTime(st) < runStart - kUnlockedStaleAge;
            }
        }
        if (stale && ::unlinkat(folderFd, name.c_str(), 0) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

namespace {

// Folders (device, inode) this process has already cleared of stale
// working files: once per folder and run is enough, since what a killed run
// left behind is there before this one starts. A forked child is a run of
// its own.
void RemoveStaleReplacementsOnce(int folderFd) {
    static std::mutex lock;
    static std::set<std::pair<dev_t, ino_t>> swept;
    static pid_t sweeper = 0;
    struct stat st;
    if (::fstat(folderFd, &st) != 0) return;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (sweeper != ::getpid()) {
            swept.clear();
            sweeper = ::getpid();
        }
        if (!swept.insert({st.st_dev, st.st_ino}).second) return;
    }
    RemoveStaleReplacements(folderFd);
}

}  // namespace

AtomicReplace AtomicReplace::BeginAt(int folderFd, const std::string& name, uint32_t mode) {
    IgnoreFileSizeSignal();
    RemoveStaleReplacementsOnce(folderFd);
    AtomicReplace r;
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    }
    r.folderFd_ = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (r.folderFd_ < 0) {
        Fail(errno);
        return AtomicReplace();
    }
    r.name_ = name;
    // ".<name>.~tmp<8 hex>" must stay within one component (255 bytes).
    const std::string stem = name.substr(0, 255 - 1 - 5 - 8);
    bool locks = true;  // until the folder refuses a lock
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t rnd = 0;
        RandomBytes(&rnd, sizeof(rnd));
        // The name's end says whether a lock guards it (WrittenWithoutLock).
        if (!locks) {
            rnd &= ~kUnlockedMarkMask;
        } else if ((rnd & kUnlockedMarkMask) == 0) {
            rnd |= 1;
        }
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), ".~tmp%08x", rnd);
        std::string temp = "." + stem + suffix;
        int fd = ::openat(r.folderFd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
        if (fd < 0) {
            if (errno != EEXIST) {
                Fail(errno);
                return AtomicReplace();
            }
            continue;
        }
        // Locked while it lives, so a sweep in another run leaves it be.
        // Where the folder gives no lock the replacement goes on without
        // one, under a name that says so (a sweep then judges the file by
        // its age): the name made for a lock is given up for one. A lock
        // another holds means a sweep is looking at the name just made.
        bool blocked = false;
        bool unlocked = false;
        if (locks && TryLock(fd) != 0) {
            blocked = WouldBlock(errno);
            unlocked = !blocked;
        }
        struct stat mine, named;
        const bool ours = ::fstat(fd, &mine) == 0 &&
                          ::fstatat(r.folderFd_, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
        if (unlocked) {
            locks = false;
            --attempt;  // not a clash of names
        }
        if (blocked || unlocked || !ours) {
            // Whatever happens to the name, the file made here is not left.
            if (ours) ::unlinkat(r.folderFd_, temp.c_str(), 0);
            ::close(fd);
            continue;
        }
        r.file_ = File(fd);
        r.tempName_ = std::move(temp);
        (void)::fchmod(fd, static_cast<mode_t>(mode));  // the umask must not narrow a kept mode
        return r;
    }
    SetLastError(err::kFileExists);
    return AtomicReplace();
}

bool AtomicReplace::Commit(bool durable) {
    if (!file_.IsOpen()) {
        SetLastError(err::kInvalidHandle);
        return false;
    }
    if (durable && !file_.Flush()) {
        const uint32_t code = GetLastError();
        Abort();
        SetLastError(code);
        return false;
    }
    if (::renameat(folderFd_, tempName_.c_str(), folderFd_, name_.c_str()) != 0) {
        const int e = errno;
        Abort();
        return Fail(e);
    }
    tempName_.clear();
    bool ok = file_.Close();
    // The rename itself lives in the folder: flush it too, or a crash could
    // bring back the old name after the new content was reported durable.
    if (durable && ::fsync(folderFd_) != 0) ok = Fail(errno);
    ::close(folderFd_);
    folderFd_ = -1;
    return ok;
}

void AtomicReplace::Abort() {
    file_.Close();
    if (folderFd_ >= 0) {
        if (!tempName_.empty()) ::unlinkat(folderFd_, tempName_.c_str(), 0);
        ::close(folderFd_);
    }
    folderFd_ = -1;
    tempName_.clear();
}

// ---- helpers ---------------------------------------------------------------

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path) {
    File f = File::Open(path, rawfile::kRead, rawfile::kOpenExisting);
    if (!f) return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        size_t got = 0;
        if (!f.Read(chunk, sizeof(chunk), &got)) return std::nullopt;
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof(chunk)) break;
    }
    return bytes;
}

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.change = static_cast<FileTimeNs>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

bool WriteFileAtomically(const std::filesystem::path& target, std::span<const uint8_t> data,
                         uint32_t mode) {
    AtomicReplace r = AtomicReplace::Begin(target, mode);
    if (!r) return false;
    if (!r.file().Write(data.data(), data.size())) return false;
    return r.Commit(true);
}

}  // namespace plat
