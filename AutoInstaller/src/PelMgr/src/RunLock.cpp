#include "pelmgr/RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "pelmgr/SystemFolders.h"

namespace pelmgr {

namespace {

struct HeldRunLock {
    int fd = -1;
    int count = 0;
};

using Key = std::pair<unsigned long long, unsigned long long>;

std::mutex& HeldLock() {
    static std::mutex lock;
    return lock;
}

// The locks this process holds, by the lock file's device and inode (one
// open file per lock: a second flock on another open of the same file would
// count this process as another run).
std::map<Key, HeldRunLock>& HeldLocks() {
    static std::map<Key, HeldRunLock> held;
    return held;
}

std::string Reason(const std::filesystem::path& folder, const std::string& why) {
    return folder.string() + ": " + why;
}

}  // namespace

RunLock::~RunLock() { Release(); }

RunLock::RunLock(RunLock&& other) noexcept : state_(other.state_) {
    key_[0] = other.key_[0];
    key_[1] = other.key_[1];
    other.state_ = State::kFailed;
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = other.state_;
        key_[0] = other.key_[0];
        key_[1] = other.key_[1];
        other.state_ = State::kFailed;
    }
    return *this;
}

void RunLock::Release() {
    if (state_ != State::kHeld) return;
    state_ = State::kFailed;
    std::lock_guard<std::mutex> guard(HeldLock());
    auto it = HeldLocks().find(Key{key_[0], key_[1]});
    if (it == HeldLocks().end()) return;
    if (--it->second.count == 0) {
        ::close(it->second.fd);  // drops the flock
        HeldLocks().erase(it);
    }
}

RunLock RunLock::Take(const std::filesystem::path& downloadFolder, std::string* why) {
    RunLock lock;
    auto fail = [&](const std::string& reason) {
        if (why) *why = Reason(downloadFolder, reason);
        return RunLock();
    };
    struct stat folder {};
    if (::lstat(downloadFolder.c_str(), &folder) != 0) {
        return fail(errno == ENOENT ? "it does not exist" : std::string(std::strerror(errno)));
    }
    if (S_ISLNK(folder.st_mode)) return fail("it is a symbolic link");
    if (!S_ISDIR(folder.st_mode)) return fail("it is not a folder");
    if (folder.st_uid != ::geteuid()) {
        return fail("it belongs to another user (uid " + std::to_string(folder.st_uid) + ")");
    }

    const std::filesystem::path path = downloadFolder / kRunLockFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail("the lock file " + std::string(kRunLockFileName) + " cannot be made: " + std::strerror(errno));
    }
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("the lock file " + std::string(kRunLockFileName) + " is not a file of this user");
    }
    const Key key{static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino)};
    std::lock_guard<std::mutex> guard(HeldLock());
    auto it = HeldLocks().find(key);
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
            return fail("the lock file " + std::string(kRunLockFileName) + " cannot be locked: " +
                        std::strerror(error));
        }
        HeldLocks()[key] = HeldRunLock{fd, 1};
    }
    lock.state_ = State::kHeld;
    lock.key_[0] = key.first;
    lock.key_[1] = key.second;
    return lock;
}

RunLock RunLock::MakeAndTake(const std::filesystem::path& downloadFolder, std::string* why) {
    const std::filesystem::path parent = downloadFolder.parent_path();
    struct stat st {};
    if (::lstat(parent.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        if (why) {
            *why = Reason(downloadFolder, "the folder it is made in, " + parent.string() +
                                              ", belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        }
        return RunLock();
    }
    PrepareDownloadFolder(downloadFolder);
    return Take(downloadFolder, why);
}

}  // namespace pelmgr
