// The connector's share of the direct UDP kind: its items' list, their
// creation, cancel and removal, a peer's request and the shutdown.
#include <vector>

#include "VuqBase/Vuq_Log.h"
#include "plat/thread.h"
#include "zarikconnectorcore/UdpDirectItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

UdpDirectConnectItem* ZarikConnectorMain::CreateUdpDirectConnectItem(int serviceKey, int secure, const char* target,
                                                                     _IZarikUdpConnectResultHandler* handler,
                                                                     int qos) {
    const std::string ticket = MakeTicket();
    if (ticket.empty()) return nullptr;
    auto* item = new UdpDirectConnectItem(this);
    {
        Vuq_AutoLock lock(m_udpDirectConnectLock);
        m_listUdpDirectConnectItem.push_back(item);
    }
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
    {
        Vuq_AutoLock lock(m_udpDirectConnectLock);
        bool found = false;
        for (UdpDirectConnectItem* held : m_listUdpDirectConnectItem) found = found || held == item;
        if (!found) return false;
        item->AddRef();
    }
    const bool result = item->Cancel(type);
    item->Release();
    return result;
}

void ZarikConnectorMain::RemoveUdpDirectConnectItem(UdpDirectConnectItem* item) {
    bool removed = false;
    {
        Vuq_AutoLock lock(m_udpDirectConnectLock);
        for (auto it = m_listUdpDirectConnectItem.begin(); it != m_listUdpDirectConnectItem.end(); ++it) {
            if (*it == item) {
                m_listUdpDirectConnectItem.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) item->Release();
}

void ZarikConnectorMain::RemoveUdpDirectAcceptItem(UdpDirectAcceptItem* item) {
    bool removed = false;
    {
        Vuq_AutoLock lock(m_udpDirectAcceptLock);
        for (auto it = m_listUdpDirectAcceptItem.begin(); it != m_listUdpDirectAcceptItem.end(); ++it) {
            if (*it == item) {
                m_listUdpDirectAcceptItem.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) item->Release();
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
    {
        Vuq_AutoLock lock(m_udpDirectAcceptLock);
        m_listUdpDirectAcceptItem.push_back(item);
    }
    item->Start(channel, request);
    item->Release();
    return true;
}

void ZarikConnectorMain::StopUdpDirectItems() {
    std::vector<UdpDirectConnectItem*> connects;
    {
        Vuq_AutoLock lock(m_udpDirectConnectLock);
        VUQ_LOG(VUQ_LOG_INFO, "m_listUdpDirectConnectItem.size()=%d",
                static_cast<int>(m_listUdpDirectConnectItem.size()));
        for (UdpDirectConnectItem* item : m_listUdpDirectConnectItem) {
            item->AddRef();
            connects.push_back(item);
        }
    }
    for (UdpDirectConnectItem* item : connects) {
        item->Cancel(4);
        item->Release();
    }
    std::vector<UdpDirectAcceptItem*> accepts;
    {
        Vuq_AutoLock lock(m_udpDirectAcceptLock);
        VUQ_LOG(VUQ_LOG_INFO, "m_listUdpDirectAcceptItem.size()=%d",
                static_cast<int>(m_listUdpDirectAcceptItem.size()));
        for (UdpDirectAcceptItem* item : m_listUdpDirectAcceptItem) accepts.push_back(item);
        m_listUdpDirectAcceptItem.clear();
    }
    for (UdpDirectAcceptItem* item : accepts) {
        item->Stop();
        item->Release();
    }
}
