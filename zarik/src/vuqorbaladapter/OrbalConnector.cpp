#include "vuqorbaladapter/OrbalConnector.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "OrbalCore/Threading.h"
#include "OrbalHost.h"
#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/host.h"
#include "plat/socket.h"

struct OrbalConnectItem {
    OrbalConnector* m_pConnector = nullptr;
    std::thread m_hThread;
    std::string m_pszAddr;
    uint16_t m_port = 0;
    _IOrbalConnectResultHandler* m_pHandler = nullptr;
    bool m_bCanceled = false;
    int m_priority = 0;
    int m_nTimeout = OrbalConnector::kConnectTimeoutMs;
    OrbalWire::Interrupter::_THandle* m_hInterrupter = OrbalWire::Interrupter::CreateHandle();
    uint16_t m_localPort = 0;
    bool m_bReuse = false;

    ~OrbalConnectItem() {
        if (m_hThread.joinable()) {
            Vuq_Assert("m_hThread == NULL", __FILE__, __LINE__);
            m_hThread.detach();
        }
        if (m_hInterrupter != nullptr) {
            OrbalWire::Interrupter::Reset(m_hInterrupter);
            OrbalWire::Interrupter::DestroyHandle(m_hInterrupter);
        }
    }
};

namespace {

// Host resolution failed without a system code.
constexpr int kHostNotFound = 11001;

void OnLinkReceived(OrbalWire::Connector::_THandle*, OrbalWire::Link::_THandle* link, void*) {
    OrbalSession::OnLinkReceived(link);
}
void OnLinkSent(OrbalWire::Connector::_THandle*, OrbalWire::Link::_THandle* link, void*) {
    OrbalSession::OnLinkSent(link);
}
void OnLinkClosed(OrbalWire::Connector::_THandle*, OrbalWire::Link::_THandle* link, void*) {
    OrbalSession::OnLinkClosed(link);
}
void OnPlainConnected(OrbalWire::Connector::_THandle*, OrbalWire::Link::_THandle*, void*) {
    // Every request connects with its context; a plain connect never happens.
    VUQ_ASSERT(false);
}

template <class List>
bool EraseOne(List& list, OrbalConnectItem* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

OrbalConnector::~OrbalConnector() = default;

void OrbalConnector::Release() {
    Stop();
    if (m_hConnector != nullptr) OrbalWire::Connector::DestroyHandle(m_hConnector);
    delete this;
}

int OrbalConnector::QueueOf(int priority) {
    switch (priority) {
    case NORMAL_SERVER:
    case P2P_SERVER:
        return kServerQueue;
    case CONNECTABLE_PEER:
        return kConnectablePeerQueue;
    case UNKNOWN_PEER:
        return kUnknownPeerQueue;
    default:
        return -1;
    }
}

int OrbalConnector::GetConcurrentConnectLimit(int priority) const {
    const int queue = QueueOf(priority);
    return queue < 0 ? 0 : m_nConcurrentConnectLimit[queue];
}

void OrbalConnector::SetConcurrentConnectLimits(int server, int connectablePeer, int unknownPeer) {
    Vuq_AutoLock lock(m_lock);
    m_nConcurrentConnectLimit[kServerQueue] = server;
    m_nConcurrentConnectLimit[kConnectablePeerQueue] = connectablePeer;
    m_nConcurrentConnectLimit[kUnknownPeerQueue] = unknownPeer;
}

const char* OrbalConnector::GetItemHost(const OrbalConnectItem* item) { return item->m_pszAddr.c_str(); }
uint16_t OrbalConnector::GetItemPort(const OrbalConnectItem* item) { return item->m_port; }
bool OrbalConnector::IsItemCanceled(const OrbalConnectItem* item) {
    Vuq_AutoLock lock(item->m_pConnector->m_lock);
    return item->m_bCanceled;
}

int OrbalConnector::GetLastErrorCode() { return Vuq::GetLastError(); }

bool OrbalConnector::Start(OrbalCore::ThreadPool::_THandle* pool, int) {
    VUQ_ASSERT(m_hConnector == NULL);
    if (m_hConnector != nullptr) return false;
    VUQ_ASSERT(m_bActive == false);
    if (m_bActive) return false;
    m_hThreadPool = pool;
    m_hConnector = OrbalWire::Connector::CreateHandle(pool);
    if (m_hConnector == nullptr) return false;
    OrbalWire::Connector::SetOnConnected(m_hConnector, &OnPlainConnected, this);
    OrbalWire::Connector::SetOnConnectedEx(m_hConnector, &OrbalConnector::OnConnectedEx, this);
    OrbalWire::Connector::SetOnReceived(m_hConnector, &OnLinkReceived, this);
    OrbalWire::Connector::SetOnDisconnected(m_hConnector, &OnLinkClosed, this);
    OrbalWire::Connector::SetOnSent(m_hConnector, &OnLinkSent, this);
    // Current systems limit half-open connects, so requests are queued there
    // (a personal edition would allow 1 host per peer queue; ours count as not).
    Vuq_AutoLock lock(m_lock);
    if (!plat::IsLegacyOs()) {
        m_bLimitConcurrentConnect = true;
        m_nConcurrentConnectLimit[kUnknownPeerQueue] = 3;
        m_nConcurrentConnectLimit[kConnectablePeerQueue] = 3;
        m_nConcurrentConnectLimit[kServerQueue] = 2;
    }
    m_bActive = true;
    return true;
}

bool OrbalConnector::StartItemThread(OrbalConnectItem* item) {
    if (!m_bActive) {
        Vuq::SetLastError(-2);
        return false;
    }
    // The thread first takes the lock that the caller holds, so it finds
    // itself registered before it looks at anything.
    try {
        item->m_hThread = std::thread([this, item] { RunItem(item); });
    } catch (const std::system_error& error) {
        Vuq::SetLastError(error.code().value());
        return false;
    }
    m_listRunningItem.push_back(item);
    return true;
}

OrbalConnectItem* OrbalConnector::Connect(const char* host, uint16_t port, _IOrbalConnectResultHandler* handler,
                                          int priority, uint16_t localPort, bool reuse, int) {
    Vuq_AutoLock lock(m_lock);
    if (!m_bActive) {
        Vuq::SetLastError(-2);
        return nullptr;
    }
    const int queue = QueueOf(priority);
    if (m_bLimitConcurrentConnect && queue < 0) return nullptr;
    auto* item = new OrbalConnectItem;
    item->m_pConnector = this;
    item->m_pszAddr = host != nullptr ? host : "";
    item->m_port = port;
    item->m_pHandler = handler;
    item->m_priority = priority;
    item->m_localPort = localPort;
    item->m_bReuse = reuse;
    if (!m_bLimitConcurrentConnect) {
        if (!StartItemThread(item)) {
            delete item;
            return nullptr;
        }
        ++m_nLiveItems;
        return item;
    }
    HostMap& active = m_mapConnectItem[queue];
    auto found = active.find(item->m_pszAddr);
    if (found != active.end() || static_cast<int>(active.size()) < m_nConcurrentConnectLimit[queue]) {
        auto& list = active[item->m_pszAddr];
        list.push_back(item);
        if (!StartItemThread(item)) {
            list.pop_back();
            if (list.empty()) active.erase(item->m_pszAddr);
            delete item;
            return nullptr;
        }
    } else {
        m_mapWaitItem[queue][item->m_pszAddr].push_back(item);
    }
    ++m_nLiveItems;
    return item;
}

bool OrbalConnector::ConnectItem(OrbalConnectItem* item, int* resolverError) {
    char address[32] = {};
    const char* host = item->m_pszAddr.c_str();
    if (Vuq::Util::IsIPv4Address(host)) {
        std::strncpy(address, host, sizeof(address) - 1);
    } else {
        uint32_t resolved = 0;
        plat::SetLastError(0);
        if (plat::ResolveIPv4(host, &resolved)) {
            plat::FormatIPv4(resolved, address, sizeof(address));
        } else {
            const uint32_t code = plat::GetLastError();
            *resolverError = code != 0 ? static_cast<int>(code) : kHostNotFound;
        }
    }
    if (address[0] == '\0') return false;
    if (item->m_localPort != 0 || item->m_bReuse) {
        return OrbalWire::Connector::ConnectEx(m_hConnector, address, item->m_port, item->m_nTimeout,
                                               item->m_hInterrupter, "0.0.0.0", item->m_localPort, item->m_bReuse,
                                               item);
    }
    return OrbalWire::Connector::ConnectEx(m_hConnector, address, item->m_port, item->m_nTimeout,
                                           item->m_hInterrupter, item);
}

bool OrbalConnector::RemoveRunning(OrbalConnectItem* item) {
    if (EraseOne(m_listRunningItem, item)) return true;
    VUQ_ASSERT(false);
    return false;
}

void OrbalConnector::RunItem(OrbalConnectItem* item) {
    bool canceled;
    {
        Vuq_AutoLock lock(m_lock);
        canceled = item->m_bCanceled;
        if (canceled) {
            if (!RemoveRunning(item)) return;
            item->m_hThread.detach();
        }
    }
    if (canceled) {
        Complete(item, nullptr, 2);
        return;
    }
    int resolverError = 0;
    if (ConnectItem(item, &resolverError)) return;  // the connected event owns the item now
    const int wireError = static_cast<int>(OrbalHost::GetLastError());
    int code;
    {
        Vuq_AutoLock lock(m_lock);
        if (!RemoveRunning(item)) return;
        item->m_hThread.detach();
        code = item->m_bCanceled ? 2 : resolverError != 0 ? resolverError : wireError != 0 ? wireError : 1;
    }
    Complete(item, nullptr, code);
}

void OrbalConnector::OnConnectedEx(OrbalWire::Connector::_THandle*, OrbalWire::Link::_THandle* link, void* user,
                                   void* context) {
    auto* self = static_cast<OrbalConnector*>(user);
    auto* item = static_cast<OrbalConnectItem*>(context);
    bool canceled;
    {
        Vuq_AutoLock lock(self->m_lock);
        if (!self->RemoveRunning(item)) return;
        canceled = item->m_bCanceled;
    }
    if (item->m_hThread.joinable()) item->m_hThread.join();
    if (canceled) {
        // Closed without a session: the disconnected event ignores the link.
        OrbalWire::Link::Close(link);
        self->Complete(item, nullptr, 2);
        return;
    }
    auto* session = new OrbalSession(link);
    self->Complete(item, session, 0);
    session->PostFirstReceives();
}

void OrbalConnector::Complete(OrbalConnectItem* item, IOrbalSession* session, int code) {
    item->m_pHandler->OrbalConnector_OnConnectResult(this, item, session, code);
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bLimitConcurrentConnect) {
            const Queue queue = static_cast<Queue>(QueueOf(item->m_priority));
            HostMap& active = m_mapConnectItem[queue];
            auto it = active.find(item->m_pszAddr);
            VUQ_ASSERT(it != active.end());
            if (it != active.end()) {
                const size_t pre_size = it->second.size();
                EraseOne(it->second, item);
                VUQ_ASSERT(pre_size == it->second.size() + 1);
                if (it->second.empty()) {
                    active.erase(it);
                    Promote(queue);
                }
            }
        }
    }
    FreeItem(item);
    ReportCancelsIfRefused();
}

void OrbalConnector::Promote(Queue queue) {
    HostMap& waiting = m_mapWaitItem[queue];
    if (waiting.empty()) return;
    auto first = waiting.begin();
    const std::string host = first->first;
    auto& list = m_mapConnectItem[queue][host];
    list = std::move(first->second);
    waiting.erase(first);
    for (auto it = list.begin(); it != list.end();) {
        OrbalConnectItem* item = *it;
        if (StartItemThread(item)) {
            ++it;
        } else {
            it = list.erase(it);
            ToCancelPath(item);
        }
    }
    if (list.empty()) m_mapConnectItem[queue].erase(host);
}

namespace {
std::atomic<bool> g_refuseNextCancelTask{false};
}  // namespace

void OrbalConnector::RefuseNextCancelTaskForTest() { g_refuseNextCancelTask.store(true); }

void OrbalConnector::ToCancelPath(OrbalConnectItem* item) {
    if (item->m_hThread.joinable()) Vuq_Assert("pItem->m_hThread == NULL", __FILE__, __LINE__);
    item->m_bCanceled = true;
    m_listCancelItem.push_back(item);
    if (!m_bCancelThreadTaskActive) {
        m_bCancelThreadTaskActive = true;
        const bool queued = !g_refuseNextCancelTask.exchange(false) &&
                            OrbalCore::ThreadPool::QueueWorkItem(m_hThreadPool, &OrbalConnector::CancelTask, this);
        // Refused, the task stays marked as running (so that no other caller
        // queues one meanwhile), and the caller runs it once it has left the
        // lock: the handlers are never called under it.
        if (!queued) m_bCancelHere = true;
    }
}

void OrbalConnector::ReportCancelsIfRefused() {
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bCancelHere) return;
        m_bCancelHere = false;
    }
    CancelTask(this);
}

unsigned int OrbalConnector::CancelTask(void* argument) {
    auto* self = static_cast<OrbalConnector*>(argument);
    self->m_lock.Enter();
    while (!self->m_listCancelItem.empty()) {
        OrbalConnectItem* item = self->m_listCancelItem.front();
        self->m_lock.Leave();
        item->m_pHandler->OrbalConnector_OnConnectResult(self, item, nullptr, 2);
        self->m_lock.Enter();
        EraseOne(self->m_listCancelItem, item);
        --self->m_nLiveItems;
        delete item;
    }
    self->m_bCancelThreadTaskActive = false;
    self->m_lock.Leave();
    return 0;
}

void OrbalConnector::FreeItem(OrbalConnectItem* item) {
    Vuq_AutoLock lock(m_lock);
    --m_nLiveItems;
    delete item;
}

bool OrbalConnector::Cancel(OrbalConnectItem* item) {
    bool found = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bActive) return true;
        if (std::find(m_listRunningItem.begin(), m_listRunningItem.end(), item) != m_listRunningItem.end()) {
            item->m_bCanceled = true;
            return true;
        }
        for (int queue : {kUnknownPeerQueue, kConnectablePeerQueue, kServerQueue}) {
            HostMap& waiting = m_mapWaitItem[queue];
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (!EraseOne(it->second, item)) continue;
                if (it->second.empty()) waiting.erase(it);
                ToCancelPath(item);
                found = true;
                break;
            }
            if (found) break;
        }
    }
    ReportCancelsIfRefused();
    return found;
}

void OrbalConnector::Stop() {
    {
        Vuq_AutoLock lock(m_lock);
        m_bActive = false;
        for (int queue : {kUnknownPeerQueue, kConnectablePeerQueue, kServerQueue}) {
            for (auto& [host, list] : m_mapWaitItem[queue]) {
                for (OrbalConnectItem* item : list) {
                    OrbalWire::Interrupter::Set(item->m_hInterrupter);
                    ToCancelPath(item);
                }
            }
            m_mapWaitItem[queue].clear();
        }
        for (OrbalConnectItem* item : m_listRunningItem) {
            item->m_bCanceled = true;
            OrbalWire::Interrupter::Set(item->m_hInterrupter);
        }
    }
    for (;;) {
        ReportCancelsIfRefused();
        {
            Vuq_AutoLock lock(m_lock);
            if (m_listRunningItem.empty() && m_listCancelItem.empty() && !m_bCancelThreadTaskActive &&
                m_nLiveItems == 0) {
                break;
            }
        }
        OrbalCore::Threading::Sleep(10);
    }
    m_hThreadPool = nullptr;
}
