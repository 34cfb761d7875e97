// folderlock: an exclusive lock that lives in the folder it guards, so that
// every process that can touch that folder's files meets the same lock,
// whatever its environment (runtime folder, state root, user session).
//
// It is a flock on a named file in the folder: it goes with its holder,
// also when the holder is killed, so a lock that can be taken proves that
// nobody holds it any more. The file is never removed (a removed lock file
// would let a later process lock a new file while an earlier one holds the
// old). Within one process a held lock is shared: a nested Take of the same
// file succeeds, and the lock goes with its last holder. Programs this
// process starts do not inherit it.
#pragma once

#include <filesystem>
#include <string>

namespace plat {

class FolderLock {
public:
    enum class State {
        kFailed,  // the lock could not be made (why says where and why)
        kBusy,    // another process holds it
        kHeld,
    };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock file `fileName` in `folder`, which must be a folder of
    // this user (not a link); neither is made here except the lock file.
    // Never waits. `why` (may be null) gets "<folder>: <reason>" when the
    // state is kFailed.
    static FolderLock Take(const std::filesystem::path& folder, const std::string& fileName,
                           std::string* why = nullptr);

    // Makes `folder` (owner-only, with the folders above it) and takes its
    // lock, as Take. The folder is never made inside another user's folder:
    // when the folder it is made in belongs to another user, nothing is made
    // and the state is kFailed ("<folder>: the folder it is made in, <parent>,
    // belongs to another user (uid N)").
    static FolderLock MakeAndTake(const std::filesystem::path& folder, const std::string& fileName,
                                  std::string* why = nullptr);

    State state() const { return state_; }
    explicit operator bool() const { return state_ == State::kHeld; }
    // Gives the lock up now (also done by the destructor).
    void Release();

private:
    State state_ = State::kFailed;
    unsigned long long key_[2] = {0, 0};  // the lock file's device and inode
};

}  // namespace plat
