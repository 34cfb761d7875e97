// The connector's share of the relayed UDP kind: its items' lists, their
// creation, cancel and removal, a peer's request and the shutdown.
#include "VuqBase/Vuq_Log.h"
#include "zarikconnectorcore/ConnectorItem.h"
#include "zarikconnectorcore/UdpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

UdpRelayConnectItem* ZarikConnectorMain::CreateUdpRelayConnectItem(int serviceKey, int secure, const char* target,
                                                                   const char* relayAddress,
                                                                   _IZarikUdpConnectResultHandler* handler,
                                                                   int qos) {
    if (!RelayItemMayStart(relayAddress)) return nullptr;
    const std::string ticket = MakeTicket();
    if (ticket.empty()) return nullptr;
    auto* item = new UdpRelayConnectItem(this);
    ConnectorItems::Add(m_udpRelayConnectLock, m_listUdpRelayConnectItem, item);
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
    return ConnectorItems::Cancel(m_udpRelayConnectLock, m_listUdpRelayConnectItem, item, type);
}

void ZarikConnectorMain::RemoveUdpRelayConnectItem(UdpRelayConnectItem* item) {
    ConnectorItems::Remove(m_udpRelayConnectLock, m_listUdpRelayConnectItem, item);
}

void ZarikConnectorMain::RemoveUdpRelayAcceptItem(UdpRelayAcceptItem* item) {
    ConnectorItems::Remove(m_udpRelayAcceptLock, m_listUdpRelayAcceptItem, item);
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
    ConnectorItems::Add(m_udpRelayAcceptLock, m_listUdpRelayAcceptItem, item);
    // Started after the list lock is left: the item's own events take the
    // item lock first and the list lock second.
    item->Start(channel, request);
    item->Release();
    return true;
}

void ZarikConnectorMain::StopUdpRelayItems() {
    ConnectorItems::CancelStopAndWait(m_udpRelayConnectLock, m_listUdpRelayConnectItem, "m_listUdpRelayConnectItem", m_udpRelayAcceptLock,
                                      m_listUdpRelayAcceptItem, "m_listUdpRelayAcceptItem");
}
