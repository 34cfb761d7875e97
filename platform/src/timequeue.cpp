#include "plat/timequeue.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "plat/errors.h"
#include "plat/host.h"

namespace plat {

namespace {
using Clock = std::chrono::steady_clock;
using Schedule = std::multimap<Clock::time_point, TimerQueue::Timer*>;
}  // namespace

struct TimerQueue::Timer {
    std::function<void()> callback;
    uint32_t periodMs = 0;  // 0: once
    bool scheduled = false;
    Schedule::iterator due;
    bool deleteWhenDone = false;  // deleted while its callback ran
};

// Lock order: `lock` only; callbacks run without it.
struct TimerQueue::Core {
    mutable std::mutex lock;
    std::condition_variable changed;    // the schedule changed, or stop
    std::condition_variable callbackDone;
    Schedule schedule;
    std::set<Timer*> live;
    Timer* running = nullptr;  // the timer whose callback runs now
    bool stop = false;
    std::thread thread;

    void Unschedule(Timer* timer) {
        if (!timer->scheduled) return;
        schedule.erase(timer->due);
        timer->scheduled = false;
    }

    void ScheduleAt(Timer* timer, Clock::time_point when) {
        Unschedule(timer);
        timer->due = schedule.emplace(when, timer);
        timer->scheduled = true;
        changed.notify_all();
    }

    void Run() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            if (schedule.empty()) {
                changed.wait(guard);
                continue;
            }
            const auto first = schedule.begin();
            const Clock::time_point now = Clock::now();
            if (first->first > now) {
                const Clock::time_point due = first->first;  // the node may go while waiting
                changed.wait_until(guard, due);
                continue;
            }
            Timer* timer = first->second;
            const Clock::time_point was = first->first;
            Unschedule(timer);
            if (timer->periodMs != 0) {
                // Keep the beat, but never try to catch up on missed firings.
                Clock::time_point next = was + std::chrono::milliseconds(timer->periodMs);
                ScheduleAt(timer, next < now ? now : next);
            }
            running = timer;
            std::function<void()>& callback = timer->callback;
            guard.unlock();
            try {
                callback();
            } catch (...) {
                // A callback's exception has nowhere to go: the queue goes on.
            }
            guard.lock();
            running = nullptr;
            if (timer->deleteWhenDone) delete timer;
            callbackDone.notify_all();
        }
    }

    bool IsCallbackThread() const { return thread.get_id() == std::this_thread::get_id(); }
};

TimerQueue::TimerQueue() : core_(new Core) {
    try {
        core_->thread = std::thread([core = core_.get()] { core->Run(); });
    } catch (const std::system_error&) {
        // IsValid reports it.
    }
}

TimerQueue::~TimerQueue() {
    Core& core = *core_;
    {
        std::unique_lock<std::mutex> guard(core.lock);
        core.stop = true;
        core.changed.notify_all();
        if (!core.IsCallbackThread()) {
            core.callbackDone.wait(guard, [&] { return core.running == nullptr; });
        }
        for (Timer* timer : core.live) {
            if (timer == core.running) {
                timer->deleteWhenDone = true;
            } else {
                delete timer;
            }
        }
        core.live.clear();
        core.schedule.clear();
    }
    if (core.thread.joinable()) {
        if (core.IsCallbackThread()) {
            core.thread.detach();  // misuse; the core is leaked rather than freed under the callback
            core_.release();
        } else {
            core.thread.join();
        }
    }
}

bool TimerQueue::IsValid() const { return core_ && core_->thread.joinable(); }

TimerQueue::Timer* TimerQueue::CreateTimer(std::function<void()> callback, uint32_t dueMs, uint32_t periodMs,
                                           uint32_t flags) {
    if (!callback || !IsValid()) {
        SetLastError(err::kInvalidParameter);
        return nullptr;
    }
    Timer* timer = new (std::nothrow) Timer;
    if (timer == nullptr) {
        SetLastError(err::kNotEnoughMemory);
        return nullptr;
    }
    timer->callback = std::move(callback);
    timer->periodMs = (flags & timerflag::kExecuteOnlyOnce) != 0 ? 0 : periodMs;
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.lock);
    try {
        core.live.insert(timer);
        core.ScheduleAt(timer, Clock::now() + std::chrono::milliseconds(dueMs));
    } catch (const std::bad_alloc&) {
        core.live.erase(timer);
        delete timer;
        SetLastError(err::kNotEnoughMemory);
        return nullptr;
    }
    return timer;
}

bool TimerQueue::ChangeTimer(Timer* timer, uint32_t dueMs, uint32_t periodMs) {
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.lock);
    if (core.live.count(timer) == 0) {
        SetLastError(err::kInvalidHandle);
        return false;
    }
    timer->periodMs = periodMs;
    core.ScheduleAt(timer, Clock::now() + std::chrono::milliseconds(dueMs));
    return true;
}

bool TimerQueue::DeleteTimer(Timer* timer, bool waitForCallback) {
    Core& core = *core_;
    std::unique_lock<std::mutex> guard(core.lock);
    if (core.live.erase(timer) == 0) {
        SetLastError(err::kInvalidHandle);
        return false;
    }
    core.Unschedule(timer);
    if (core.running == timer) {
        if (!waitForCallback || core.IsCallbackThread()) {
            timer->deleteWhenDone = true;
            SetLastError(err::kIoPending);
            return false;
        }
        core.callbackDone.wait(guard, [&] { return core.running != timer; });
    }
    delete timer;
    return true;
}

size_t TimerQueue::TimerCount() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->live.size();
}

}  // namespace plat
