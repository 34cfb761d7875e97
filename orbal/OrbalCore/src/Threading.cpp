#include "OrbalCore/Threading.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "OrbalHost.h"
#include "plat/host.h"
#include "plat/sync.h"
#include "plat/thread.h"

// Lock order inside this file: a CondVar's internal lock is never held while
// waiting on the caller's Mutex or on the CondVar's event; RWCriticalSection
// waits on its semaphores only after leaving its internal lock.

namespace OrbalCore::Threading {

namespace {

constexpr uint32_t kCallingThread = 0xFFFFFFFF;
constexpr int32_t kSemaphoreMax = 0x7FFFFFFF;

// Kernel-object waits report false only for a time-out; abandoned mutexes
// and failed waits count as success.
bool WaitResult(uint32_t result) { return result != plat::wait::kTimeout; }

bool WaitHandle(const plat::Handle& handle, uint32_t timeoutMs) {
    return WaitResult(plat::WaitOne(handle, timeoutMs));
}

// Objects without a handle (failed create or open) have a null state; their
// operations fail like calls on a null handle would.
struct HandleState {
    plat::Handle handle;
};

template <class State>
State* Adopt(plat::Handle handle) {
    if (!handle) return nullptr;
    return new State{std::move(handle)};
}

// Runs `call` on the handle; an object without one fails as a null handle would.
template <class Call>
bool OnHandle(const HandleState* state, Call call) {
    if (state == nullptr) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return false;
    }
    return call(state->handle);
}

bool WaitState(const HandleState* state, uint32_t timeoutMs) {
    if (state == nullptr) return true;  // a failed wait counts as success
    return WaitHandle(state->handle, timeoutMs);
}

}  // namespace

bool SetThreadName(uint32_t threadId, const char* name) {
    if (threadId == 0) return false;
    if (name == nullptr) return true;
    // The name is a debugging aid: a thread that cannot be named still runs on.
    if (threadId == kCallingThread) {
        plat::SetCurrentThreadName(name);
    } else {
        plat::SetThreadName(threadId, name);
    }
    return true;
}

// ---------------------------------------------------------------------------
// CriticalSection: recursive; a thread that finds it taken tries again up to
// the spin count before it sleeps (on a single processor it sleeps at once:
// the holder cannot run while it spins). Sections guard a few dozen
// instructions, so a wait usually ends within the spin, and a sleep/wake
// pair costs more than the whole spin.

namespace {

// The calling thread's identity for the owner check: the address of a
// thread-local byte, unique among the threads alive.
uintptr_t SelfMark() {
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct CriticalSection::State {
    std::mutex mutex;
    std::atomic<uintptr_t> owner{0};
    uint32_t recursion = 0;  // the owner's alone
    uint32_t spinCount = 0;
};

CriticalSection::CriticalSection(uint32_t spinCount) : state_(new State) {
    static const bool multiprocessor = plat::ProcessorCount() > 1;
    state_->spinCount = multiprocessor ? spinCount & 0x00FFFFFF : 0;  // the high byte carries flags
}

CriticalSection::~CriticalSection() { delete state_; }

void CriticalSection::Lock() {
    const uintptr_t self = SelfMark();
    if (state_->owner.load(std::memory_order_relaxed) == self) {
        ++state_->recursion;
        return;
    }
    if (!state_->mutex.try_lock()) {
        bool got = false;
        for (uint32_t i = 0; i < state_->spinCount && !got; ++i) {
            CpuRelax();
            // Only a section seen free is tried: a failed try still takes the line.
            if (state_->owner.load(std::memory_order_relaxed) == 0) got = state_->mutex.try_lock();
        }
        if (!got) state_->mutex.lock();
    }
    state_->owner.store(self, std::memory_order_relaxed);
    state_->recursion = 1;
}

void CriticalSection::Enter() { Lock(); }

void CriticalSection::Unlock() {
    if (--state_->recursion != 0) return;
    state_->owner.store(0, std::memory_order_relaxed);
    state_->mutex.unlock();
}

void CriticalSection::Leave() { Unlock(); }

bool CriticalSection::TryEnter() {
    if (!OrbalHost::IsWindows2000()) {
        plat::SetLastError(plat::err::kCallNotImplemented);
        return false;
    }
    const uintptr_t self = SelfMark();
    if (state_->owner.load(std::memory_order_relaxed) == self) {
        ++state_->recursion;
        return true;
    }
    if (!state_->mutex.try_lock()) return false;
    state_->owner.store(self, std::memory_order_relaxed);
    state_->recursion = 1;
    return true;
}

// ---------------------------------------------------------------------------
// RWCriticalSection

struct RWCriticalSection::State {
    int32_t waitingReaders = 0;
    int32_t waitingWriters = 0;
    int32_t active = 0;  // n > 0: n readers hold it; -1: a writer holds it; 0: free
    CriticalSection lock{4000};
    plat::Handle readers = plat::CreateSemaphore(0, kSemaphoreMax);
    plat::Handle writers = plat::CreateSemaphore(0, kSemaphoreMax);
};

RWCriticalSection::RWCriticalSection() : state_(new State) {}

RWCriticalSection::~RWCriticalSection() { delete state_; }

void RWCriticalSection::ReadLock() {
    state_->lock.Enter();
    if (state_->waitingWriters != 0 || state_->active < 0) {
        ++state_->waitingReaders;
        state_->lock.Leave();
        plat::WaitOne(state_->readers, plat::wait::kInfinite);
        return;
    }
    ++state_->active;
    state_->lock.Leave();
}

void RWCriticalSection::WriteLock() {
    state_->lock.Enter();
    if (state_->active != 0) {
        ++state_->waitingWriters;
        state_->lock.Leave();
        plat::WaitOne(state_->writers, plat::wait::kInfinite);
        return;
    }
    state_->active = -1;
    state_->lock.Leave();
}

int32_t RWCriticalSection::GetWaitingReaders() const {
    ScopedLock<CriticalSection> guard(state_->lock);
    return state_->waitingReaders;
}

int32_t RWCriticalSection::GetWaitingWriters() const {
    ScopedLock<CriticalSection> guard(state_->lock);
    return state_->waitingWriters;
}

void RWCriticalSection::ReadUnlock() { InternalUnlock(); }

void RWCriticalSection::WriteUnlock() { InternalUnlock(); }

void RWCriticalSection::InternalUnlock() {
    const plat::Handle* wake = nullptr;
    int32_t count = 0;
    state_->lock.Enter();
    if (state_->active > 0) {
        --state_->active;
    } else {
        ++state_->active;
    }
    if (state_->active == 0) {
        // Woken threads count as holders before they run, so nobody slips in.
        if (state_->waitingWriters > 0) {
            state_->active = -1;
            --state_->waitingWriters;
            wake = &state_->writers;
            count = 1;
        } else if (state_->waitingReaders > 0) {
            state_->active = state_->waitingReaders;
            count = state_->waitingReaders;
            state_->waitingReaders = 0;
            wake = &state_->readers;
        }
    }
    state_->lock.Leave();
    if (wake != nullptr) plat::ReleaseSemaphore(*wake, count);
}

// ---------------------------------------------------------------------------
// Mutex

struct Mutex::State : HandleState {};

Mutex::Mutex(bool initiallyOwned, const char* name, void* /*securityAttributes*/)
    : state_(Adopt<State>(plat::CreateMutex(initiallyOwned, name))) {}

Mutex::Mutex(const char* name, uint32_t /*desiredAccess*/, bool /*inheritHandle*/)
    : state_(Adopt<State>(plat::OpenMutex(name))) {}

Mutex::~Mutex() { delete state_; }

bool Mutex::Lock(uint32_t timeoutMs) { return WaitState(state_, timeoutMs); }

bool Mutex::Wait(uint32_t timeoutMs) { return Lock(timeoutMs); }

bool Mutex::WaitEx(bool /*alertable*/, uint32_t timeoutMs) { return Lock(timeoutMs); }

bool Mutex::Unlock() { return OnHandle(state_, &plat::ReleaseMutex); }

bool Mutex::Release() { return Unlock(); }

bool Mutex::IsValid() const { return state_ != nullptr; }

// ---------------------------------------------------------------------------
// Semaphore

struct Semaphore::State : HandleState {};

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount, const char* name, void* /*securityAttributes*/)
    : state_(Adopt<State>(plat::CreateSemaphore(initialCount, maximumCount, name))) {}

Semaphore::Semaphore(const char* name, uint32_t /*desiredAccess*/, bool /*inheritHandle*/)
    : state_(Adopt<State>(plat::OpenSemaphore(name))) {}

Semaphore::~Semaphore() { delete state_; }

bool Semaphore::Lock(uint32_t timeoutMs) { return WaitState(state_, timeoutMs); }

bool Semaphore::Wait(uint32_t timeoutMs) { return Lock(timeoutMs); }

bool Semaphore::WaitEx(bool /*alertable*/, uint32_t timeoutMs) { return Lock(timeoutMs); }

bool Semaphore::Release(int32_t count, int32_t* previousCount) {
    return OnHandle(state_, [&](const plat::Handle& h) { return plat::ReleaseSemaphore(h, count, previousCount); });
}

bool Semaphore::Unlock() { return Release(1, nullptr); }

bool Semaphore::IsValid() const { return state_ != nullptr; }

// ---------------------------------------------------------------------------
// Events: both classes share one implementation over an event handle.

#define ORBAL_EVENT_CLASS(Class, manualReset)                                                       \
    struct Class::State : HandleState {};                                                           \
    Class::Class(bool initiallySet)                                                                 \
        : state_(Adopt<State>(plat::CreateEvent(manualReset, initiallySet))) {}                     \
    Class::~Class() { delete state_; }                                                              \
    bool Class::Set() { return OnHandle(state_, &plat::SetEvent); }                                \
    bool Class::Reset() { return OnHandle(state_, &plat::ResetEvent); }                            \
    bool Class::Pulse() { return OnHandle(state_, &plat::PulseEvent); }                            \
    bool Class::Wait(uint32_t timeoutMs) { return WaitState(state_, timeoutMs); }                   \
    bool Class::WaitEx(bool /*alertable*/, uint32_t timeoutMs) { return WaitState(state_, timeoutMs); }

ORBAL_EVENT_CLASS(AutoResetEvent, false)
ORBAL_EVENT_CLASS(ManualResetEvent, true)

#undef ORBAL_EVENT_CLASS

// ---------------------------------------------------------------------------
// CondVar

struct CondVar::State {
    bool alive = true;
    CriticalSection lock{4000};
    uint32_t waiters = 0;
    uint32_t releaseCount = 0;
    uint32_t generation = 0;
    plat::Handle event = plat::CreateEvent(true, false);
    plat::Handle leaveEvent;  // set only while the object is being destroyed

    // Under `lock`: lets every current waiter go.
    void BroadcastLocked() {
        if (waiters == 0) return;
        plat::SetEvent(event);
        releaseCount = waiters;
        ++generation;
    }
};

CondVar::CondVar() : state_(new State) {}

CondVar::~CondVar() {
    State* s = state_;
    s->lock.Enter();
    s->alive = false;
    plat::Handle leave;
    if (s->waiters > 0) {
        leave = plat::CreateEvent(true, false);
        s->leaveEvent = leave;
        s->BroadcastLocked();
    }
    s->lock.Leave();
    if (leave) plat::WaitOne(leave, plat::wait::kInfinite);
    delete s;
}

bool CondVar::Wait(Mutex* mutex) {
    State* s = state_;
    s->lock.Enter();
    if (!s->alive || mutex == nullptr || mutex->state_ == nullptr) {
        s->lock.Leave();
        return false;
    }
    ++s->waiters;
    const uint32_t myGeneration = s->generation;
    s->lock.Leave();
    mutex->Unlock();

    bool released = false;
    for (;;) {
        plat::WaitOne(s->event, plat::wait::kInfinite);
        s->lock.Enter();
        // A release made before this thread started waiting is not its own.
        released = s->releaseCount > 0 && s->generation != myGeneration;
        if (released || !s->alive) break;
        s->lock.Leave();
        Sleep(0);
    }
    if (released && --s->releaseCount == 0) plat::ResetEvent(s->event);
    const bool signalled = released && s->alive;
    s->lock.Leave();

    mutex->Lock(kInfinite);

    s->lock.Enter();
    plat::Handle leave;
    if (--s->waiters == 0) leave = s->leaveEvent;
    s->lock.Leave();
    // The destructor frees the state once this is set: touch nothing after it.
    if (leave) plat::SetEvent(leave);
    return signalled;
}

void CondVar::Signal() {
    State* s = state_;
    s->lock.Enter();
    if (s->waiters > s->releaseCount) {
        plat::SetEvent(s->event);
        ++s->releaseCount;
        ++s->generation;
    }
    s->lock.Leave();
}

void CondVar::Broadcast() {
    State* s = state_;
    s->lock.Enter();
    s->BroadcastLocked();
    s->lock.Leave();
}

// ---------------------------------------------------------------------------
// Barrier

struct Barrier::State {
    explicit State(uint32_t count) : threshold(count) {}
    Mutex mutex;
    CondVar condition;
    uint32_t arrived = 0;
    const uint32_t threshold;
};

Barrier::Barrier(uint32_t count) : state_(new State(count)) {}

Barrier::~Barrier() { delete state_; }

bool Barrier::Wait() {
    State* s = state_;
    s->mutex.Lock(kInfinite);
    bool result = true;
    if (++s->arrived < s->threshold) {
        result = s->condition.Wait(&s->mutex);
    } else {
        s->arrived = 0;
        s->condition.Broadcast();
    }
    s->mutex.Unlock();
    return result;
}

}  // namespace OrbalCore::Threading
