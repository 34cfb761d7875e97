// The connector's share of the relayed UDP kind: its items' lists, their
// creation, cancel and removal, a peer's request and the shutdown.
#include <cstring>
#include <vector>

#include "OrbalCore/Threading.h"
#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/UdpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

namespace {

// Waits in 10 ms sleeps, about 20 s at most, until the list is empty.
template <class List>
void WaitEmpty(Vuq_CriticalSection& lock, const List& list, const char* assertion) {
    for (int i = 0; i < 2000; ++i) {
        {
            Vuq_AutoLock held(lock);
            if (list.empty()) return;
        }
        OrbalCore::Threading::Sleep(10);
    }
    Vuq_Assert(assertion, __FILE__, __LINE__);
}

}  // namespace

UdpRelayConnectItem* ZarikConnectorMain::CreateUdpRelayConnectItem(int serviceKey, int secure, const char* target,
                                                                   const char* relayAddress,
                                                                   _IZarikUdpConnectResultHandler* handler,
                                                                   int qos) {
    if (relayAddress == nullptr || std::strlen(relayAddress) == 0) {
        Vuq_Assert("strlen(szRelayAddrs) > 0", __FILE__, __LINE__);
        Zarik::SetError(87, "relay address is invalid. (:0)");
        return nullptr;
    }
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bStarted) {
            Zarik::SetError(82, "ZarikConnector is not started.");
            return nullptr;
        }
    }
    const std::string ticket = MakeTicket();
    if (ticket.empty()) return nullptr;
    auto* item = new UdpRelayConnectItem(this);
    {
        Vuq_AutoLock lock(m_udpRelayConnectLock);
        m_listUdpRelayConnectItem.push_back(item);
    }
    item->AddRef();  // held across the start
    if (!item->Start(target != nullptr ? target : "", relayAddress, handler, qos, ticket, serviceKey, secure)) {
        RemoveUdpRelayConnectItem(item);
        item->Release();
        return nullptr;
    }
    item->Release();
    return item;
}

bool ZarikConnectorMain::CancelUdpRelayConnectItem(UdpRelayConnectItem* item, int type) {
    {
        Vuq_AutoLock lock(m_udpRelayConnectLock);
        bool found = false;
        for (UdpRelayConnectItem* held : m_listUdpRelayConnectItem) found = found || held == item;
        if (!found) return false;
        item->AddRef();
    }
    const bool result = item->Cancel(type);
    item->Release();
    return result;
}

void ZarikConnectorMain::RemoveUdpRelayConnectItem(UdpRelayConnectItem* item) {
    bool removed = false;
    {
        Vuq_AutoLock lock(m_udpRelayConnectLock);
        for (auto it = m_listUdpRelayConnectItem.begin(); it != m_listUdpRelayConnectItem.end(); ++it) {
            if (*it == item) {
                m_listUdpRelayConnectItem.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) item->Release();
}

void ZarikConnectorMain::RemoveUdpRelayAcceptItem(UdpRelayAcceptItem* item) {
    bool removed = false;
    {
        Vuq_AutoLock lock(m_udpRelayAcceptLock);
        for (auto it = m_listUdpRelayAcceptItem.begin(); it != m_listUdpRelayAcceptItem.end(); ++it) {
            if (*it == item) {
                m_listUdpRelayAcceptItem.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) item->Release();
}

bool ZarikConnectorMain::StartUdpRelayAccept(IZarikSignalingChannel* channel, const uint8_t* body,
                                             uint32_t length) {
    UdpRelayRequest request;
    switch (ScanUdpRelayRequest(body, length, &request)) {
    case ScanResult::kShort: return false;
    case ScanResult::kBadQos:
        SendFail(channel, ZARIK_REQC_UDP_RELAY_FAIL, kFailQos);
        return false;
    case ScanResult::kOk: break;
    }
    VUQ_LOG(VUQ_LOG_INFO, "recv ZARIK_REQC_UDP_RELAY[0x%04x], [relay=%s:%d]", ZARIK_REQC_UDP_RELAY,
            request.relayHost.c_str(), request.relayPort);
    auto* item = new UdpRelayAcceptItem(this);
    item->AddRef();  // held across the start
    {
        Vuq_AutoLock lock(m_udpRelayAcceptLock);
        m_listUdpRelayAcceptItem.push_back(item);
    }
    // Started after the list lock is left: the item's own events take the
    // item lock first and the list lock second.
    item->Start(channel, request);
    item->Release();
    return true;
}

void ZarikConnectorMain::StopUdpRelayItems() {
    std::vector<UdpRelayConnectItem*> connects;
    {
        Vuq_AutoLock lock(m_udpRelayConnectLock);
        VUQ_LOG(VUQ_LOG_INFO, "m_listUdpRelayConnectItem.size()=%d", static_cast<int>(m_listUdpRelayConnectItem.size()));
        for (UdpRelayConnectItem* item : m_listUdpRelayConnectItem) {
            item->AddRef();
            connects.push_back(item);
        }
    }
    for (UdpRelayConnectItem* item : connects) {
        item->Cancel(4);
        item->Release();
    }
    WaitEmpty(m_udpRelayConnectLock, m_listUdpRelayConnectItem, "false && (m_listUdpRelayConnectItem.size())");
    std::vector<UdpRelayAcceptItem*> accepts;
    {
        Vuq_AutoLock lock(m_udpRelayAcceptLock);
        VUQ_LOG(VUQ_LOG_INFO, "m_listUdpRelayAcceptItem.size()=%d", static_cast<int>(m_listUdpRelayAcceptItem.size()));
        for (UdpRelayAcceptItem* item : m_listUdpRelayAcceptItem) {
            item->AddRef();
            accepts.push_back(item);
        }
    }
    for (UdpRelayAcceptItem* item : accepts) {
        item->Stop();
        item->Release();
    }
    WaitEmpty(m_udpRelayAcceptLock, m_listUdpRelayAcceptItem, "false && (m_listUdpRelayAcceptItem.size())");
}
