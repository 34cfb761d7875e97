// AlarmTimer: the engine's one clock. A thread wakes once a second and calls
// every registered listener whose interval (whole seconds) has run out; a
// listener's first call comes after its full interval. Between two ticks
// the thread also runs the nudge handler when asked (Nudge), so an event
// that should not wait for the next whole second is handled on the clock's
// own thread, under its lock.
//
// Listeners are called on the timer thread while the timer's lock is held,
// so a listener is never called after Remove returns, and a listener must
// not wait for a thread that calls Add or Remove. This lock comes first in
// the engine's lock order (timer, job map, a job's peers, sessions).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tamvex {

class _IAlarmTimerEvents {
public:
    virtual void OnTimerAlarm() = 0;  // slot 0

protected:
    ~_IAlarmTimerEvents() = default;
};

class AlarmTimer {
public:
    static constexpr int kPeriodMs = 1000;

    AlarmTimer() = default;
    AlarmTimer(const AlarmTimer&) = delete;
    AlarmTimer& operator=(const AlarmTimer&) = delete;
    // Stops the thread and forgets every listener.
    ~AlarmTimer();

    // A new listener gets interval = remaining = seconds; one already there
    // has both replaced, which restarts its countdown.
    void Add(_IAlarmTimerEvents* listener, int seconds);
    // No effect when the listener is not there.
    void Remove(_IAlarmTimerEvents* listener);
    // Starts the thread; 0, and nothing happens, when it runs already.
    int Start();
    // Ends the thread and waits for it; no effect when none runs.
    void Stop();
    bool IsRunning() const;

    // The handler the thread runs, under the timer's lock, soon after a
    // Nudge; set it before Start. The tick schedule is not shifted by it.
    void SetNudgeHandler(std::function<void()> handler);
    // Asks the thread to run the nudge handler; callable from any thread
    // holding any lock. Several nudges before the thread wakes make one
    // call; no effect when the thread is not running.
    void Nudge();

    // One tick of n seconds: counts every listener down by n and calls, in
    // listener order, each one whose countdown reached 0 (its countdown then
    // starts over). The thread calls Tick(1) once a second; tests call it to
    // drive the clock without waiting.
    void Tick(int n);

private:
    struct Entry {
        int interval;
        int remaining;
    };

    void Run();
    void RunNudge();

    // Re-entrant: a listener may add or remove listeners from its own call.
    mutable std::recursive_mutex m_lock;
    std::map<_IAlarmTimerEvents*, Entry> m_listeners;
    std::function<void()> m_nudgeHandler;  // under m_lock

    mutable std::mutex m_threadLock;  // guards the thread handle and the stop flag
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stop = true;
    bool m_nudged = false;  // under m_threadLock
};

}  // namespace tamvex
