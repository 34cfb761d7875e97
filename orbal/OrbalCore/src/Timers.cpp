#include "OrbalCore/Timers.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "TimerImpl.h"

namespace OrbalCore {

namespace TimerImpl {

using Threading::Interlocked::CompareExchange;
using Threading::ScopedLock;

TimerQueue::~TimerQueue() {
    stop_.Set();
    Stop();
}

void TimerQueue::Add(ITimer* timer) {
    lock_.WriteLock();
    try {
        timers_.push_back(timer);
    } catch (...) {
        lock_.WriteUnlock();
        throw;
    }
    lock_.WriteUnlock();
}

void TimerQueue::Remove(ITimer* timer) {
    lock_.WriteLock();
    auto it = std::find(timers_.begin(), timers_.end(), timer);
    if (it != timers_.end()) timers_.erase(it);
    lock_.WriteUnlock();
}

void TimerQueue::TickAll() {
    lock_.ReadLock();
    for (ITimer* timer : timers_) timer->Tick();
    lock_.ReadUnlock();
}

void TimerQueue::Run() {
    // A set stop event (or a failed wait) ends the thread; a time-out ticks.
    while (!stop_.Wait(kTickMs)) TickAll();
}

Timer::Timer(TimerQueue* queue, uint32_t periodMs, Timers::Timer::Callback callback, void* userData)
    : queue_(queue), periodMs_(periodMs), callback_(callback), userData_(userData) {
    queue_->Add(this);
}

Timer::~Timer() {
    queue_->Remove(this);
    idle_.Wait(Threading::kInfinite);
    // The last firing sets the event inside the lock: once we hold it, that
    // firing has left the object for good.
    ScopedLock<Threading::CriticalSection> hold(pendingLock_);
}

void Timer::Tick() {
    if (++ticks_ < periodMs_ / TimerQueue::kTickMs) return;
    ticks_ = 0;
    {
        ScopedLock<Threading::CriticalSection> hold(pendingLock_);
        if (pending_++ == 0) idle_.Reset();
    }
    // A firing that cannot be queued never runs: take it back, or the
    // destruction would wait for it for ever.
    if (!ThreadPool::QueueWorkItem(queue_->Pool(), &Timer::Fire, this)) Done();
}

unsigned int Timer::Fire(void* self) {
    Timer* timer = static_cast<Timer*>(self);
    timer->callback_(timer->userData_);
    timer->Done();
    return 0;
}

void Timer::Done() {
    ScopedLock<Threading::CriticalSection> hold(pendingLock_);
    if (--pending_ == 0) idle_.Set();
}

bool Timer::Stop() {
    if (CompareExchange(&stopped_, 1, 0) != 0) return false;
    queue_->Remove(this);
    return true;
}

bool Timer::Resume() {
    if (CompareExchange(&stopped_, 0, 1) != 1) return false;
    queue_->Add(this);
    return true;
}

}  // namespace TimerImpl

namespace {

// Process-wide default pool and queue: made on first use under their own
// lock, destroyed at process exit (queue first); a use after that is a
// dead reference.
class TimerDefaults {
public:
    static ThreadPool::_THandle* Pool() {
        Guard guard;
        if (dead_) throw std::logic_error("[OrbalCore::XTL::Singleton] Dead reference detected.");
        if (pool_ == nullptr) {
            pool_ = ThreadPool::CreateHandle(0);
            if (pool_ == nullptr) throw std::bad_alloc();
            std::atexit(DestroyPool);
        }
        return pool_;
    }

    static TimerImpl::TimerQueue* Queue() {
        ThreadPool::_THandle* pool = Pool();
        Guard guard;
        if (dead_) throw std::logic_error("[OrbalCore::XTL::Singleton] Dead reference detected.");
        if (queue_ == nullptr) {
            auto* queue = new TimerImpl::TimerQueue(pool);
            if (!queue->Start()) {
                delete queue;
                throw std::bad_alloc();
            }
            queue_ = queue;
            std::atexit(DestroyQueue);
        }
        return queue_;
    }

private:
    struct Guard {
        Guard() { Lock().Enter(); }
        ~Guard() { Lock().Leave(); }
    };
    static Threading::CriticalSection& Lock() {
        static Threading::CriticalSection lock;
        return lock;
    }
    // Hands out the object for destruction; any later use is a dead reference.
    template <class T>
    static T* Retire(T*& slot) {
        Guard guard;
        T* object = slot;
        slot = nullptr;
        dead_ = true;
        return object;
    }
    static void DestroyQueue() { delete Retire(queue_); }
    static void DestroyPool() { ThreadPool::DestroyHandle(Retire(pool_)); }

    static inline ThreadPool::_THandle* pool_ = nullptr;
    static inline TimerImpl::TimerQueue* queue_ = nullptr;
    static inline bool dead_ = false;
};

TimerImpl::TimerQueue* FromHandle(Timers::TimerQueue::_THandle* h) { return reinterpret_cast<TimerImpl::TimerQueue*>(h); }
TimerImpl::Timer* FromHandle(Timers::Timer::_Handle* h) { return reinterpret_cast<TimerImpl::Timer*>(h); }

}  // namespace

namespace Timers {

TimerQueue::_THandle* TimerQueue::CreateHandle(ThreadPool::_THandle* pool) {
    try {
        if (pool == nullptr) pool = TimerDefaults::Pool();
        auto* queue = new TimerImpl::TimerQueue(pool);
        if (!queue->Start()) {
            delete queue;
            return nullptr;
        }
        return reinterpret_cast<_THandle*>(queue);
    } catch (...) {
        return nullptr;
    }
}

void TimerQueue::DestroyHandle(_THandle* queue) { delete FromHandle(queue); }

Timer::_Handle* Timer::CreateHandle(TimerQueue::_THandle* queue, uint32_t periodMs, Callback callback, void* userData) {
    if (callback == nullptr) return nullptr;
    try {
        TimerImpl::TimerQueue* q = queue != nullptr ? FromHandle(queue) : TimerDefaults::Queue();
        return reinterpret_cast<_Handle*>(new TimerImpl::Timer(q, periodMs, callback, userData));
    } catch (...) {
        return nullptr;
    }
}

void Timer::DestroyHandle(_Handle* timer) { delete FromHandle(timer); }

bool Timer::StopTimer(_Handle* timer) { return timer != nullptr && FromHandle(timer)->Stop(); }

bool Timer::ResumeTimer(_Handle* timer) { return timer != nullptr && FromHandle(timer)->Resume(); }

}  // namespace Timers

}  // namespace OrbalCore
