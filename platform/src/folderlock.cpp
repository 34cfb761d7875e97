#include "plat/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace plat {

namespace {

struct HeldFolderLock {
    int fd = -1;
    int count = 0;
    pid_t owner = 0;  // a child made by fork inherits the table, not the locks
};

using Key = std::pair<unsigned long long, unsigned long long>;

std::mutex& HeldLock() {
    static std::mutex lock;
    return lock;
}

// The locks this process holds, by the lock file's device and inode (one
// open file per lock: a second flock on another open of the same file would
// count this process as another holder).
std::map<Key, HeldFolderLock>& HeldLocks() {
    static std::map<Key, HeldFolderLock> held;
    return held;
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

FolderLock::FolderLock(FolderLock&& other) noexcept : state_(other.state_) {
    key_[0] = other.key_[0];
    key_[1] = other.key_[1];
    other.state_ = State::kFailed;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = other.state_;
        key_[0] = other.key_[0];
        key_[1] = other.key_[1];
        other.state_ = State::kFailed;
    }
    return *this;
}

void FolderLock::Release() {
    if (state_ != State::kHeld) return;
    state_ = State::kFailed;
    std::lock_guard<std::mutex> guard(HeldLock());
    auto it = HeldLocks().find(Key{key_[0], key_[1]});
    if (it == HeldLocks().end() || it->second.owner != ::getpid()) return;
    if (--it->second.count == 0) {
        ::close(it->second.fd);  // drops the flock
        HeldLocks().erase(it);
    }
}

FolderLock FolderLock::Take(const std::filesystem::path& folder, const std::string& fileName, std::string* why) {
    FolderLock lock;
    auto fail = [&](const std::string& reason) {
        if (why) *why = folder.string() + ": " + reason;
        return FolderLock();
    };
    struct stat dir {};
    if (::lstat(folder.c_str(), &dir) != 0) {
        return fail(errno == ENOENT ? "it does not exist" : std::string(std::strerror(errno)));
    }
    if (S_ISLNK(dir.st_mode)) return fail("it is a symbolic link");
    if (!S_ISDIR(dir.st_mode)) return fail("it is not a folder");
    if (dir.st_uid != ::geteuid()) {
        return fail("it belongs to another user (uid " + std::to_string(dir.st_uid) + ")");
    }

    const std::filesystem::path path = folder / fileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("the lock file " + fileName + " cannot be made: " + std::strerror(errno));
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("the lock file " + fileName + " is not a file of this user");
    }
    const Key key{static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino)};
    std::lock_guard<std::mutex> guard(HeldLock());
    auto it = HeldLocks().find(key);
    if (it != HeldLocks().end() && it->second.owner != ::getpid()) {
        // Inherited through fork: the lock is the parent's. Closing this
        // copy of its descriptor leaves the parent's lock as it is.
        ::close(it->second.fd);
        HeldLocks().erase(it);
        it = HeldLocks().end();
    }
    if (it != HeldLocks().end()) {
        ::close(fd);
        ++it->second.count;
    } else {
        int r;
        do {
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                lock.state_ = State::kBusy;
                return lock;
            }
            return fail("the lock file " + fileName + " cannot be locked: " + std::strerror(error));
        }
        HeldLocks()[key] = HeldFolderLock{fd, 1, ::getpid()};
    }
    lock.state_ = State::kHeld;
    lock.key_[0] = key.first;
    lock.key_[1] = key.second;
    return lock;
}

FolderLock FolderLock::MakeAndTake(const std::filesystem::path& folder, const std::string& fileName,
                                   std::string* why) {
    namespace fs = std::filesystem;
    const fs::path parent = folder.parent_path();
    struct stat st {};
    if (::lstat(parent.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        if (why) {
            *why = folder.string() + ": the folder it is made in, " + parent.string() +
                   ", belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        }
        return FolderLock();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    return Take(folder, fileName, why);
}

}  // namespace plat
