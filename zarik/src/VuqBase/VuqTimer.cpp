#include "VuqBase/VuqTimer.h"

#include <algorithm>
#include <new>

#include "VuqBase/Vuq_BlockMemoryPool.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/thread.h"

namespace {

Vuq_BlockMemoryPool& TimerItemPool() {
    // Lives until the process ends, like the items' owners may.
    static auto* pool = new Vuq_BlockMemoryPool(sizeof(VuqTimerItem));
    return *pool;
}

}  // namespace

VuqTimer::VuqTimer() = default;

VuqTimer::~VuqTimer() = default;

VUQ_TIMER_HANDLE VuqTimer::SetTimer(uint32_t intervalMs, _IVuqTimerHandler* handler) {
    auto* item = new (TimerItemPool().Alloc()) VuqTimerItem{intervalMs, handler, plat::TickCount()};
    plat::Handle started;
    {
        Vuq_AutoLock lock(m_lock);
        m_added.push_back(item);
        if (!m_thread) {
            // Created held under the lock, let go once the lock is released.
            m_thread = plat::StartThread(
                [this] {
                    Run();
                    return 0u;
                },
                true);
            started = m_thread;
        } else {
            m_wake.Set();
        }
    }
    if (started) plat::ResumeThread(started);
    return item;
}

bool VuqTimer::IsKnown(VUQ_TIMER_HANDLE timer) const {
    return std::find(m_active.begin(), m_active.end(), timer) != m_active.end() ||
           std::find(m_added.begin(), m_added.end(), timer) != m_added.end();
}

void VuqTimer::KillTimer(VUQ_TIMER_HANDLE timer) {
    Vuq_AutoLock lock(m_lock);
    if (std::find(m_killRequests.begin(), m_killRequests.end(), timer) != m_killRequests.end()) {
        m_wake.Set();
    } else if (IsKnown(timer)) {
        m_killRequests.push_back(timer);
        m_wake.Set();
    }
}

bool VuqTimer::ResetTimer(VUQ_TIMER_HANDLE timer, uint32_t intervalMs) {
    Vuq_AutoLock lock(m_lock);
    if (!IsKnown(timer)) return false;
    timer->startTick = plat::TickCount();
    timer->interval = intervalMs;
    m_wake.Set();
    return true;
}

void VuqTimer::Release() {
    if (m_thread) {
        {
            Vuq_AutoLock lock(m_lock);
            m_stop = true;
        }
        m_wake.Set();
        plat::JoinThread(m_thread, OrbalCore::Threading::kInfinite);
        m_thread.Reset();
    }
    delete this;
}

void VuqTimer::Run() {
    std::vector<VuqTimerItem*> dead;
    for (;;) {
        bool stop;
        {
            Vuq_AutoLock lock(m_lock);
            m_active.insert(m_active.end(), m_added.begin(), m_added.end());
            m_added.clear();
            for (VuqTimerItem* killed : m_killRequests) {
                m_active.remove(killed);
                dead.push_back(killed);
            }
            m_killRequests.clear();
            stop = m_stop;
            if (stop && !m_active.empty()) {
                // Every timer left gets its OnKilled before the thread ends.
                dead.insert(dead.end(), m_active.begin(), m_active.end());
                m_active.clear();
            } else if (stop) {
                m_active.clear();
            }
        }
        for (VuqTimerItem* item : dead) {
            item->handler->VuqTimer_OnKilled(item);
            item->~VuqTimerItem();
            TimerItemPool().Free(item);
        }
        bool hadDead = !dead.empty();
        dead.clear();
        if (stop) {
            if (!hadDead) break;
            continue;  // handlers of the last pass may have armed or killed more
        }

        uint32_t wait = OrbalCore::Threading::kInfinite;
        std::vector<VuqTimerItem*> pass;
        {
            Vuq_AutoLock lock(m_lock);
            pass.assign(m_active.begin(), m_active.end());
        }
        for (VuqTimerItem* item : pass) {
            uint32_t now = plat::TickCount();
            uint32_t interval;
            bool due;
            {
                Vuq_AutoLock lock(m_lock);
                uint32_t elapsed = now - item->startTick;
                due = elapsed + kEarlyMs >= item->interval;
                if (due) item->startTick = now;
                interval = due ? 0 : item->interval - elapsed;
            }
            if (due) {
                item->handler->VuqTimer_OnTimeout(item);
                Vuq_AutoLock lock(m_lock);
                interval = item->interval;  // a handler may have changed it
            }
            wait = std::min(wait, interval);
        }
        m_wake.Wait(wait);
    }
    VUQ_ASSERT(dead.empty());
}
