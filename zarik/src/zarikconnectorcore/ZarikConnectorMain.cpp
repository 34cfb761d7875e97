#include "zarikconnectorcore/ZarikConnectorMain.h"

#include <cstdio>
#include <vector>

#include "VuqBase/Vuq_Log.h"
#include "plat/random.h"
#include "zarik/ZarikAliveChecker.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/ConnectorItem.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/UdpDirectItems.h"

using namespace ZarikSignaling;

ZarikConnectorMain::~ZarikConnectorMain() { Uninit(); }

bool ZarikConnectorMain::Init(const Settings& settings) {
    {
        Vuq_AutoLock lock(m_lock);
        m_settings = settings;
        if (!m_tcpDirectAcceptStarter) {
            m_tcpDirectAcceptStarter = [this](IZarikSignalingChannel* channel, const TcpDirectRequest& request) {
                return StartTcpDirectAccept(channel, request);
            };
        }
        if (!m_authMatcher) {
            m_authMatcher = [this](IVuqQuorSession* session, const DirectAuth::Open& open) {
                return MatchAuth(session, open);
            };
        }
        if (m_settings.aliveChecker != nullptr) m_settings.aliveChecker->AddRef();
        m_bStarted = true;
    }
    // Outside the connector lock, as in Uninit: the network and the
    // dispatcher call in under their own locks.
    if (settings.network != nullptr) settings.network->RegisterListener(this);
    if (settings.dispatcher != nullptr) settings.dispatcher->RegisterReceiver(ZARIK_AUTH_TCP_DIRECT_SESSION, this);
    return true;
}

void ZarikConnectorMain::Uninit() {
    _IZarikSignalingNetwork* network = nullptr;
    _IZarikAcceptedSessionDispatcher* dispatcher = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bStarted) return;
        m_bStarted = false;
        dispatcher = m_settings.dispatcher;
        network = m_settings.network;
    }
    // Outside the connector lock: a network offers new channels under its
    // listener lock and OnNewChannel takes the connector lock, so holding
    // ours here while waiting for theirs would deadlock; the dispatcher
    // likewise hands sessions over under its own lock.
    if (dispatcher != nullptr) dispatcher->UnregisterReceiver(ZARIK_AUTH_TCP_DIRECT_SESSION, this);
    if (network != nullptr) network->UnregisterListener(this);
    // The items: connects canceled, accepts ended; then wait for them to go.
    for (TcpDirectConnectItem* item :
         ConnectorItems::Snapshot(m_connectMapLock, m_mapTcpDirectConnectItem, "m_mapTcpDirectConnectItem")) {
        item->Cancel(4);
        item->Release();
    }
    for (TcpDirectAcceptItem* item : ConnectorItems::TakeAll(m_acceptMapLock, m_mapTcpDirectAcceptItem, nullptr)) {
        item->Stop();
        item->Release();
    }
    StopTcpRelayItems();
    StopUdpDirectItems();
    StopUdpRelayItems();
    // The sessions still held are closed; their close events release them.
    {
        Vuq_AutoLock lock(m_sessionsLock);
        for (IVuqQuorSession* session : m_listSession) session->Close();
    }
    for (int i = 0; i < 2000 && GetHeldSessionCount() > 0; ++i) OrbalCore::Threading::Sleep(10);
    if (GetHeldSessionCount() > 0) Vuq_Assert("false && (m_listSession.size())", __FILE__, __LINE__);
    for (int i = 0; i < 2000 && m_nItemsAlive.load() > 0; ++i) OrbalCore::Threading::Sleep(10);
    if (m_nItemsAlive.load() > 0) Vuq_Assert("false && (items alive)", __FILE__, __LINE__);
    if (m_settings.aliveChecker != nullptr) {
        m_settings.aliveChecker->Release();
        m_settings.aliveChecker = nullptr;
    }
}

int ZarikConnectorMain::GetLastErrorCode() { return Zarik::GetErrorCode(); }

const char* ZarikConnectorMain::GetErrorMsg() { return Zarik::GetErrorMessage(); }

void ZarikConnectorMain::SetMyListenAddress(const char* netCheckerUdpAddr, uint16_t netCheckerTcpPort,
                                            uint16_t netCheckerUdpPort) {
    Vuq_AutoLock lock(m_lock);
    m_strNetCheckerUdpAddr = netCheckerUdpAddr != nullptr ? netCheckerUdpAddr : "";
    m_usNetCheckerTcpPort = netCheckerTcpPort;
    m_usNetCheckerUdpPort = netCheckerUdpPort;
}

std::string ZarikConnectorMain::GetNetCheckerHost() {
    Vuq_AutoLock lock(m_lock);
    return m_strNetCheckerUdpAddr;
}

uint16_t ZarikConnectorMain::GetNetCheckerUdpPort() {
    Vuq_AutoLock lock(m_lock);
    return m_usNetCheckerUdpPort;
}

uint16_t ZarikConnectorMain::GetNetCheckerTcpPort() {
    Vuq_AutoLock lock(m_lock);
    return m_usNetCheckerTcpPort;
}

bool ZarikConnectorMain::GetTcpSymmetric() {
    Vuq_AutoLock lock(m_lock);
    return m_bTcpSymmetric;
}

void ZarikConnectorMain::SetTcpSymmetric(bool on) {
    Vuq_AutoLock lock(m_lock);
    m_bTcpSymmetric = on;
}

void ZarikConnectorMain::SetNetType(int type) {
    Vuq_AutoLock lock(m_lock);
    m_settings.netType = type;
}

int ZarikConnectorMain::GetNetType() {
    Vuq_AutoLock lock(m_lock);
    return m_settings.netType;
}

std::string ZarikConnectorMain::MakeTicket() {
    uint32_t numbers[2] = {0, 0};
    if (!plat::RandomBytes(numbers, sizeof(numbers))) {
        // A guessable ticket would let another peer take the connection:
        // the connect fails instead.
        VUQ_LOG(VUQ_LOG_ERROR, "no random bytes for a ticket");
        Zarik::SetError(31, "no random bytes for a connect ticket");
        return std::string();
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%d:%d:", static_cast<int>(numbers[0] & 0x7FFFFFFF),
                  static_cast<int>(numbers[1] & 0x7FFFFFFF));
    const char* own = m_settings.network != nullptr ? m_settings.network->GetMyServiceId() : "";
    return std::string(text) + (own != nullptr ? own : "");
}

void ZarikConnectorMain::SendFail(IZarikSignalingChannel* channel, uint16_t command, uint16_t code) {
    FrameWriter writer;
    writer.U16(code);
    const std::string frame = writer.Frame(command);
    channel->Send(frame.data(), static_cast<uint32_t>(frame.size()));
}

bool ZarikConnectorMain::OnNewChannel(_IZarikSignalingNetwork*, IZarikSignalingChannel* channel, const uint8_t* data,
                                      uint32_t length) {
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) return false;
    int listenType = 0;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bStarted) return false;
        listenType = m_settings.listenType;
    }
    switch (command) {
    case ZARIK_REQC_TCP_DIRECT: {
        if ((listenType & kAcceptTcp) == 0) {
            SendFail(channel, ZARIK_REQC_TCP_DIRECT_FAIL, kFailNoTcp);
            return false;
        }
        TcpDirectRequest request;
        switch (ScanTcpDirectRequest(body, bodyLength, &request)) {
        case ScanResult::kShort: return false;
        case ScanResult::kBadQos:
            SendFail(channel, ZARIK_REQC_TCP_DIRECT_FAIL, kFailQos);
            return false;
        case ScanResult::kOk: break;
        }
        VUQ_LOG(VUQ_LOG_INFO, "recv ZARIK_REQC_TCP_DIRECT[0x%04x], [ticket=%s]", command, request.ticket.c_str());
        return m_tcpDirectAcceptStarter && m_tcpDirectAcceptStarter(channel, request);
    }
    case ZARIK_REQC_TCP_RELAY:
        if ((listenType & kAcceptTcp) == 0) {
            SendFail(channel, ZARIK_REQC_TCP_RELAY_FAIL, kFailNoTcp);
            return false;
        }
        return OnTcpRelayRequest(channel, body, bodyLength);
    case ZARIK_REQC_UDP_DIRECT:
        if ((listenType & kAcceptUdp) == 0) {
            SendFail(channel, ZARIK_REQC_UDP_DIRECT_FAIL, kFailNoUdp);
            return false;
        }
        return StartUdpDirectAccept(channel, body, bodyLength);
    case ZARIK_REQC_UDP_RELAY:
        if ((listenType & kAcceptUdp) == 0) {
            SendFail(channel, ZARIK_REQC_UDP_RELAY_FAIL, kFailNoUdp);
            return false;
        }
        return StartUdpRelayAccept(channel, body, bodyLength);
    default: return false;
    }
}

size_t ZarikConnectorMain::GetHeldSessionCount() {
    Vuq_AutoLock lock(m_sessionsLock);
    return m_listSession.size();
}

void ZarikConnectorMain::Hold(IVuqQuorSession* session) {
    session->AddRef();
    session->SetEvents(this);
    Vuq_AutoLock lock(m_sessionsLock);
    m_listSession.push_back(session);
}

void ZarikConnectorMain::OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) {
    OnAuthPacket(session, packet->GetCMMD(), packet->GetBody(), packet->GetBodyDataLen());
}

void ZarikConnectorMain::OnAuthPacket(IVuqQuorSession* session, uint16_t command, const uint8_t* body,
                                      uint32_t length) {
    if (command != ZARIK_AUTH_TCP_DIRECT_SESSION) {
        Hold(session);
        session->Close();
        return;
    }
    const std::string key = DirectAuth::Key();
    // The key stands in the way when the opener proves none with ours (a
    // ticket alone is known to whoever saw or made the request), or proves
    // one and we have none (it would drop an answer without its proof).
    // Either is refused with its reason, and our own connect attempt of
    // that ticket, if any, fails saying so.
    const uint16_t keyRefusal = DirectAuth::KeyRefusal(key, body, length);
    DirectAuth::Open open;
    if (DirectAuth::ReadOpen(keyRefusal != 0 ? "" : key, body, length, &open)) {
        VUQ_LOG(VUQ_LOG_INFO, "recv ZARIK_AUTH_TCP_DIRECT_SESSION(0x%04x), isactive=%d, ticket=%s, pSession=0x%p",
                command, open.isActive, open.ticket.c_str(), (void*)session);
        if (keyRefusal != 0) {
            VUQ_LOG(VUQ_LOG_ERROR, "ZARIK_AUTH_TCP_DIRECT_SESSION refused for the key (%s), ticket=%s",
                    keyRefusal == DirectAuth::kResultKeyWanted ? "this endpoint has none" : "no proof of ours",
                    open.ticket.c_str());
            FailConnectForKey(open.ticket, DirectAuth::OpenCarriesProof(body, length));
        } else if (m_authMatcher && m_authMatcher(session, open)) {
            return;
        }
    }
    // No waiting item has this ticket, or the key stands in the way: refused.
    Hold(session);
    const std::string answer = DirectAuth::AnswerBody(key, keyRefusal != 0 ? keyRefusal : 1, open);
    session->Send(ZARIK_AUTH_TCP_DIRECT_SESSION_RES, answer.data(), static_cast<uint32_t>(answer.size()));
    session->Close();
}

void ZarikConnectorMain::FailConnectForKey(const std::string& ticket, bool peerHasKey) {
    TcpDirectConnectItem* item = nullptr;
    {
        Vuq_AutoLock lock(m_connectMapLock);
        auto found = m_mapTcpDirectConnectItem.find(ticket);
        if (found == m_mapTcpDirectConnectItem.end()) return;
        item = found->second;
        item->AddRef();
    }
    item->FailForKey(peerHasKey);
    item->Release();
}

void ZarikConnectorMain::VuqQuorSession_OnSent(IVuqQuorSession* session) {
    TcpDirectConnectItem* item = nullptr;
    {
        Vuq_AutoLock lock(m_sessionsLock);
        auto found = m_incoming.find(session);
        if (found == m_incoming.end()) return;
        item = found->second;
        m_incoming.erase(found);
        m_listSession.remove(session);
    }
    // The answer went out: the connection is the item's result.
    item->IncomingSent(session);
    item->Release();
    session->Release();  // the held reference
}

TcpDirectConnectItem* ZarikConnectorMain::CreateTcpDirectConnectItem(int serviceKey, int secure, const char* target,
                                                                     _IZarikTcpConnectResultHandler* handler,
                                                                     int qos) {
    const std::string ticket = MakeTicket();
    if (ticket.empty()) return nullptr;
    auto* item = new TcpDirectConnectItem(this);
    {
        Vuq_AutoLock lock(m_connectMapLock);
        m_mapTcpDirectConnectItem[ticket] = item;
    }
    item->AddRef();  // held across the start
    if (!item->Start(target, handler, ticket, qos, serviceKey, secure)) {
        RemoveConnectItem(item);
        item->Release();
        return nullptr;
    }
    item->Release();
    return item;
}

bool ZarikConnectorMain::CancelTcpDirectConnectItem(TcpDirectConnectItem* item, int type) {
    return ConnectorItems::Cancel(m_connectMapLock, m_mapTcpDirectConnectItem, item, type);
}

void ZarikConnectorMain::RemoveConnectItem(TcpDirectConnectItem* item) {
    ConnectorItems::Remove(m_connectMapLock, m_mapTcpDirectConnectItem, item);
}

void ZarikConnectorMain::RemoveAcceptItem(TcpDirectAcceptItem* item) {
    ConnectorItems::Remove(m_acceptMapLock, m_mapTcpDirectAcceptItem, item);
}

bool ZarikConnectorMain::StartTcpDirectAccept(IZarikSignalingChannel* channel, const TcpDirectRequest& request) {
    static std::atomic<uint32_t> rekeys{0};
    auto* item = new TcpDirectAcceptItem(this);
    item->AddRef();  // held across the start
    TcpDirectAcceptItem* older = nullptr;
    std::string moved;
    {
        Vuq_AutoLock lock(m_acceptMapLock);
        auto found = m_mapTcpDirectAcceptItem.find(request.ticket);
        if (found != m_mapTcpDirectAcceptItem.end()) {
            // An older item with the same ticket moves aside.
            older = found->second;
            older->AddRef();
            m_mapTcpDirectAcceptItem.erase(found);
            moved = request.ticket + ":" + std::to_string(rekeys++);
            m_mapTcpDirectAcceptItem[moved] = older;
        }
        m_mapTcpDirectAcceptItem[request.ticket] = item;
    }
    // Items are never called under the map lock (they take it under theirs).
    if (older != nullptr) {
        older->ChangeTicket(moved);
        older->Release();
    }
    item->Start(channel, request);
    item->Release();
    return true;
}

bool ZarikConnectorMain::MatchAuth(IVuqQuorSession* session, const DirectAuth::Open& open) {
    const std::string& ticket = open.ticket;
    const std::string accepted = DirectAuth::AnswerBody(DirectAuth::Key(), 0, open);
    if (open.isActive != 0) {
        TcpDirectAcceptItem* item = nullptr;
        {
            Vuq_AutoLock lock(m_acceptMapLock);
            auto found = m_mapTcpDirectAcceptItem.find(ticket);
            if (found == m_mapTcpDirectAcceptItem.end()) return false;
            item = found->second;
            item->AddRef();
        }
        // Outside the map lock: an item that just finished takes its own
        // lock first and the map lock second (to leave the map).
        const bool taken = item->OnAcceptedSessionAuthComplete(session, open.nonce);
        item->Release();
        if (!taken) return false;
        session->Send(ZARIK_AUTH_TCP_DIRECT_SESSION_RES, accepted.data(), static_cast<uint32_t>(accepted.size()));
        return true;
    }
    TcpDirectConnectItem* item = nullptr;
    {
        Vuq_AutoLock lock(m_connectMapLock);
        auto found = m_mapTcpDirectConnectItem.find(ticket);
        if (found == m_mapTcpDirectConnectItem.end()) return false;
        item = found->second;
        item->AddRef();
    }
    if (!item->TakeIncoming(session)) {
        item->Release();
        return false;
    }
    {
        Vuq_AutoLock lock(m_sessionsLock);
        m_incoming[session] = item;  // the item's reference moves here
    }
    Hold(session);
    session->Send(ZARIK_AUTH_TCP_DIRECT_SESSION_RES, accepted.data(), static_cast<uint32_t>(accepted.size()));
    return true;
}

void ZarikConnectorMain::VuqQuorSession_OnClose(IVuqQuorSession* session, int) {
    bool held = false;
    TcpDirectConnectItem* item = nullptr;
    {
        Vuq_AutoLock lock(m_sessionsLock);
        auto found = m_incoming.find(session);
        if (found != m_incoming.end()) {
            item = found->second;
            m_incoming.erase(found);
        }
        for (auto it = m_listSession.begin(); it != m_listSession.end(); ++it) {
            if (*it == session) {
                m_listSession.erase(it);
                held = true;
                break;
            }
        }
    }
    if (item != nullptr) {
        item->IncomingClosed(session);
        item->Release();
    }
    if (held) session->Release();
}
