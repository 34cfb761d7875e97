// sync: kernel-style waitable objects (events, mutexes, semaphores), named
// objects and waits over one or many of them, with the Windows wait results.
//
// Every waitable object derives from plat::Waitable and is reference counted;
// plat::Handle is the owning reference ("a handle"). Closing a handle is
// dropping the reference. A raw handle (void*) is the object's address, for
// interfaces that pass handles as plain values; see Handle::Detach/Adopt/Borrow.
//
// Each object has a lock of its own: its state changes under it, and a wait
// over several objects takes their locks in address order, so a wait-all
// takes its objects atomically. The waiters of an object are served in
// arrival order. Failures set plat::SetLastError with the Windows numbers:
//   6   (kInvalidHandle)     null handle, or an object of the wrong kind
//   87  (kInvalidParameter)  bad counts, 0 or more than 64 objects, a duplicate in a wait-all
//   2   (kFileNotFound)      open of a name that does not exist
//   183 (kAlreadyExists)     create found the name (the existing object is returned)
//   288 (kNotOwner)          release of a mutex the caller does not own
//   298 (kTooManyPosts)      semaphore release beyond its maximum
//   14  (kOutOfMemory)       allocation failed
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/errors.h"

namespace plat {

struct WaitBlock;
struct ThreadRecord;

// The thread a wait or release runs for. Mutexes record it as their owner.
struct WaitingThread {
    uint32_t id = 0;
};

// Base of everything a wait function can take. A derived object keeps its
// own signalled state; it changes that state only while holding its own
// lock (DispatchGuard) and then calls WakeWaiters, which hands the object to
// the waiters that can now proceed, oldest first:
//
//     class TimerObject : public plat::Waitable {
//         bool due_ = false;  // under the object's lock
//         bool IsSignalledFor(const plat::WaitingThread&) const override { return due_; }
//         bool Acquire(plat::WaitingThread&) override { due_ = false; return false; }  // auto-reset
//     public:
//         void Fire() { DispatchGuard guard(*this); due_ = true; WakeWaiters(); }
//     };
//
// An object that is simply "set once done" (a process, a finished job) can
// derive from EventObject(true, false) and call Set().
// Make objects with `new` and hand them out with Handle::Adopt; the last
// reference deletes them. Never drop a reference while holding DispatchGuard.
class Waitable {
public:
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

    void AddRef() noexcept;
    void ReleaseRef() noexcept;
    // Adds a reference unless the count already reached 0 (the object is dying).
    bool TryAddRef() noexcept;
    // Threads blocked on this object right now (diagnostics, test ordering).
    size_t WaiterCount() const;

    // Holds the lock of one object.
    class DispatchGuard {
    public:
        explicit DispatchGuard(const Waitable& object);
        ~DispatchGuard();
        DispatchGuard(const DispatchGuard&) = delete;
        DispatchGuard& operator=(const DispatchGuard&) = delete;

    private:
        std::mutex& lock_;
    };

protected:
    Waitable() = default;
    virtual ~Waitable();

    // Both run with the object's lock held (a wait-all: every object's).
    // True when `thread` could take the object now.
    virtual bool IsSignalledFor(const WaitingThread& thread) const = 0;
    // Takes the object for `thread` (auto-reset, count down, own). Returns true
    // when the take found the object abandoned (mutexes only).
    virtual bool Acquire(WaitingThread& thread) { (void)thread; return false; }

    // Called (object lock held) for an object whose IsSignalledFor said
    // yes but that the wait then did not take (a wait-all that is not yet
    // satisfied). An object whose check reserves something outside the
    // process gives it back here.
    virtual void Unprobe() {}
    // True for objects whose state another process changes, where nothing
    // calls WakeWaiters: waits that include one also re-check every few
    // milliseconds.
    virtual bool NeedsPolling() const { return false; }

    // Call with the object's lock held after it may have become signalled.
    void WakeWaiters();

private:
    friend struct Dispatcher;
    std::atomic<int32_t> refs_{1};
    mutable std::mutex lock_;
    std::vector<WaitBlock*> waiters_;  // under lock_, arrival order
    std::string name_;                 // set while the object is in the name table
};

// Owning, reference-counted pointer to a Waitable.
class Handle {
public:
    Handle() = default;
    // Adopts the reference a freshly made object starts with.
    static Handle Adopt(Waitable* object) noexcept;
    static Handle Adopt(void* raw) noexcept { return Adopt(static_cast<Waitable*>(raw)); }
    // Adds a reference to an object the caller already holds one on.
    static Handle Borrow(void* raw) noexcept;

    Handle(const Handle& other) noexcept;
    Handle(Handle&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Handle& operator=(Handle other) noexcept;
    ~Handle();

    Waitable* get() const noexcept { return object_; }
    void* Raw() const noexcept { return object_; }
    // Gives the reference up to the caller as a raw handle (closed later by Adopt + Reset).
    void* Detach() noexcept;
    void Reset() noexcept;
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool operator==(const Handle& other) const noexcept { return object_ == other.object_; }

    template <class T>
    T* As() const noexcept { return dynamic_cast<T*>(object_); }

private:
    Waitable* object_ = nullptr;
};

// Closes a raw handle obtained from Handle::Detach. False (error 6) for null.
bool CloseRawHandle(void* raw);

// ---------------------------------------------------------------------------
// Waits. The time-out is in milliseconds; wait::kInfinite waits without
// limit, 0 only tests. `alertable` is accepted: nothing queues calls to a
// thread on this platform, so it never ends a wait early.
// Results: wait::kObject0 + index, wait::kAbandoned0 + index (a mutex whose
// owner ended while holding it; the caller now owns it), wait::kTimeout, or
// wait::kFailed with the last error set.
uint32_t WaitOne(const Handle& handle, uint32_t timeoutMs, bool alertable = false);
uint32_t WaitMany(const Handle* handles, size_t count, bool waitAll, uint32_t timeoutMs,
                  bool alertable = false);
inline uint32_t WaitMany(const std::vector<Handle>& handles, bool waitAll, uint32_t timeoutMs,
                         bool alertable = false) {
    return WaitMany(handles.data(), handles.size(), waitAll, timeoutMs, alertable);
}
// The same over raw handles the caller keeps open for the duration of the call.
uint32_t WaitManyRaw(void* const* handles, size_t count, bool waitAll, uint32_t timeoutMs,
                     bool alertable = false);

// ---------------------------------------------------------------------------
// Events. A manual-reset event stays set until reset; an auto-reset event
// lets one waiter through and resets itself.
class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}
    bool Set();
    bool Reset();
    // Releases the waiters waiting right now (one for auto-reset) and leaves
    // the event reset; nothing is remembered when nobody waits.
    bool Pulse();
    bool IsManualReset() const { return manual_; }

protected:
    bool IsSignalledFor(const WaitingThread&) const override { return set_; }
    bool Acquire(WaitingThread&) override;

private:
    const bool manual_;
    bool set_;
};

// Semaphore with a maximum count.
class SemaphoreObject : public Waitable {
public:
    SemaphoreObject(int32_t initialCount, int32_t maximumCount) : count_(initialCount), max_(maximumCount) {}
    // Adds `count` (>0); false beyond the maximum (error 298) leaving
    // *previousCount untouched; on success stores the count before the release.
    bool Release(int32_t count, int32_t* previousCount);

protected:
    bool IsSignalledFor(const WaitingThread&) const override { return count_ > 0; }
    bool Acquire(WaitingThread&) override;

private:
    int32_t count_;
    const int32_t max_;
};

// A mutex: owned by a thread, recursive; a thread that ends while owning it
// leaves it abandoned, and the next wait that takes it reports
// wait::kAbandoned0 + index. A cross-process mutex also holds a lock shared
// with other processes while a thread owns it (TakeShared/DropShared).
class MutexObject : public Waitable {
public:
    // Releases one level of the calling thread's ownership; false (error 288)
    // when the caller does not own it.
    virtual bool Release();
    bool OwnedByCaller() const;

protected:
    MutexObject() = default;
    // Takes ownership for the calling thread when that is possible at once
    // (initial ownership at creation).
    void TakeNow();

    // The lock shared with other processes; both run under the object's
    // lock. TakeShared takes it without waiting and says whether it did;
    // *abandoned tells that its last holder ended holding it. DropShared
    // gives it back, marking it abandoned when the owning thread ended.
    virtual bool TakeShared(bool* abandoned) = 0;
    virtual void DropShared(bool abandoned) = 0;

    bool IsSignalledFor(const WaitingThread& thread) const override;
    bool Acquire(WaitingThread& thread) override;
    void Unprobe() override;

private:
    friend struct ThreadRecord;  // abandons what its thread still owns when it ends
    void AbandonLocked();
    WaitingThread* owner_ = nullptr;
    uint32_t recursion_ = 0;
    // Taken by IsSignalledFor for the Acquire that follows (or the Unprobe).
    mutable bool reserved_ = false;
    mutable bool reservedAbandoned_ = false;
};

// In-process mutex (unnamed, or named under a backend that leaves the name
// to this process).
class LocalMutex final : public MutexObject {
public:
    explicit LocalMutex(bool initiallyOwned);

protected:
    bool TakeShared(bool* abandoned) override;
    void DropShared(bool abandoned) override;

private:
    bool abandoned_ = false;
};

// ---------------------------------------------------------------------------
// Creation. Unnamed when `name` is null or empty. A named create that finds
// an object of the same kind returns it with last error 183; of another kind,
// null with error 6. A fresh object leaves last error 0. Open of a missing
// name returns null with error 2. Names are case-sensitive. Event and
// semaphore names are process-local; mutex names are machine-wide (for the
// user) through the default NamedMutexBackend, as on Windows: a named mutex
// created in one process is found, and excludes, in another.
Handle CreateEvent(bool manualReset, bool initiallySet, const char* name = nullptr);
Handle OpenEvent(const char* name);
Handle CreateSemaphore(int32_t initialCount, int32_t maximumCount, const char* name = nullptr);
Handle OpenSemaphore(const char* name);
Handle CreateMutex(bool initiallyOwned, const char* name = nullptr);
Handle OpenMutex(const char* name);

// Operations on handles of the right kind; false with error 6 otherwise.
bool SetEvent(const Handle& event);
bool ResetEvent(const Handle& event);
bool PulseEvent(const Handle& event);
bool ReleaseSemaphore(const Handle& semaphore, int32_t count, int32_t* previousCount = nullptr);
bool ReleaseMutex(const Handle& mutex);

// Seam for mutexes shared between processes (single-instance programs). The
// process's own name table is searched first (one object per name per
// process, as a second Windows handle to the same mutex); a name not found
// there goes to the backend when it claims it (ClaimsName), which answers
// with its own MutexObject, entered in the table; other names stay
// process-local. Create sets *alreadyExisted (another process has it); Open
// returns null when the name does not exist. A null result from Create fails
// CreateMutex with the last error the backend set; a null result from Open
// fails OpenMutex with error 2. The default backend (the namedmutex service,
// flock'd files in the runtime folder) claims every name.
class NamedMutexBackend {
public:
    virtual ~NamedMutexBackend() = default;
    virtual bool ClaimsName(const std::string& name) const = 0;
    virtual Handle Create(const std::string& name, bool initiallyOwned, bool* alreadyExisted) = 0;
    virtual Handle Open(const std::string& name) = 0;
};
// Replaces the backend (null: every mutex name process-local). Set it before
// the first named mutex.
void SetNamedMutexBackend(std::shared_ptr<NamedMutexBackend> backend);
// The backend installed by default (cross-process, claims every name).
std::shared_ptr<NamedMutexBackend> DefaultNamedMutexBackend();

}  // namespace plat
