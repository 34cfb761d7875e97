// OrbalCore::Threading: atomic counters, a sleep, and thin classes over the
// platform's synchronisation objects, embedded by value in the other libraries.
//
// Every class is a shell of one pointer to a state allocated by the
// constructor and freed by the destructor. Objects are not copied.
// Kernel-object waits (Mutex, Semaphore, events) return false only when the
// wait timed out; an abandoned mutex or a failed wait returns true.
// A time-out of kInfinite (0xFFFFFFFF) waits without limit.
// None of these set the OrbalHost last error.
#pragma once

#include <cstdint>

namespace OrbalCore::Threading {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Atomic with a full barrier. Increment/Decrement return the new value,
// Exchange the old value, CompareExchange the value found (it stores only when
// that value equals the comparand).
namespace Interlocked {
int32_t Increment(volatile int32_t* target);
uint32_t Increment(volatile uint32_t* target);
int32_t Decrement(volatile int32_t* target);
uint32_t Decrement(volatile uint32_t* target);
int32_t Exchange(volatile int32_t* target, int32_t value);
uint32_t Exchange(volatile uint32_t* target, uint32_t value);
int32_t CompareExchange(volatile int32_t* target, int32_t exchange, int32_t comparand);
uint32_t CompareExchange(volatile uint32_t* target, uint32_t exchange, uint32_t comparand);
}  // namespace Interlocked

void Sleep(uint32_t milliseconds);

// Names thread `threadId` for debuggers (15 characters reach the OS).
// False at once when threadId is 0.
bool SetThreadName(uint32_t threadId, const char* name);

// Recursive lock: the owning thread may enter again and must leave as often.
// A thread that finds it held by another retries up to spinCount times
// before it sleeps (at once on a single processor).
class CriticalSection {
public:
    explicit CriticalSection(uint32_t spinCount = 4000);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock();
    void Enter();
    void Unlock();
    void Leave();
    // Legacy OS: false at once, Windows last error 120 (call not implemented).
    bool TryEnter();

private:
    struct State;
    State* state_;
};

// Writer-preferring reader/writer lock, neither recursive nor upgradeable:
// a new reader waits as soon as a writer waits; when a writer releases, the
// next writer goes first, else every waiting reader enters together.
class RWCriticalSection {
public:
    RWCriticalSection();
    ~RWCriticalSection();
    RWCriticalSection(const RWCriticalSection&) = delete;
    RWCriticalSection& operator=(const RWCriticalSection&) = delete;

    void ReadLock();
    void WriteLock();
    // Both are one operation: a release needs no knowledge of its side.
    void ReadUnlock();
    void WriteUnlock();

    // Threads queued behind the lock right now (monitoring and tests).
    int32_t GetWaitingReaders() const;
    int32_t GetWaitingWriters() const;

private:
    void InternalUnlock();
    struct State;
    State* state_;
};

class Mutex {
public:
    // Creates a mutex (named when `name` is not null).
    explicit Mutex(bool initiallyOwned = false, const char* name = nullptr, void* securityAttributes = nullptr);
    // Opens an existing named mutex; without one the object has no handle.
    Mutex(const char* name, uint32_t desiredAccess, bool inheritHandle);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool Lock(uint32_t timeoutMs = kInfinite);
    bool Wait(uint32_t timeoutMs = kInfinite);
    bool WaitEx(bool alertable, uint32_t timeoutMs);
    bool Unlock();
    bool Release();
    bool IsValid() const;

private:
    friend class CondVar;
    struct State;
    State* state_;
};

class Semaphore {
public:
    Semaphore(int32_t initialCount, int32_t maximumCount, const char* name = nullptr,
              void* securityAttributes = nullptr);
    Semaphore(const char* name, uint32_t desiredAccess, bool inheritHandle);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool Lock(uint32_t timeoutMs = kInfinite);
    bool Wait(uint32_t timeoutMs = kInfinite);
    bool WaitEx(bool alertable, uint32_t timeoutMs);
    // False beyond the maximum count, leaving *previousCount untouched.
    bool Release(int32_t count, int32_t* previousCount = nullptr);
    bool Unlock();
    bool IsValid() const;

private:
    struct State;
    State* state_;
};

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySet = false);
    ~AutoResetEvent();
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    bool Set();
    bool Reset();
    bool Pulse();
    bool Wait(uint32_t timeoutMs = kInfinite);
    bool WaitEx(bool alertable, uint32_t timeoutMs);

private:
    struct State;
    State* state_;
};

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initiallySet = false);
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    bool Set();
    bool Reset();
    bool Pulse();
    bool Wait(uint32_t timeoutMs = kInfinite);
    bool WaitEx(bool alertable, uint32_t timeoutMs);

private:
    struct State;
    State* state_;
};

// Generation-counting condition variable over a Mutex the caller holds.
// A thread that starts waiting after a Signal/Broadcast cannot take that release.
class CondVar {
public:
    CondVar();
    ~CondVar();  // wakes remaining waiters (their Wait returns false) and waits for them to leave
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // True when released by Signal/Broadcast; false for a null mutex or a dying object.
    bool Wait(Mutex* mutex);
    void Signal();
    void Broadcast();

private:
    struct State;
    State* state_;
};

// Reusable barrier: the `count`-th arrival releases everyone; count 0 or 1 never blocks.
class Barrier {
public:
    explicit Barrier(uint32_t count);
    ~Barrier();
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    bool Wait();

private:
    struct State;
    State* state_;
};

// Scope guard for any of the lock classes above that have Lock/Unlock.
template <class L>
class ScopedLock {
public:
    explicit ScopedLock(L& lock) : lock_(lock) { lock_.Lock(); }
    ~ScopedLock() { lock_.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    L& lock_;
};

// Scope guards for the two sides of an RWCriticalSection.
class ScopedReadLock {
public:
    explicit ScopedReadLock(RWCriticalSection& lock) : lock_(lock) { lock_.ReadLock(); }
    ~ScopedReadLock() { lock_.ReadUnlock(); }
    ScopedReadLock(const ScopedReadLock&) = delete;
    ScopedReadLock& operator=(const ScopedReadLock&) = delete;

private:
    RWCriticalSection& lock_;
};

class ScopedWriteLock {
public:
    explicit ScopedWriteLock(RWCriticalSection& lock) : lock_(lock) { lock_.WriteLock(); }
    ~ScopedWriteLock() { lock_.WriteUnlock(); }
    ScopedWriteLock(const ScopedWriteLock&) = delete;
    ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

private:
    RWCriticalSection& lock_;
};

}  // namespace OrbalCore::Threading
