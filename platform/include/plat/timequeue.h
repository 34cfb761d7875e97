// timequeue: timer-queue timers. Each queue has one scheduler thread and a
// small set of callback threads: callbacks of different timers may run at
// the same time, so one slow callback does not hold up the others; one
// timer's callbacks never overlap (a firing due while its callback still
// runs is skipped). Deleting a timer can wait until its running callback has
// returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

// Timer flags, with their Windows values. Others are accepted and ignored.
namespace timerflag {
inline constexpr uint32_t kExecuteDefault = 0x00000000;
inline constexpr uint32_t kExecuteOnlyOnce = 0x00000008;  // fire once whatever the period
}  // namespace timerflag

class TimerQueue {
public:
    struct Timer;  // opaque; valid from CreateTimer until DeleteTimer succeeded

    // Starts the scheduler and callback threads. Check IsValid: false when
    // they could not start.
    TimerQueue();
    // Deletes every timer, waiting for running callbacks, and ends the
    // threads. Never from a callback of this queue.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    bool IsValid() const;

    // A timer that fires `dueMs` from now and then, when `periodMs` is not 0
    // (and kExecuteOnlyOnce is not set), every `periodMs`. Null with last
    // error 87 for an empty callback or an invalid queue, 8 without memory.
    Timer* CreateTimer(std::function<void()> callback, uint32_t dueMs, uint32_t periodMs,
                       uint32_t flags = timerflag::kExecuteDefault);

    // Reschedules: next firing `dueMs` from now, then every `periodMs`
    // (0: once). False with error 6 for a timer not of this queue.
    bool ChangeTimer(Timer* timer, uint32_t dueMs, uint32_t periodMs);

    // Deletes the timer: it fires no more. When its callback is running now,
    // `waitForCallback` waits until it has returned; otherwise (and always
    // when called from that very callback, which cannot wait for itself) the
    // call returns false with error 997 (I/O pending) and the timer goes once
    // the callback returns. False with error 6 for a timer not of this queue.
    bool DeleteTimer(Timer* timer, bool waitForCallback);

    // Timers of the queue now (tests, diagnostics).
    size_t TimerCount() const;

    struct Core;

private:
    std::unique_ptr<Core> core_;
};

}  // namespace plat
