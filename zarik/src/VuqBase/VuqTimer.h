// The timer service of the P2P library: periodic timers served by one thread
// per service object, started on the first SetTimer.
//
// Handlers run on that thread, one at a time, without any lock held; they may
// call SetTimer, KillTimer and ResetTimer of any timer. Release must not be
// called from a handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "VuqBase/Vuq_Lock.h"

struct VuqTimerItem;
typedef VuqTimerItem* VUQ_TIMER_HANDLE;

class _IVuqTimerHandler {
public:
    virtual void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) = 0;
    // Once per timer, after it was killed (or the service released); the
    // handle is invalid after this returns.
    virtual void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) = 0;

protected:
    virtual ~_IVuqTimerHandler() = default;
};

class IVuqTimer {
public:
    virtual int GetVersion() = 0;
    virtual VUQ_TIMER_HANDLE SetTimer(uint32_t intervalMs, _IVuqTimerHandler* handler) = 0;
    virtual void KillTimer(VUQ_TIMER_HANDLE timer) = 0;
    virtual bool ResetTimer(VUQ_TIMER_HANDLE timer, uint32_t intervalMs) = 0;
    // Stops the thread (every remaining timer gets OnKilled first) and destroys the service.
    virtual void Release() = 0;

protected:
    virtual ~IVuqTimer() = default;
};

// A timer handle: one block of the timer-item pool.
struct VuqTimerItem {
    uint32_t interval;  // ms
    _IVuqTimerHandler* handler;
    uint32_t startTick;  // tick count when the current period began
};

class VuqTimer final : public IVuqTimer {
public:
    // A timer is due this many ms before its nominal time.
    static constexpr uint32_t kEarlyMs = 5;

    VuqTimer();

    int GetVersion() override { return 1; }
    VUQ_TIMER_HANDLE SetTimer(uint32_t intervalMs, _IVuqTimerHandler* handler) override;
    // A repeated kill of one handle gives one OnKilled; unknown handles are ignored.
    void KillTimer(VUQ_TIMER_HANDLE timer) override;
    // The next timeout comes one new interval after the call; false for a
    // handle that is no longer armed.
    bool ResetTimer(VUQ_TIMER_HANDLE timer, uint32_t intervalMs) override;
    void Release() override;

private:
    ~VuqTimer() override;
    void Run();
    void Wake();
    // Waits for the wake-up event at most waitMs (kInfinite: no limit).
    void WaitForWake(uint32_t waitMs);
    bool IsKnown(VUQ_TIMER_HANDLE timer) const;

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    std::vector<VuqTimerItem*> m_added;
    std::vector<VuqTimerItem*> m_killRequests;
    Vuq_CriticalSection m_lock;  // the two lists above and the items' interval and start tick
    std::thread m_thread;
    // The wake-up event (auto-reset).
    std::mutex m_eventMutex;
    std::condition_variable m_eventSignal;
    bool m_eventSet = false;
    bool m_stop = false;  // read and written under m_lock
    std::list<VuqTimerItem*> m_active;  // mirrored under m_lock for lookups
};
