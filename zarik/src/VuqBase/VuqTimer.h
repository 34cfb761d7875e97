// The timer service of the P2P library: periodic timers served by one thread
// per service object, started on the first SetTimer.
//
// Handlers run on that thread, one at a time, without any lock held; they may
// call SetTimer, KillTimer and ResetTimer of any timer. Release must not be
// called from a handler.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "OrbalCore/Threading.h"
#include "VuqBase/Vuq_Lock.h"
#include "plat/sync.h"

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
    bool IsKnown(VUQ_TIMER_HANDLE timer) const;

    std::vector<VuqTimerItem*> m_added;
    std::vector<VuqTimerItem*> m_killRequests;
    Vuq_CriticalSection m_lock;  // the two lists above and the items' interval and start tick
    plat::Handle m_thread;  // null until the first SetTimer
    OrbalCore::Threading::AutoResetEvent m_wake;
    bool m_stop = false;  // read and written under m_lock
    std::list<VuqTimerItem*> m_active;  // mirrored under m_lock for lookups
};
