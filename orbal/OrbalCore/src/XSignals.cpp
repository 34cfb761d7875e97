#include "OrbalCore/XSignals.h"

#include <memory>
#include <new>
#include <unordered_map>

#include "OrbalCore/XSync.h"
#include "XObjectPool.h"
#include "XSingleton.h"
#include "plat/sync.h"

namespace {

using OrbalCore::XImpl::XObjectPool;
using OrbalCore::XImpl::XReusableObjectPool;

struct ReqItem {
    uint32_t id = 0;
    std::unique_ptr<XEventA> event;  // from the event pool
    void* value = nullptr;           // 0 until set
};

bool MakeRequestEvent(XEventA& event) { return event.Create(0, 0, nullptr, nullptr) != 0; }

// The process-wide pools: made on first use, destroyed at exit. Lock order: a
// signals object's lock first, then one pool's lock; the pools' locks never
// together.
struct SignalPools {
    XReusableObjectPool<XEventA> events{&MakeRequestEvent};
    XObjectPool<ReqItem> items;
};
using PoolsSingleton = OrbalCore::XImpl::XSingleton<SignalPools>;

// Null once the exit-time clean-up destroyed the pools (or when they cannot
// be made).
SignalPools* Pools() {
    if (SignalPools* pools = PoolsSingleton::Existing()) return pools;
    try {
        return &PoolsSingleton::Instance();
    } catch (...) {
        return nullptr;
    }
}

ReqItem* TakeItem() {
    SignalPools* pools = Pools();
    return pools != nullptr ? pools->items.Take() : nullptr;
}

std::unique_ptr<XEventA> TakeEvent() {
    SignalPools* pools = Pools();
    if (pools == nullptr) return nullptr;
    return pools->events.Take([](XEventA& event) { event.Reset(); });
}

// Gives the item and its event back to the pools; after the pools went, both
// are simply freed.
void GiveBack(ReqItem* item) {
    if (SignalPools* pools = PoolsSingleton::Existing()) {
        pools->events.Give(std::move(item->event));
        pools->items.Give(item);
        return;
    }
    delete item;
}

class XSignals {
public:
    virtual ~XSignals() { Clear(); }

    int Add(uint32_t id) {
        if (id == 0) return 0;
        XLock guard(lock_);
        if (items_.count(id) != 0) return 0;
        ReqItem* item = TakeItem();
        if (item == nullptr) return 0;
        item->event = TakeEvent();
        if (!item->event) {
            GiveBack(item);
            return 0;
        }
        item->id = id;
        try {
            items_.emplace(id, item);
        } catch (const std::bad_alloc&) {
            GiveBack(item);
            return 0;
        }
        return 1;
    }

    void Remove(uint32_t id) {
        XLock guard(lock_);
        const auto found = items_.find(id);
        if (found == items_.end()) return;
        GiveBack(found->second);
        items_.erase(found);
    }

    int Set(uint32_t id, void* value) {
        XLock guard(lock_);
        const auto found = items_.find(id);
        if (found == items_.end()) return 0;
        found->second->value = value;
        found->second->event->Set();
        return 1;
    }

    uint32_t Wait(uint32_t id, void** value, uint32_t milliseconds) {
        plat::Handle event;
        {
            XLock guard(lock_);
            const auto found = items_.find(id);
            if (found == items_.end() || !found->second->event) return XWAIT_FAILED;
            // Our own reference: the wait stays on a live event whatever
            // happens to the id meanwhile.
            event = plat::Handle::Borrow(found->second->event->GetHandle());
        }
        const uint32_t result = plat::WaitOne(event, milliseconds);
        if ((result == XWAIT_OBJECT_0 || result == XWAIT_ABANDONED_0) && value != nullptr) {
            XLock guard(lock_);
            const auto found = items_.find(id);
            if (found != items_.end()) *value = found->second->value;
        }
        return result;
    }

    void Clear() {
        XLock guard(lock_);
        for (auto& entry : items_) GiveBack(entry.second);
        items_.clear();
    }

private:
    std::unordered_map<uint32_t, ReqItem*> items_;
    XCriticalSection lock_{4000};
};

XSignals* AsSignals(void* signals) { return static_cast<XSignals*>(signals); }

}  // namespace

void* XCreateSignals() { return new (std::nothrow) XSignals(); }

int XDestroySignals(void* signals) {
    if (signals == nullptr) return 0;
    delete AsSignals(signals);
    return 1;
}

int XAddSignal(void* signals, uint32_t id) { return signals == nullptr ? 0 : AsSignals(signals)->Add(id); }

int XRemoveSignal(void* signals, uint32_t id) {
    if (signals == nullptr) return 0;
    AsSignals(signals)->Remove(id);
    return 1;
}

int XSetSignal(void* signals, uint32_t id, void* value) {
    return signals == nullptr ? 0 : AsSignals(signals)->Set(id, value);
}

uint32_t XWaitSignal(void* signals, uint32_t id, void** value, uint32_t milliseconds) {
    if (signals == nullptr) return XWAIT_FAILED;
    return AsSignals(signals)->Wait(id, value, milliseconds);
}
