// namedmutex: a mutex shared by name between processes of one user, for
// single-instance programs and other cross-process exclusion.
//
// Behaves like a Windows named mutex made with CreateMutex:
// - Open() reports whether the mutex already existed, i.e. whether any other
//   NamedMutex of that name (in this or another process) is open right now
//   (the ERROR_ALREADY_EXISTS case, plat::err::kAlreadyExists). A mutex stops
//   existing when its last holder closes or its process ends.
// - Ownership is recursive for the owning thread; a process that dies while
//   owning it releases it, and the next owner is told so (abandoned).
//
// Built on flock'd files in plat::RuntimeDir() (mode 0700), one set per
// name: "<name>.open" (every open object holds a shared lock on it, so an
// exclusive try-lock tells whether others exist), "<name>.own" (the owner
// holds an exclusive lock and writes its pid, cleared on release) and
// "<name>.guard" (makes the existence check atomic). Names are
// case-sensitive, as on Windows; "Global\" and "Local\" prefixes are kept as
// part of the name; any character is allowed (the file name is an escaped
// form of it).
//
// One NamedMutex object may be shared by the threads of a process, like a
// Windows handle: its threads contend for it among themselves first (the
// file lock belongs to the open file, not to a thread). Not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plat/errors.h"

namespace plat {

class NamedMutex {
public:
    // Opens (creating as needed) the mutex `name`. nullptr on failure (the
    // runtime folder cannot be used; plat::GetLastError says why). On success
    // plat::GetLastError is kAlreadyExists when others had it open, else 0;
    // alreadyExisted() tells the same. With `initialOwner`, ownership is
    // taken without waiting when nobody owns it (as CreateMutex's bInitialOwner).
    static std::unique_ptr<NamedMutex> Open(const std::string& name, bool initialOwner = false);

    ~NamedMutex();  // releases ownership (all recursion levels) and closes
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool alreadyExisted() const { return alreadyExisted_; }
    const std::string& name() const { return name_; }

    // Takes ownership, waiting at most timeoutMs (plat::wait::kInfinite: no
    // limit). Returns plat::wait::kObject0, kAbandoned0 (taken over from a
    // process that died owning it), kTimeout, or kFailed.
    uint32_t Acquire(uint32_t timeoutMs);
    bool TryAcquire() {
        uint32_t r = Acquire(0);
        return r == wait::kObject0 || r == wait::kAbandoned0;
    }

    // Gives up one level of ownership. False (kNotOwner) when the calling
    // thread does not own it.
    bool Release();

    bool ownedByCaller() const;

private:
    NamedMutex() = default;

    void Unlock();

    std::string name_;
    int openFd_ = -1;
    int ownFd_ = -1;
    bool alreadyExisted_ = false;

    // In-process arbitration: the thread that holds (or is taking) the file
    // lock; other threads of the process wait on `turn_` for it to be 0.
    mutable std::mutex mu_;
    std::condition_variable turn_;
    uint64_t ownerThread_ = 0;
    uint32_t recursion_ = 0;  // levels held; 0 while the owner is still taking the lock
};

// The escaped file-name stem used for a mutex name (exposed for tests).
std::string NamedMutexFileStem(const std::string& name);

}  // namespace plat
