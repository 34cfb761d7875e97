// The old generation of OrbalCore synchronisation: unnamespaced classes whose
// names begin with X, thin wrappers over the platform's waitable objects.
// The old network classes and the old thread pool, memory pools, signals and
// timer queue are built on them.
//
// Conventions of the old generation:
//   - int results are 1 for success, 0 for failure; failures leave the
//     Windows last error (plat::GetLastError) for the caller, nothing is logged
//     and the OrbalHost code is never touched.
//   - Handles are the platform's raw handles (void*); null when nothing is open.
//   - Time-outs are milliseconds, XINFINITE (0xFFFFFFFF) waits without limit.
//   - Wait results keep their Windows values (XWAIT_OBJECT_0 + index, ...).
//   - A and W forms differ only in the name text: narrow (UTF-8) or wide
//     (UTF-16, char16_t).
//   - Objects are not copied.
#pragma once

#include <cstdint>

namespace OrbalCore::Threading {
class CriticalSection;
}

inline constexpr uint32_t XINFINITE = 0xFFFFFFFF;
inline constexpr uint32_t XWAIT_OBJECT_0 = 0x00000000;
inline constexpr uint32_t XWAIT_ABANDONED_0 = 0x00000080;
inline constexpr uint32_t XWAIT_IO_COMPLETION = 0x000000C0;
inline constexpr uint32_t XWAIT_TIMEOUT = 0x00000102;
inline constexpr uint32_t XWAIT_FAILED = 0xFFFFFFFF;
inline constexpr int XMAXIMUM_WAIT_OBJECTS = 64;

// 1 on the current OS generation (OrbalHost::IsWindows2000), 0 on the legacy one.
int XIsWindows2000();

// The abstract lock that XLock takes.
class XSyncObject {
public:
    virtual int Lock(uint32_t milliseconds) = 0;
    virtual int Unlock() = 0;

protected:
    XSyncObject() = default;
    ~XSyncObject() = default;
    XSyncObject(const XSyncObject&) = default;
    XSyncObject& operator=(const XSyncObject&) = default;
};

// The record a system critical section would have; XCriticalSection never
// exposes its own lock through it (see the members below).
struct XSystemCriticalSection {
    void* debugInfo = nullptr;
    int32_t lockCount = 0;
    int32_t recursionCount = 0;
    void* owningThread = nullptr;
    void* lockSemaphore = nullptr;
    uintptr_t spinCount = 0;
};

// Recursive critical section over OrbalCore::Threading::CriticalSection.
class XCriticalSection : public XSyncObject {
public:
    explicit XCriticalSection(uint32_t spinCount = 4000);
    virtual ~XCriticalSection();
    XCriticalSection(const XCriticalSection&) = delete;
    XCriticalSection& operator=(const XCriticalSection&) = delete;

    void Enter();
    void Leave();
    // 1 when it entered. Legacy OS: 0 at once, last error 120 (not implemented).
    int TryEnter();
    // Enters without limit (the time-out is ignored); 1.
    int Lock(uint32_t milliseconds = XINFINITE) override;
    // Leaves; 1.
    int Unlock() override;

    // These reach no system object: null, nothing, and a zeroed record.
    operator XSystemCriticalSection*();
    void Attach(XSystemCriticalSection* section);
    XSystemCriticalSection Detach();

private:
    OrbalCore::Threading::CriticalSection* section_;
};

// Holder of one platform handle, closed with the object.
class XWaitableObject {
public:
    XWaitableObject();
    virtual ~XWaitableObject();
    XWaitableObject(const XWaitableObject&) = delete;
    XWaitableObject& operator=(const XWaitableObject&) = delete;

    // Closes the held handle, if any.
    virtual void Close();
    // Close (through this slot), then hold `handle`.
    virtual void Attach(void* handle);
    // Gives the handle up without closing it.
    virtual void* Detach();

    int IsOpen() const;
    void* GetHandle() const;
    operator void*() const { return GetHandle(); }
    // The wait result unchanged: XWAIT_OBJECT_0, XWAIT_ABANDONED_0,
    // XWAIT_TIMEOUT or XWAIT_FAILED (last error 6 with no handle).
    uint32_t Wait(uint32_t milliseconds);

protected:
    // Holds `handle` (null allowed) after the caller closed the old one; 1 when one is held.
    int Hold(void* handle);

private:
    void* handle_;  // a platform handle owned by this object; null while nothing is open
};

// Mutex: Lock succeeds on XWAIT_OBJECT_0 and on an abandoned mutex.
class XMutexA : public XWaitableObject, public XSyncObject {
public:
    int Create(int initiallyOwned = 0, const char* name = nullptr, void* securityAttributes = nullptr);
    int Open(const char* name, uint32_t desiredAccess = 0, int inherit = 0);
    int Release();
    int Lock(uint32_t milliseconds = XINFINITE) override;
    int Unlock() override;
};

class XMutexW : public XWaitableObject, public XSyncObject {
public:
    int Create(int initiallyOwned = 0, const char16_t* name = nullptr, void* securityAttributes = nullptr);
    int Open(const char16_t* name, uint32_t desiredAccess = 0, int inherit = 0);
    int Release();
    int Lock(uint32_t milliseconds = XINFINITE) override;
    int Unlock() override;
};

// Semaphore: Lock takes a count, Unlock gives one back.
class XSemaphoreA : public XWaitableObject, public XSyncObject {
public:
    int Create(int initialCount, int maximumCount, const char* name = nullptr, void* securityAttributes = nullptr);
    int Open(const char* name, uint32_t desiredAccess = 0, int inherit = 0);
    // Adds `count`; on success stores the count before it in *previous (when not null).
    int Release(int32_t count = 1, int32_t* previous = nullptr);
    int Lock(uint32_t milliseconds = XINFINITE) override;
    int Unlock() override;
};

class XSemaphoreW : public XWaitableObject, public XSyncObject {
public:
    int Create(int initialCount, int maximumCount, const char16_t* name = nullptr,
               void* securityAttributes = nullptr);
    int Open(const char16_t* name, uint32_t desiredAccess = 0, int inherit = 0);
    int Release(int32_t count = 1, int32_t* previous = nullptr);
    int Lock(uint32_t milliseconds = XINFINITE) override;
    int Unlock() override;
};

// Event: Lock succeeds only on XWAIT_OBJECT_0; Unlock does nothing and returns 1.
class XEventA : public XWaitableObject, public XSyncObject {
public:
    int Create(int manualReset = 1, int initiallySet = 0, const char* name = nullptr,
               void* securityAttributes = nullptr);
    int Open(const char* name, uint32_t desiredAccess = 0, int inherit = 0);
    int Set();
    int Reset();
    int Pulse();
    int Lock(uint32_t milliseconds = XINFINITE) override;
    int Unlock() override;
};

class XEventW : public XWaitableObject, public XSyncObject {
public:
    int Create(int manualReset = 1, int initiallySet = 0, const char16_t* name = nullptr,
               void* securityAttributes = nullptr);
    int Open(const char16_t* name, uint32_t desiredAccess = 0, int inherit = 0);
    int Set();
    int Reset();
    int Pulse();
    int Lock(uint32_t milliseconds = XINFINITE) override;
    int Unlock() override;
};

// Reader/writer lock of a writer mutex, a no-readers event and a reader count.
// A writer holds the mutex from the moment it asks until it unlocks, so
// readers that arrive meanwhile wait and writers go before them. The mutex
// belongs to a thread: the thread that locked for writing unlocks, and may
// take reader locks while it writes. Lock order: writer mutex, then the count
// lock. Call Create (and check it) before locking: without a state every
// operation returns 0 with last error 6.
class XRWCriticalSection {
public:
    XRWCriticalSection();
    virtual ~XRWCriticalSection();
    XRWCriticalSection(const XRWCriticalSection&) = delete;
    XRWCriticalSection& operator=(const XRWCriticalSection&) = delete;

    // Replaces any state; 0 when the event or mutex cannot be made.
    int Create();
    // Frees the state; 1.
    int Destroy();

    // 0 when the writer mutex was not had within the time-out.
    int LockReader(uint32_t milliseconds = XINFINITE);
    int UnlockReader();
    // Waits for the writer mutex, then for the readers to leave, each up to
    // the time-out (so up to twice it in all); 0 on a time-out.
    int LockWriter(uint32_t milliseconds = XINFINITE);
    int UnlockWriter();

private:
    struct State;
    State* state_;
};

// Scoped lock over an XSyncObject, which may be null (then nothing happens).
class XLock {
public:
    explicit XLock(XSyncObject& object, uint32_t milliseconds = XINFINITE);
    explicit XLock(XSyncObject* object, uint32_t milliseconds = XINFINITE);
    virtual ~XLock();
    XLock(const XLock&) = delete;
    XLock& operator=(const XLock&) = delete;

    // 0 without an object, else the object's Lock result (kept as the flag).
    int Lock(uint32_t milliseconds = XINFINITE);
    // 0 without an object; else unlocks when locked; 1 when now unlocked.
    int Unlock();
    int IsLocked() const;
    // Takes over an object the caller has already locked (no Lock call).
    void Attach(XSyncObject* object);
    // Forgets the object without unlocking it.
    XSyncObject* Detach();

private:
    XSyncObject* object_;
    int locked_;
};

// Scoped reader or writer lock over an XRWCriticalSection (may be null).
class XRWLock {
public:
    XRWLock(XRWCriticalSection& section, int writer, uint32_t milliseconds = XINFINITE);
    XRWLock(XRWCriticalSection* section, int writer, uint32_t milliseconds = XINFINITE);
    virtual ~XRWLock();
    XRWLock(const XRWLock&) = delete;
    XRWLock& operator=(const XRWLock&) = delete;

    int Lock(uint32_t milliseconds = XINFINITE);
    int Unlock();
    int IsLocked() const;
    void Attach(XRWCriticalSection* section, int writer);
    XRWCriticalSection* Detach();

private:
    XRWCriticalSection* section_;
    int writer_;
    int locked_;
};

// Waits over up to 64 handles, in the order they were added. Not
// synchronised: one thread adds, removes and waits. An empty collection's
// waits fail with last error 6 and XWAIT_FAILED.
class XWaitableCollection {
public:
    XWaitableCollection();
    virtual ~XWaitableCollection();
    XWaitableCollection(const XWaitableCollection&) = delete;
    XWaitableCollection& operator=(const XWaitableCollection&) = delete;

    int GetCount() const;
    // 1 when the handle is held afterwards (never twice); 0 when 64 are held.
    int Add(void* handle);
    // Removes the handle; an absent one changes nothing.
    void Remove(void* handle);

    uint32_t Wait(int waitAll, uint32_t milliseconds);
    uint32_t WaitEx(int alertable, int waitAll, uint32_t milliseconds);
    // No thread has a message queue on this platform: the message waits wait
    // on the handles alone and never report input (index == count).
    uint32_t MsgWait(uint32_t wakeMask, int waitAll, uint32_t milliseconds);
    uint32_t MsgWaitEx(uint32_t flags, uint32_t wakeMask, uint32_t milliseconds);

private:
    struct State;
    State* state_;
};
