// namedmutex: a mutex shared by name between processes of one user, for
// single-instance programs and other cross-process exclusion.
//
// Behaves like a Windows named mutex made with CreateMutex:
// - Open() reports whether the mutex already existed, i.e. whether any other
//   handle of that name (in this or another process) is open right now
//   (the ERROR_ALREADY_EXISTS case, plat::err::kAlreadyExists). A mutex stops
//   existing when its last holder closes or its process ends.
// - Ownership is recursive for the owning thread; a thread or process that
//   ends while owning it releases it, and the next owner is told so
//   (abandoned).
//
// This is the default backend of the sync service's named mutexes: every
// plat::CreateMutex/OpenMutex with a name gives such a mutex, and a
// NamedMutex is one of those handles with a small interface of its own.
// Within a process one object serves each name (as handles to one kernel
// object), so its threads contend for it among themselves first.
//
// Built on flock'd files in plat::RuntimeDir() (mode 0700), one set per
// name: "<name>.open" (every process that has it open holds a shared lock on
// it, so an exclusive try-lock tells whether others exist), "<name>.own" (the
// owning process holds an exclusive lock and writes its pid, cleared on
// release, left behind by an owner that ended: that is the abandonment
// record) and "<name>.guard" (makes the existence check atomic). Names are
// case-sensitive, as on Windows; "Global\" and "Local\" prefixes are kept as
// part of the name; any character is allowed (the file name is an escaped
// form of it). Other processes' releases are noticed by polling (a wait
// looks again every 15 ms).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plat/errors.h"
#include "plat/sync.h"

namespace plat {

class NamedMutex {
public:
    // Opens (creating as needed) the mutex `name` (not empty). nullptr on
    // failure (the runtime folder cannot be used; plat::GetLastError says
    // why). On success plat::GetLastError is kAlreadyExists when others had
    // it open, else 0; alreadyExisted() tells the same. With `initialOwner`,
    // a mutex that did not exist yet is created owned by the caller (an
    // existing one is not taken, as CreateMutex's bInitialOwner).
    static std::unique_ptr<NamedMutex> Open(const std::string& name, bool initialOwner = false);
    // Why the calling thread's last Open failed, naming the folder or file
    // and the cause ("the runtime folder /x/pelmora cannot be used: it is
    // not a folder"); "" after a success.
    static std::string LastFailure();

    ~NamedMutex();  // releases the calling thread's ownership (all levels) and closes
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool alreadyExisted() const { return alreadyExisted_; }
    const std::string& name() const { return name_; }
    // The sync handle (for WaitMany with other objects).
    const Handle& handle() const { return handle_; }

    // Takes ownership, waiting at most timeoutMs (plat::wait::kInfinite: no
    // limit). Returns plat::wait::kObject0, kAbandoned0 (taken over from a
    // thread or process that ended owning it), kTimeout, or kFailed.
    uint32_t Acquire(uint32_t timeoutMs) { return WaitOne(handle_, timeoutMs); }
    bool TryAcquire() {
        uint32_t r = Acquire(0);
        return r == wait::kObject0 || r == wait::kAbandoned0;
    }

    // Gives up one level of ownership. False (kNotOwner) when the calling
    // thread does not own it.
    bool Release() { return ReleaseMutex(handle_); }

    bool ownedByCaller() const;

private:
    NamedMutex() = default;

    std::string name_;
    Handle handle_;
    bool alreadyExisted_ = false;
};

// The escaped file-name stem used for a mutex name (exposed for tests).
std::string NamedMutexFileStem(const std::string& name);

}  // namespace plat
