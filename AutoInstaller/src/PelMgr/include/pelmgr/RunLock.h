// RunLock: keeps setup runs apart. It lives with what it guards: in the
// download folder itself (".ozzoSetup_Run.lock" beside the downloads, the
// roll-back record and its copies, under the state root, or under the
// machine-wide root for a machine-wide install), so every run that can touch
// those files meets the same lock whatever its environment (a runtime folder
// of its own or none, another state root sharing the machine-wide folder).
//
// It is an exclusive flock on that file: it goes with its holder, also when
// the holder is killed, so a lock that can be taken proves that nobody is
// writing beside it any more. The file is never removed (a removed lock file
// would let a later run lock a new file while an earlier one holds the old).
//
// Within one process a held lock is shared: a nested Take of the same
// folder's lock succeeds, and the lock goes with its last holder. Programs
// this process starts do not inherit it.
#pragma once

#include <filesystem>
#include <string>

namespace pelmgr {

inline constexpr char kRunLockFileName[] = ".ozzoSetup_Run.lock";

class RunLock {
public:
    enum class State {
        kFailed,  // the lock could not be made (why says where and why)
        kBusy,    // another process holds it
        kHeld,
    };

    RunLock() = default;
    ~RunLock();
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes the lock of `downloadFolder`, which must be a folder of this user
    // (not a link); it is not made here. Never waits. `why` (may be null)
    // gets "<folder>: <reason>" when the state is kFailed.
    static RunLock Take(const std::filesystem::path& downloadFolder, std::string* why = nullptr);
    // For a run: makes the download folder (PrepareDownloadFolder) and takes
    // its lock. The folder is never made inside another user's folder: when
    // its parent belongs to another user, nothing is made and the state is
    // kFailed.
    static RunLock MakeAndTake(const std::filesystem::path& downloadFolder, std::string* why = nullptr);

    State state() const { return state_; }
    explicit operator bool() const { return state_ == State::kHeld; }
    // Gives the lock up now (also done by the destructor).
    void Release();

private:
    State state_ = State::kFailed;
    unsigned long long key_[2] = {0, 0};  // the lock file's device and inode
};

}  // namespace pelmgr
