// RunLock: keeps setup runs apart. It lives with what it guards: in the
// download folder itself (".ozzoSetup_Run.lock" beside the downloads, the
// roll-back record and its copies, under the state root, or under the
// machine-wide root for a machine-wide install), so every run that can touch
// those files meets the same lock whatever its environment (a runtime folder
// of its own or none, another state root sharing the machine-wide folder).
//
// It is a plat::FolderLock on that file: it goes with its holder, also when
// the holder is killed, so a lock that can be taken proves that nobody is
// writing beside it any more; a nested Take in one process succeeds.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "plat/folderlock.h"

namespace pelmgr {

inline constexpr char kRunLockFileName[] = ".ozzoSetup_Run.lock";

class RunLock {
public:
    using State = plat::FolderLock::State;

    RunLock() = default;

    // Takes the lock of `downloadFolder`, which must be a folder of this user
    // (not a link); it is not made here. Never waits. `why` (may be null)
    // gets "<folder>: <reason>" when the state is kFailed.
    static RunLock Take(const std::filesystem::path& downloadFolder, std::string* why = nullptr);
    // For a run: makes the download folder (owner-only) and takes
    // its lock. The folder is never made inside another user's folder: when
    // its parent belongs to another user, nothing is made and the state is
    // kFailed.
    static RunLock MakeAndTake(const std::filesystem::path& downloadFolder, std::string* why = nullptr);

    State state() const { return lock_.state(); }
    explicit operator bool() const { return static_cast<bool>(lock_); }
    // Gives the lock up now (also done by the destructor).
    void Release() { lock_.Release(); }

private:
    explicit RunLock(plat::FolderLock lock) : lock_(std::move(lock)) {}

    plat::FolderLock lock_;
};

}  // namespace pelmgr
