// What the four item families (direct and relayed, TCP and UDP) share: the
// connecting log, the reference-counted base of every connect and accept
// item, and the connector's bookkeeping of the items it holds.
//
// Lifetime: an item starts with one reference (its creator's); the
// connector's container holds one, and each open channel, connection and
// armed timer one more. The item is destroyed when the last one goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "OrbalCore/Threading.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "VuqBase/Vuq_Log.h"

class ZarikConnectorMain;

// The time-stamped text an item keeps and sends as one event line once its
// outcome is known.
class ConnectingLog {
public:
    explicit ConnectingLog(const char* title) : m_text(title) {}
    void Add(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Sends the text as an event line of the level (1, 2, 3) and empties it.
    void Flush(int level);
    std::string Text();

private:
    Vuq_CriticalSection m_lock{2000};
    std::string m_text;
};

class ConnectorItem : public _IVuqTimerHandler {
public:
    long AddRef() { return ++m_nRef; }
    long Release();
    // Whether the item's outcome is decided (read under the item lock).
    bool IsDead();
    // The connecting log as collected so far (tests).
    std::string GetLogText() { return m_log.Text(); }

protected:
    // One reference for the length of a handler: removal from the list may
    // drop the last other one while the item lock is held.
    class KeepAlive {
    public:
        explicit KeepAlive(ConnectorItem* item) : m_item(item) { m_item->AddRef(); }
        ~KeepAlive() { m_item->Release(); }
        KeepAlive(const KeepAlive&) = delete;
        KeepAlive& operator=(const KeepAlive&) = delete;

    private:
        ConnectorItem* m_item;
    };

    // Counted among the connector's live items until destroyed.
    ConnectorItem(ZarikConnectorMain* connector, const char* title);
    ~ConnectorItem() override;

    // Arms a timer on the connector's timer service with one item reference
    // for it (given back in VuqTimer_OnKilled); null when there is none.
    VUQ_TIMER_HANDLE ArmTimer(uint32_t ms);
    void KillTimer(VUQ_TIMER_HANDLE handle);
    void KillTimer(VUQ_TIMER_HANDLE* handle) { KillTimer(*handle); }

    ZarikConnectorMain* const m_pConnector;
    ConnectingLog m_log;
    std::atomic<long> m_nRef{1};
    Vuq_CriticalSection m_lock{2000};
    bool m_bDead = false;
};

// The connector's containers of items: a list of item pointers or a map
// whose values are item pointers, each holding one item reference, guarded
// by its own lock. No item is called with the container lock held.
namespace ConnectorItems {

// Bytes as hex pairs for the log, the first 512 at most.
std::string HexDump(const uint8_t* data, uint32_t length);

template <class Item>
Item* ItemOf(Item* item) {
    return item;
}
template <class Key, class Item>
Item* ItemOf(const std::pair<const Key, Item*>& entry) {
    return entry.second;
}

// Puts a new item in a list; the creator's reference passes to the list.
template <class Item>
void Add(Vuq_CriticalSection& lock, std::list<Item*>& items, Item* item) {
    Vuq_AutoLock held(lock);
    items.push_back(item);
}

// Cancels an item the container still holds; false when it holds it no
// more (the item is then not touched).
template <class Container, class Item>
bool Cancel(Vuq_CriticalSection& lock, const Container& items, Item* item, int type) {
    {
        Vuq_AutoLock held(lock);
        bool found = false;
        for (const auto& entry : items) found = found || ItemOf(entry) == item;
        if (!found) return false;
        item->AddRef();
    }
    const bool result = item->Cancel(type);
    item->Release();
    return result;
}

// Takes the item out of its container once and drops the container's
// reference; false when the container did not hold it.
template <class Container, class Item>
bool Remove(Vuq_CriticalSection& lock, Container& items, Item* item) {
    bool removed = false;
    {
        Vuq_AutoLock held(lock);
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (ItemOf(*it) == item) {
                items.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) item->Release();
    return removed;
}

// The items held now, each with a reference of the caller's; logs how many
// there are under `name`.
template <class Container>
auto Snapshot(Vuq_CriticalSection& lock, const Container& items, const char* name) {
    std::vector<decltype(ItemOf(*items.begin()))> taken;
    Vuq_AutoLock held(lock);
    VUQ_LOG(VUQ_LOG_INFO, "%s.size()=%d", name, static_cast<int>(items.size()));
    for (const auto& entry : items) {
        ItemOf(entry)->AddRef();
        taken.push_back(ItemOf(entry));
    }
    return taken;
}

// Empties the container; its items with the container's references,
// which pass to the caller. Logs how many there were under `name`.
template <class Container>
auto TakeAll(Vuq_CriticalSection& lock, Container& items, const char* name) {
    std::vector<decltype(ItemOf(*items.begin()))> taken;
    Vuq_AutoLock held(lock);
    if (name != nullptr) VUQ_LOG(VUQ_LOG_INFO, "%s.size()=%d", name, static_cast<int>(items.size()));
    for (const auto& entry : items) taken.push_back(ItemOf(entry));
    items.clear();
    return taken;
}

// Waits in 10 ms sleeps, about 20 s at most, until the container is empty;
// asserts `assertion` when it is not.
template <class Container>
void WaitEmpty(Vuq_CriticalSection& lock, const Container& items, const char* assertion) {
    for (int i = 0; i < 2000; ++i) {
        {
            Vuq_AutoLock held(lock);
            if (items.empty()) return;
        }
        OrbalCore::Threading::Sleep(10);
    }
    Vuq_Assert(assertion, __FILE__, __LINE__);
}

// The connector's shutdown of a family whose items leave their lists
// themselves: the connects canceled (type 4) and waited for, then the
// accepts stopped and waited for.
template <class Connects, class Accepts>
void CancelStopAndWait(Vuq_CriticalSection& connectLock, Connects& connects, const char* connectsName,
                       Vuq_CriticalSection& acceptLock, Accepts& accepts, const char* acceptsName) {
    for (auto* item : Snapshot(connectLock, connects, connectsName)) {
        item->Cancel(4);
        item->Release();
    }
    WaitEmpty(connectLock, connects, ("false && (" + std::string(connectsName) + ".size())").c_str());
    for (auto* item : Snapshot(acceptLock, accepts, acceptsName)) {
        item->Stop();
        item->Release();
    }
    WaitEmpty(acceptLock, accepts, ("false && (" + std::string(acceptsName) + ".size())").c_str());
}

}  // namespace ConnectorItems
