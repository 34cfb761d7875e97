#include "plat/timequeue.h"

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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
    bool queued = false;          // due, waiting for a callback thread
    bool running = false;         // its callback runs now
    std::thread::id runningOn;    // the thread running it
    bool deleteWhenDone = false;  // deleted while its callback ran
};

// One scheduler thread moves due timers to the ready list; a few callback
// threads run them, so that one slow callback does not hold up the others.
// A timer whose callback still runs (or waits to) skips that firing: one
// timer's callbacks never overlap, and missed firings are not caught up.
// Lock order: `lock` only; callbacks run without it.
struct TimerQueue::Core {
    // Enough for a few slow callbacks at once; timers are few and short.
    static constexpr int kCallbackThreads = 4;

    mutable std::mutex lock;
    std::condition_variable changed;       // the schedule changed, or stop
    std::condition_variable readyChanged;  // a timer became ready, or stop
    std::condition_variable callbackDone;
    Schedule schedule;
    std::deque<Timer*> ready;
    std::set<Timer*> live;
    int runningCount = 0;
    bool stop = false;
    std::thread scheduler;
    std::vector<std::thread> workers;

    void Unschedule(Timer* timer) {
        if (!timer->scheduled) return;
        schedule.erase(timer->due);
        timer->scheduled = false;
    }

    void Unqueue(Timer* timer) {
        if (!timer->queued) return;
        ready.erase(std::find(ready.begin(), ready.end(), timer));
        timer->queued = false;
    }

    void ScheduleAt(Timer* timer, Clock::time_point when) {
        Unschedule(timer);
        timer->due = schedule.emplace(when, timer);
        timer->scheduled = true;
        changed.notify_all();
    }

    void RunScheduler() {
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
            if (timer->running || timer->queued) continue;
            try {
                ready.push_back(timer);
            } catch (const std::bad_alloc&) {
                continue;  // this firing is lost; the next one may fit
            }
            timer->queued = true;
            readyChanged.notify_one();
        }
    }

    void RunCallbacks() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            readyChanged.wait(guard, [&] { return stop || !ready.empty(); });
            if (stop) return;
            Timer* timer = ready.front();
            ready.pop_front();
            timer->queued = false;
            timer->running = true;
            timer->runningOn = std::this_thread::get_id();
            ++runningCount;
            std::function<void()>& callback = timer->callback;
            guard.unlock();
            try {
                callback();
            } catch (...) {
                // A callback's exception has nowhere to go: the queue goes on.
            }
            guard.lock();
            timer->running = false;
            timer->runningOn = std::thread::id();
            --runningCount;
            if (timer->deleteWhenDone) delete timer;
            callbackDone.notify_all();
        }
    }

    bool IsCallbackThread() const {
        for (const std::thread& worker : workers) {
            if (worker.get_id() == std::this_thread::get_id()) return true;
        }
        return false;
    }

    void JoinAll() {
        if (scheduler.joinable()) scheduler.join();
        for (std::thread& worker : workers) {
            if (worker.joinable()) worker.join();
        }
    }
};

TimerQueue::TimerQueue() : core_(new Core) {
    Core& core = *core_;
    try {
        core.workers.reserve(Core::kCallbackThreads);
        for (int i = 0; i < Core::kCallbackThreads; ++i) core.workers.emplace_back([c = &core] { c->RunCallbacks(); });
        core.scheduler = std::thread([c = &core] { c->RunScheduler(); });
    } catch (const std::exception&) {
        // IsValid reports it; the threads that did start end here.
        {
            std::lock_guard<std::mutex> guard(core.lock);
            core.stop = true;
        }
        core.changed.notify_all();
        core.readyChanged.notify_all();
        core.JoinAll();
        core.workers.clear();
    }
}

TimerQueue::~TimerQueue() {
    Core& core = *core_;
    const bool fromCallback = core.IsCallbackThread();
    {
        std::unique_lock<std::mutex> guard(core.lock);
        core.stop = true;
        core.changed.notify_all();
        core.readyChanged.notify_all();
        // A callback that ends its own queue cannot wait for itself.
        core.callbackDone.wait(guard, [&] { return core.runningCount == (fromCallback ? 1 : 0); });
        for (Timer* timer : core.live) {
            if (timer->running) {
                timer->deleteWhenDone = true;
            } else {
                delete timer;
            }
        }
        core.live.clear();
        core.schedule.clear();
        core.ready.clear();
    }
    if (fromCallback) {
        // Misuse: the threads are left to end by themselves and the core is
        // leaked rather than freed under the running callback.
        if (core.scheduler.joinable()) core.scheduler.detach();
        for (std::thread& worker : core.workers) {
            if (worker.joinable()) worker.detach();
        }
        core_.release();
        return;
    }
    core.JoinAll();
}

bool TimerQueue::IsValid() const { return core_ && core_->scheduler.joinable() && !core_->workers.empty(); }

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
    core.Unqueue(timer);
    if (timer->running) {
        if (!waitForCallback || timer->runningOn == std::this_thread::get_id()) {
            timer->deleteWhenDone = true;
            SetLastError(err::kIoPending);
            return false;
        }
        core.callbackDone.wait(guard, [&] { return !timer->running; });
    }
    delete timer;
    return true;
}

size_t TimerQueue::TimerCount() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->live.size();
}

}  // namespace plat
