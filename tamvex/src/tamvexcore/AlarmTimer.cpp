#include "tamvexcore/AlarmTimer.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tamvex {

AlarmTimer::~AlarmTimer() {
    Stop();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_listeners.clear();
}

void AlarmTimer::Add(_IAlarmTimerEvents* listener, int seconds) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_listeners[listener] = Entry{seconds, seconds};
}

void AlarmTimer::Remove(_IAlarmTimerEvents* listener) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_listeners.erase(listener);
}

int AlarmTimer::Start() {
    std::lock_guard<std::mutex> hold(m_threadLock);
    if (m_thread.joinable()) return 0;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return 1;
}

void AlarmTimer::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(m_threadLock);
        if (!m_thread.joinable()) return;
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a listener stopping its own clock: the loop sees the flag
    } else {
        thread.join();
    }
}

void AlarmTimer::SetNudgeHandler(std::function<void()> handler) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_nudgeHandler = std::move(handler);
}

void AlarmTimer::Nudge() {
    {
        std::lock_guard<std::mutex> hold(m_threadLock);
        if (m_stop) return;
        m_nudged = true;
    }
    m_wake.notify_all();
}

void AlarmTimer::RunNudge() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_nudgeHandler) m_nudgeHandler();
}

bool AlarmTimer::IsRunning() const {
    std::lock_guard<std::mutex> hold(m_threadLock);
    return m_thread.joinable();
}

void AlarmTimer::Tick(int n) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::vector<_IAlarmTimerEvents*> due;
    for (auto& [listener, entry] : m_listeners) {
        entry.remaining -= n;
        if (entry.remaining <= 0) {
            entry.remaining = entry.interval;
            due.push_back(listener);
        }
    }
    for (_IAlarmTimerEvents* listener : due) listener->OnTimerAlarm();
}

void AlarmTimer::Run() {
    using Clock = std::chrono::steady_clock;
    // Waits until the deadline; a nudge is served on the way without moving
    // it. False when a stop ends the thread.
    auto waitUntil = [this](Clock::time_point deadline) {
        for (;;) {
            std::unique_lock<std::mutex> hold(m_threadLock);
            m_wake.wait_until(hold, deadline, [this] { return m_stop || m_nudged; });
            if (m_stop) return false;
            if (!m_nudged) return true;
            m_nudged = false;
            hold.unlock();
            RunNudge();
        }
    };
    // The first tick comes a full period after the start; a stop during any
    // wait ends the thread at once.
    if (!waitUntil(Clock::now() + std::chrono::milliseconds(kPeriodMs))) return;
    for (;;) {
        auto started = Clock::now();
        Tick(1);
        // A tick that overran its second is followed at once, with no catch-up.
        auto next = std::max(started + std::chrono::milliseconds(kPeriodMs), Clock::now());
        if (!waitUntil(next)) return;
    }
}

}  // namespace tamvex
