// The connector's share of the direct UDP kind: its items' list, their
// creation, cancel and removal, a peer's request and the shutdown.
#include "VuqBase/Vuq_Log.h"
#include "plat/thread.h"
#include "zarikconnectorcore/ConnectorItem.h"
#include "zarikconnectorcore/UdpDirectItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

UdpDirectConnectItem* ZarikConnectorMain::CreateUdpDirectConnectItem(int serviceKey, int secure, const char* target,
                                                                     _IZarikUdpConnectResultHandler* handler,
                                                                     int qos) {
    const std::string ticket = MakeTicket();
    if (ticket.empty()) return nullptr;
    auto* item = new UdpDirectConnectItem(this);
    ConnectorItems::Add(m_udpDirectConnectLock, m_listUdpDirectConnectItem, item);
    item->AddRef();  // held across the start
    if (!item->Start(target != nullptr ? target : "", handler, ticket, qos, serviceKey, secure)) {
        RemoveUdpDirectConnectItem(item);
        item->Release();
        return nullptr;
    }
    item->Release();
    return item;
}

bool ZarikConnectorMain::CancelUdpDirectConnectItem(UdpDirectConnectItem* item, int type) {
    return ConnectorItems::Cancel(m_udpDirectConnectLock, m_listUdpDirectConnectItem, item, type);
}

void ZarikConnectorMain::RemoveUdpDirectConnectItem(UdpDirectConnectItem* item) {
    ConnectorItems::Remove(m_udpDirectConnectLock, m_listUdpDirectConnectItem, item);
}

void ZarikConnectorMain::RemoveUdpDirectAcceptItem(UdpDirectAcceptItem* item) {
    ConnectorItems::Remove(m_udpDirectAcceptLock, m_listUdpDirectAcceptItem, item);
}

bool ZarikConnectorMain::StartUdpDirectAccept(IZarikSignalingChannel* channel, const uint8_t* body,
                                              uint32_t length) {
    UdpDirectRequest request;
    switch (ScanUdpDirectRequest(body, length, &request)) {
    case ScanResult::kShort: return false;
    case ScanResult::kBadQos:
        SendFail(channel, ZARIK_REQC_UDP_DIRECT_FAIL, kFailQos);
        return false;
    case ScanResult::kOk: break;
    }
    VUQ_LOG(VUQ_LOG_INFO, "recv ZARIK_REQC_UDP_DIRECT[0x%04x], [ticket=%s]", ZARIK_REQC_UDP_DIRECT,
            request.ticket.c_str());
    auto* item = new UdpDirectAcceptItem(this);
    item->AddRef();  // held across the start
    ConnectorItems::Add(m_udpDirectAcceptLock, m_listUdpDirectAcceptItem, item);
    item->Start(channel, request);
    item->Release();
    return true;
}

void ZarikConnectorMain::StopUdpDirectItems() {
    for (UdpDirectConnectItem* item :
         ConnectorItems::Snapshot(m_udpDirectConnectLock, m_listUdpDirectConnectItem, "m_listUdpDirectConnectItem")) {
        item->Cancel(4);
        item->Release();
    }
    for (UdpDirectAcceptItem* item :
         ConnectorItems::TakeAll(m_udpDirectAcceptLock, m_listUdpDirectAcceptItem, "m_listUdpDirectAcceptItem")) {
        item->Stop();
        item->Release();
    }
}
