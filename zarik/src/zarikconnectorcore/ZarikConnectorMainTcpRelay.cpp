// The connector's part in relayed TCP sessions: the connect items it makes
// for its sessions, the accept items it starts for peers' requests, and
// their shutdown.
#include <cstring>
#include <vector>

#include "OrbalCore/Threading.h"
#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

TcpRelayConnectItem* ZarikConnectorMain::CreateTcpRelayConnectItem(int serviceKey, int secure, const char* target,
                                                                   const char* relayAddress,
                                                                   _IZarikTcpConnectResultHandler* handler,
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
    auto* item = new TcpRelayConnectItem(this);
    {
        Vuq_AutoLock lock(m_tcpRelayConnectLock);
        m_listTcpRelayConnectItem.push_back(item);
    }
    item->AddRef();  // held across the start
    if (!item->Start(target, relayAddress, handler, qos, ticket, serviceKey, secure)) {
        RemoveTcpRelayConnectItem(item);
        item->Release();
        return nullptr;
    }
    item->Release();
    return item;
}

bool ZarikConnectorMain::CancelTcpRelayConnectItem(TcpRelayConnectItem* item, int type) {
    {
        Vuq_AutoLock lock(m_tcpRelayConnectLock);
        bool found = false;
        for (TcpRelayConnectItem* held : m_listTcpRelayConnectItem) found = found || held == item;
        if (!found) return false;
        item->AddRef();
    }
    const bool result = item->Cancel(type);
    item->Release();
    return result;
}

void ZarikConnectorMain::RemoveTcpRelayConnectItem(TcpRelayConnectItem* item) {
    bool removed = false;
    {
        Vuq_AutoLock lock(m_tcpRelayConnectLock);
        for (auto it = m_listTcpRelayConnectItem.begin(); it != m_listTcpRelayConnectItem.end(); ++it) {
            if (*it == item) {
                m_listTcpRelayConnectItem.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) item->Release();
}

void ZarikConnectorMain::RemoveTcpRelayAcceptItem(TcpRelayAcceptItem* item) {
    bool removed = false;
    {
        Vuq_AutoLock lock(m_tcpRelayAcceptLock);
        for (auto it = m_listTcpRelayAcceptItem.begin(); it != m_listTcpRelayAcceptItem.end(); ++it) {
            if (*it == item) {
                m_listTcpRelayAcceptItem.erase(it);
                removed = true;
                break;
            }
        }
        if (!removed) Vuq_Assert("*it_item == pItem", __FILE__, __LINE__);
    }
    if (removed) item->Release();
}

bool ZarikConnectorMain::OnTcpRelayRequest(IZarikSignalingChannel* channel, const uint8_t* body, uint32_t length) {
    TcpRelayRequest request;
    switch (ScanTcpRelayRequest(body, length, &request)) {
    case ScanResult::kShort: return false;
    case ScanResult::kBadQos:
        SendFail(channel, ZARIK_REQC_TCP_RELAY_FAIL, kFailQos);
        return false;
    case ScanResult::kOk: break;
    }
    VUQ_LOG(VUQ_LOG_INFO, "recv ZARIK_REQC_TCP_RELAY[0x%04x], [relay=%s:%d]", ZARIK_REQC_TCP_RELAY,
            request.relayHost.c_str(), request.relayPort);
    if (m_tcpRelayAcceptStarter) return m_tcpRelayAcceptStarter(channel, request);
    return StartTcpRelayAccept(channel, request);
}

bool ZarikConnectorMain::StartTcpRelayAccept(IZarikSignalingChannel* channel, const TcpRelayRequest& request) {
    auto* item = new TcpRelayAcceptItem(this);
    item->AddRef();  // held across the start
    {
        Vuq_AutoLock lock(m_tcpRelayAcceptLock);
        m_listTcpRelayAcceptItem.push_back(item);
    }
    // Started after the list lock is left: the item's own events take the
    // item lock first and the list lock second.
    item->Start(channel, request);
    item->Release();
    return true;
}

void ZarikConnectorMain::StopTcpRelayItems() {
    std::vector<TcpRelayConnectItem*> connects;
    {
        Vuq_AutoLock lock(m_tcpRelayConnectLock);
        VUQ_LOG(VUQ_LOG_INFO, "m_listTcpRelayConnectItem.size()=%d", static_cast<int>(m_listTcpRelayConnectItem.size()));
        for (TcpRelayConnectItem* item : m_listTcpRelayConnectItem) {
            item->AddRef();
            connects.push_back(item);
        }
    }
    for (TcpRelayConnectItem* item : connects) {
        item->Cancel(4);
        item->Release();
    }
    for (int i = 0; i < 2000; ++i) {
        {
            Vuq_AutoLock lock(m_tcpRelayConnectLock);
            if (m_listTcpRelayConnectItem.empty()) break;
        }
        OrbalCore::Threading::Sleep(10);
    }
    {
        Vuq_AutoLock lock(m_tcpRelayConnectLock);
        if (!m_listTcpRelayConnectItem.empty())
            Vuq_Assert("false && (m_listTcpRelayConnectItem.size())", __FILE__, __LINE__);
    }
    std::vector<TcpRelayAcceptItem*> accepts;
    {
        Vuq_AutoLock lock(m_tcpRelayAcceptLock);
        VUQ_LOG(VUQ_LOG_INFO, "m_listTcpRelayAcceptItem.size()=%d", static_cast<int>(m_listTcpRelayAcceptItem.size()));
        for (TcpRelayAcceptItem* item : m_listTcpRelayAcceptItem) {
            item->AddRef();
            accepts.push_back(item);
        }
    }
    for (TcpRelayAcceptItem* item : accepts) {
        item->Stop();
        item->Release();
    }
    for (int i = 0; i < 2000; ++i) {
        {
            Vuq_AutoLock lock(m_tcpRelayAcceptLock);
            if (m_listTcpRelayAcceptItem.empty()) break;
        }
        OrbalCore::Threading::Sleep(10);
    }
    Vuq_AutoLock lock(m_tcpRelayAcceptLock);
    if (!m_listTcpRelayAcceptItem.empty())
        Vuq_Assert("false && (m_listTcpRelayAcceptItem.size())", __FILE__, __LINE__);
}
