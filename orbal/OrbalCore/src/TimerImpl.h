// The timer queue thread and the timers it ticks.
//
// Lock order: a queue's list lock (read while ticking, write to register),
// then a timer's pending lock.
#pragma once

#include <cstdint>
#include <vector>

#include "OrbalCore/Thread.h"
#include "OrbalCore/ThreadPool.h"
#include "OrbalCore/Threading.h"
#include "OrbalCore/Timers.h"

namespace OrbalCore::TimerImpl {

class ITimer {
public:
    virtual ~ITimer() = default;
    virtual void Tick() = 0;
};

class TimerQueue : public Threading::Thread {
public:
    static constexpr uint32_t kTickMs = 100;

    explicit TimerQueue(ThreadPool::_THandle* pool) : pool_(pool) {}
    ~TimerQueue() override;  // sets the stop event, waits for the thread

    ThreadPool::_THandle* Pool() const { return pool_; }
    void Add(ITimer* timer);
    void Remove(ITimer* timer);  // waits for a tick pass in progress
    // One pass: ticks every registered timer in registration order.
    void TickAll();

protected:
    void Run() override;

private:
    ThreadPool::_THandle* pool_;
    Threading::AutoResetEvent stop_;
    std::vector<ITimer*> timers_;
    Threading::RWCriticalSection lock_;
};

class Timer : public ITimer {
public:
    // Registers itself with the queue: the timer runs from here on.
    Timer(TimerQueue* queue, uint32_t periodMs, Timers::Timer::Callback callback, void* userData);
    // Unregisters, then waits until no callback is queued or running.
    ~Timer() override;

    void Tick() override;
    bool Stop();
    bool Resume();

private:
    static unsigned int Fire(void* self);
    void Done();

    // Set whenever none of the callbacks is queued or running. Changed only
    // together with the count, under pendingLock_, so a firing that ends
    // while the next one is queued cannot leave it set.
    Threading::ManualResetEvent idle_{true};
    Threading::CriticalSection pendingLock_;
    int32_t pending_ = 0;
    TimerQueue* queue_;
    const uint32_t periodMs_;
    uint32_t ticks_ = 0;  // on the queue thread only
    Timers::Timer::Callback callback_;
    void* userData_;
    volatile int32_t stopped_ = 0;
};

}  // namespace OrbalCore::TimerImpl
