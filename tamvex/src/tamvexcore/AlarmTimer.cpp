#include "tamvexcore/AlarmTimer.h"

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
    auto waitFor = [this](std::chrono::milliseconds span) {
        std::unique_lock<std::mutex> hold(m_threadLock);
        m_wake.wait_for(hold, span, [this] { return m_stop; });
        return !m_stop;
    };
    // The first tick comes a full period after the start; a stop during any
    // wait ends the thread at once.
    if (!waitFor(std::chrono::milliseconds(kPeriodMs))) return;
    for (;;) {
        auto started = Clock::now();
        Tick(1);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        // A tick that overran its second is followed at once, with no catch-up.
        auto rest = elapsed < std::chrono::milliseconds(kPeriodMs) ? std::chrono::milliseconds(kPeriodMs) - elapsed
                                                                   : std::chrono::milliseconds(0);
        if (!waitFor(rest)) return;
    }
}

}  // namespace tamvex
