// The connector's part in relayed TCP sessions: the connect items it makes
// for its sessions, the accept items it starts for peers' requests, and
// their shutdown.
#include <cstring>

#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/ConnectorItem.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

bool ZarikConnectorMain::RelayItemMayStart(const char* relayAddress) {
    if (relayAddress == nullptr || std::strlen(relayAddress) == 0) {
        Vuq_Assert("strlen(szRelayAddrs) > 0", __FILE__, __LINE__);
        Zarik::SetError(87, "relay address is invalid. (:0)");
        return false;
    }
    Vuq_AutoLock lock(m_lock);
    if (!m_bStarted) {
        Zarik::SetError(82, "ZarikConnector is not started.");
        return false;
    }
    return true;
}

TcpRelayConnectItem* ZarikConnectorMain::CreateTcpRelayConnectItem(int serviceKey, int secure, const char* target,
                                                                   const char* relayAddress,
                                                                   _IZarikTcpConnectResultHandler* handler,
                                                                   int qos) {
    if (!RelayItemMayStart(relayAddress)) return nullptr;
    const std::string ticket = MakeTicket();
    if (ticket.empty()) return nullptr;
    auto* item = new TcpRelayConnectItem(this);
    ConnectorItems::Add(m_tcpRelayConnectLock, m_listTcpRelayConnectItem, item);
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
    return ConnectorItems::Cancel(m_tcpRelayConnectLock, m_listTcpRelayConnectItem, item, type);
}

void ZarikConnectorMain::RemoveTcpRelayConnectItem(TcpRelayConnectItem* item) {
    ConnectorItems::Remove(m_tcpRelayConnectLock, m_listTcpRelayConnectItem, item);
}

void ZarikConnectorMain::RemoveTcpRelayAcceptItem(TcpRelayAcceptItem* item) {
    if (!ConnectorItems::Remove(m_tcpRelayAcceptLock, m_listTcpRelayAcceptItem, item))
        Vuq_Assert("*it_item == pItem", __FILE__, __LINE__);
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
    ConnectorItems::Add(m_tcpRelayAcceptLock, m_listTcpRelayAcceptItem, item);
    // Started after the list lock is left: the item's own events take the
    // item lock first and the list lock second.
    item->Start(channel, request);
    item->Release();
    return true;
}

void ZarikConnectorMain::StopTcpRelayItems() {
    ConnectorItems::CancelStopAndWait(m_tcpRelayConnectLock, m_listTcpRelayConnectItem, "m_listTcpRelayConnectItem", m_tcpRelayAcceptLock,
                                      m_listTcpRelayAcceptItem, "m_listTcpRelayAcceptItem");
}
