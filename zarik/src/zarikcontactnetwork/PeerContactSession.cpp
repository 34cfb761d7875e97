#include "zarikcontactnetwork/PeerContactSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "OrbalCore/Threading.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "wisp/HessianMessage.h"
#include "plat/host.h"
#include "plat/thread.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikModule.h"
#include "zarikconnectorcore/DirectAuth.h"
#include "zarikcontactnetwork/ContactProtocol.h"
#include "zarikcontactnetwork/ZarikContactNetworkMain.h"

using namespace ContactProtocol;

namespace {

std::atomic<long> g_liveSessions{0};

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string TextOf(const wisp::Variant& value) {
    const char* text = value.GetString();
    return text != nullptr ? std::string(text, value.GetDataSize()) : std::string();
}

void LogParseError(const void* self, uint16_t command, uint32_t length, const uint8_t* body) {
    VUQ_LOG(VUQ_LOG_ERROR, "hessian parse error!!, this=%p, pPacket->GetCMMD()=0x%04x(%s), body len=%d", self,
            command, GetP2PCommandName(command), static_cast<int>(length));
    // The first bytes, as hex.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint32_t i = 0; i < length && i < 256; ++i) {
        hex += kDigits[body[i] >> 4];
        hex += kDigits[body[i] & 15];
    }
    VUQ_LOG(VUQ_LOG_ERROR, "%s", hex.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// ContactSessionSChannel

ContactSessionSChannel::ContactSessionSChannel(PeerContactSession* session, std::string key, std::string peerId)
    : m_strKey(std::move(key)), m_strPeerId(std::move(peerId)), m_pSession(session) {}

void ContactSessionSChannel::SetEvents(_IZarikSignalingChannelEvents* events) {
    Vuq_AutoLock lock(m_lock);
    m_pEvents = events;
}

bool ContactSessionSChannel::Send(const void* data, uint32_t length) {
    Vuq_AutoLock lock(m_lock);
    if (m_bClosed || m_pSession == nullptr) return false;
    m_pSession->SendRoute(kSubData, data, length % 65536, m_strPeerId.c_str(), m_strKey.c_str());
    return true;
}

void ContactSessionSChannel::Close() {
    PeerContactSession* session = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bClosed) return;
        m_bClosed = true;
        session = m_pSession;
        if (session == nullptr) return;
        session->SendRoute(kSubChannelClose, nullptr, 0, m_strPeerId.c_str(), m_strKey.c_str());
    }
    session->OnChannelClosing();
}

bool ContactSessionSChannel::IsClosed() {
    Vuq_AutoLock lock(m_lock);
    return m_bClosed;
}

// The host's handlers run outside the lock that Send and Close take: a host
// that sends on or closes its channel while holding its own lock, as the
// connect items do, would otherwise wait for a handler that waits for that
// host lock. The delivery lock still runs one handler at a time.
void ContactSessionSChannel::DeliverReceive(const uint8_t* data, uint32_t length) {
    Vuq_AutoLock delivering(m_deliverLock);
    _IZarikSignalingChannelEvents* events = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bClosed) return;
        events = m_pEvents;
    }
    if (events != nullptr) events->ZarikSignalingChannel_OnReceive(this, data, length);
}

void ContactSessionSChannel::DeliverClosed(int reason, const char* text) {
    Vuq_AutoLock delivering(m_deliverLock);
    _IZarikSignalingChannelEvents* events = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        m_bClosed = true;
        m_pSession = nullptr;
        events = m_pEvents;
    }
    if (events != nullptr) events->ZarikSignalingChannel_OnClosed(this, reason, text);
}

void ContactSessionSChannel::Detach() {
    Vuq_AutoLock lock(m_lock);
    m_pSession = nullptr;
}

// ---------------------------------------------------------------------------
// PeerContactSession

PeerContactSession::PeerContactSession(ZarikContactNetworkMain* owner) : m_pOwner(owner) {
    ++g_liveSessions;
    m_pOwner->SessionBorn();
    std::minstd_rand random(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) +
                            static_cast<uint32_t>(plat::CurrentThreadId()) +
                            static_cast<uint32_t>(plat::TickCount()));
    m_uChannelKey = static_cast<uint32_t>(random());
}

PeerContactSession::~PeerContactSession() {
    {
        Vuq_AutoLock lock(m_lock);
        VUQ_ASSERT(m_listChannel.empty());
        for (ContactSessionSChannel* channel : m_listChannel) delete channel;
        m_listChannel.clear();
    }
    {
        Vuq_AutoLock lock(m_pendingLock);
        m_listPending.clear();
    }
    if (m_pQuor != nullptr) {
        m_pQuor->SetEvents(nullptr);
        m_pQuor->Release();
    }
    m_pOwner->SessionGone();
    --g_liveSessions;
}

long PeerContactSession::GetLiveCount() { return g_liveSessions.load(); }

long PeerContactSession::AddRef() { return ++m_nRef; }

long PeerContactSession::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

void PeerContactSession::Touch() { m_lastActivity = NowSeconds(); }

bool PeerContactSession::IsClosed() { return m_bClosed; }
bool PeerContactSession::IsBound() { return m_bBound; }

bool PeerContactSession::HasChannels() { return GetChannelCount() > 0; }

size_t PeerContactSession::GetChannelCount() {
    Vuq_AutoLock lock(m_lock);
    return m_listChannel.size();
}

std::string PeerContactSession::GetHost() {
    Vuq_AutoLock lock(m_lock);
    return m_szHost;
}

uint16_t PeerContactSession::GetPort() {
    Vuq_AutoLock lock(m_lock);
    return m_usPort;
}

bool PeerContactSession::IsAddress(const std::string& host, uint16_t port) {
    Vuq_AutoLock lock(m_lock);
    return host == m_szHost && port == m_usPort;
}

void PeerContactSession::SetAddress(const char* host, uint16_t port) {
    Vuq_AutoLock lock(m_lock);
    std::snprintf(m_szHost, sizeof(m_szHost), "%s", host);
    m_usPort = port;
}

bool PeerContactSession::Connect(uint16_t port, const char* host) {
    if (m_pQuor != nullptr) return false;
    char target[sizeof(m_szHost)] = {};
    if (host != nullptr && std::strlen(host) < sizeof(target)) std::memcpy(target, host, std::strlen(host) + 1);
    SetAddress(target, port);
    VuqQuorSession* quor = VuqQuorSession::Create();
    if (quor == nullptr) {
        m_nErrorCode = -1;
        m_strErrorText = "cannot create the Quor session";
        return false;
    }
    quor->SetEvents(this);
    m_pQuor = quor;
    Touch();
    if (!quor->Connect(target, port, m_pOwner->GetConnector(), P2P_SERVER, 0, false, -1)) {
        m_nErrorCode = Zarik::GetErrorCode();
        char text[128];
        std::snprintf(text, sizeof(text), "cannot connect to %s:%u (%d)", target, port, m_nErrorCode);
        m_strErrorText = text;
        Zarik::SetError(m_nErrorCode, "%s", text);
        return false;
    }
    return true;
}

void PeerContactSession::Attach(IVuqQuorSession* quor, bool accepted) {
    quor->AddRef();
    m_pQuor = quor;
    m_bAccepted = accepted;
    quor->SetEvents(this);
    char host[32] = {};
    uint16_t port = 0;
    if (quor->GetRemoteAddress(&port, host, sizeof(host))) SetAddress(host, port);
    Touch();
}

namespace {

wisp::VariantMap BindAckMap(char result) {
    wisp::VariantMap map;
    wisp::Variant code;
    code.SetChar(result);
    map.Insert(wisp::Variant("ResultCode", 1), code);
    map.Insert(wisp::Variant("LocalPeerId", 1), wisp::Variant(0));
    return map;
}

}  // namespace

void PeerContactSession::AcceptBind(const char* peerId, uint32_t trid) {
    m_strPeerId = peerId != nullptr ? peerId : "";
    m_bBound = true;
    wisp::VariantMap map = BindAckMap(0);
    map.Insert(wisp::Variant("SvcStatus", 1), wisp::Variant("A", 1));
    map.Insert(wisp::Variant("SvcAddress", 1), wisp::Variant("", 1));
    const std::string body = wisp::MapMessageBody(map);
    if (m_pQuor != nullptr) m_pQuor->Send(P2P_BindAck, trid, body.data(), static_cast<uint32_t>(body.size()));
    Touch();
}

void PeerContactSession::RefuseBindForKey(uint32_t trid) {
    wisp::VariantMap map = BindAckMap(kBindRefusedForKey);
    const std::string body = wisp::MapMessageBody(map);
    if (m_pQuor != nullptr) m_pQuor->Send(P2P_BindAck, trid, body.data(), static_cast<uint32_t>(body.size()));
    CloseConnection();
}

void PeerContactSession::SendPacket(uint16_t command, uint32_t trid, const std::string& body, const char* field7) {
    if (m_pQuor == nullptr) return;
    m_pQuor->Send(command, trid, body.data(), static_cast<uint32_t>(body.size()), m_pOwner->GetServiceId(), field7);
}

void PeerContactSession::Close() {
    if (m_bClosed.exchange(true)) return;
    wisp::VariantMap map;
    map.Insert(wisp::Variant("LocalPeerId", 1), wisp::Variant(m_nLocalPeerId));
    SendPacket(P2P_Unbind, NextTrid(), wisp::MapMessageBody(map), "");
    if (m_pQuor != nullptr) m_pQuor->Close();
}

ContactSessionSChannel* PeerContactSession::CreateChannel(const char* peerId) {
    if (m_bClosed) Vuq_Assert("m_bClosed == false", __FILE__, __LINE__);
    Vuq_AutoLock lock(m_lock);
    char key[300];
    std::snprintf(key, sizeof(key), "%u:%s", m_uChannelKey++, m_pOwner->GetServiceId());
    auto* channel = new ContactSessionSChannel(this, key, peerId != nullptr ? peerId : "");
    m_listChannel.push_back(channel);
    return channel;
}

void PeerContactSession::FlushPending() {
    Vuq_AutoLock lock(m_pendingLock);
    while (!m_listPending.empty()) {
        const Pending& entry = m_listPending.front();
        SendPacket(entry.command, NextTrid(), entry.body, entry.destination.c_str());
        m_listPending.pop_front();
    }
}

void PeerContactSession::SendRoute(uint8_t sub, const void* data, uint32_t length, const char* destination,
                                   const char* key) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ChannelKey", 1), wisp::Variant(key, 1));
    wisp::Variant subValue;
    subValue.SetChar(static_cast<int8_t>(sub));
    map.Insert(wisp::Variant("SubCMMD", 1), subValue);
    if (sub == kSubData) {
        wisp::Variant bytes;
        bytes.SetBytes(data, length, 1);
        map.Insert(wisp::Variant("Data", 1), bytes);
    }
    const std::string body = wisp::MapMessageBody(map);
    if (m_pQuor == nullptr) {
        VUQ_LOG(VUQ_LOG_ERROR, "send : invalid state");
        VUQ_ASSERT(m_pQuor != NULL);
        return;
    }
    // Under the pending lock so that a Route never overtakes the pending
    // ones being flushed at bind time.
    Vuq_AutoLock lock(m_pendingLock);
    if (m_bBound) {
        FlushPending();
        SendPacket(P2P_Route, NextTrid(), body, destination);
        Touch();
    } else {
        m_listPending.push_back(Pending{destination != nullptr ? destination : "", P2P_Route, body});
    }
}

void PeerContactSession::KeepAlive() {
    if (!m_bBound || m_bClosed) return;
    if (NowSeconds() - m_lastActivity < kKeepAliveSeconds) return;
    Touch();
    if (m_pQuor != nullptr) m_pQuor->Send(P2P_Ping, NextTrid(), nullptr, 0);
}

void PeerContactSession::OnChannelClosing() {
    Vuq_AutoLock lock(m_lock);
    if (m_hTimer != nullptr || m_bEnded) return;
    IVuqTimer* timer = m_pOwner->GetTimer();
    if (timer == nullptr) return;
    AddRef();  // the armed timer's
    m_hTimer = timer->SetTimer(1, this);
    if (m_hTimer == nullptr) Release();
}

void PeerContactSession::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE handle) {
    std::list<ContactSessionSChannel*> closed;
    {
        Vuq_AutoLock lock(m_lock);
        if (handle != m_hTimer) {
            VUQ_ASSERT(false);
            m_pOwner->GetTimer()->KillTimer(handle);
            return;
        }
        VUQ_ASSERT(m_hTimerDead == NULL);
        m_hTimerDead = m_hTimer;
        m_hTimer = nullptr;
        m_pOwner->GetTimer()->KillTimer(handle);
        for (auto it = m_listChannel.begin(); it != m_listChannel.end();) {
            if ((*it)->IsClosed()) {
                closed.push_back(*it);
                it = m_listChannel.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ContactSessionSChannel* channel : closed) {
        channel->DeliverClosed(11, "closed by user request");
        delete channel;
    }
}

void PeerContactSession::VuqTimer_OnKilled(VUQ_TIMER_HANDLE handle) {
    {
        Vuq_AutoLock lock(m_lock);
        if (handle == m_hTimer) {
            m_hTimer = nullptr;
        } else if (handle == m_hTimerDead) {
            m_hTimerDead = nullptr;
        } else {
            return;
        }
    }
    Release();  // the armed timer's
}

// ---------------------------------------------------------------------------
// Receiving

void PeerContactSession::VuqQuorSession_OnConnected(IVuqQuorSession*, int error) {
    AddRef();
    if (error != 0) {
        End(true, error);
    } else {
        if (m_bBound) Vuq_Assert("m_bSessionInitComplete == false", __FILE__, __LINE__);
        Touch();
        char host[32] = {};
        uint16_t port = 0;
        // Channels to this peer may look for this session meanwhile.
        if (m_pQuor->GetRemoteAddress(&port, host, sizeof(host))) SetAddress(host, port);
        wisp::VariantMap map;
        map.Insert(wisp::Variant("GlobalPeerId", 1), wisp::Variant(m_pOwner->GetServiceId(), 1));
        map.Insert(wisp::Variant("PeerContactAddress", 1), wisp::Variant("quor://0.0.0.0:0/", 1));
        const std::string authKey = ZarikModule::GetAuthKey();
        map.Insert(wisp::Variant("AuthKey", 1), wisp::Variant(authKey.c_str(), 1));
        map.Insert(wisp::Variant("SvcType", 1), wisp::Variant("TcpContactBroker", 1));
        map.Insert(wisp::Variant("QoS", 1), wisp::Variant(0));
        SendPacket(P2P_Bind, NextTrid(), wisp::MapMessageBody(map), nullptr);
        Touch();
    }
    Release();
}

uint32_t PeerContactSession::VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) {
    Touch();
    return 0;
}

void PeerContactSession::VuqQuorSession_OnRecvPacket(IVuqQuorSession*, _IQuorPacket* packet) {
    AddRef();
    HandlePacket(packet->GetCMMD(), packet->GetTrID(), packet->GetField6Text(), packet->GetField7Text(),
                 packet->GetBody(), packet->GetBodyDataLen());
    Release();
}

void PeerContactSession::VuqQuorSession_OnClose(IVuqQuorSession*, int error) {
    AddRef();
    End(false, error);
    Release();
}

void PeerContactSession::Refuse() { Close(); }

void PeerContactSession::CloseConnection() {
    m_bClosed = true;
    if (m_pQuor != nullptr) m_pQuor->Close();
}

void PeerContactSession::HandlePacket(uint16_t command, uint32_t /*trid*/, const char* field6, const char* field7,
                                      const uint8_t* body, uint32_t length) {
    if (m_bEnded) return;
    if (field6 == nullptr) field6 = "";
    if (field7 == nullptr) field7 = "";
    // Every command's body must at least read as a message.
    {
        wisp::VariantList values;
        wisp::VariantMap empty;
        wisp::VariantMap* map = nullptr;
        if (!ReadMapBody(body, length, values, empty, &map)) {
            LogParseError(this, command, length, body);
            Close();
            return;
        }
    }
    if (!m_bBound) {
        if (command != P2P_BindAck) {
            VUQ_LOG(VUQ_LOG_ERROR, "recv unknown CMMD, this=%p, pPacket->GetCMMD()=0x%04x, body len=%d",
                    (void*)this, command, static_cast<int>(length));
            return;
        }
        if (!OnBindAck(body, length)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_P2P_BINDACK(), this=%p, body len=%d", (void*)this,
                    static_cast<int>(length));
            Close();
        }
        return;
    }
    switch (command) {
    case P2P_Ping:
        Touch();
        if (m_pQuor != nullptr) m_pQuor->Send(P2P_Pong, nullptr, 0);
        break;
    case P2P_Unbind:
        if (m_pQuor != nullptr) m_pQuor->Send(P2P_UnbindAck, NextTrid(), nullptr, 0);
        break;
    case P2P_Kick:
        m_nErrorMark = kMarkKicked;
        Close();
        break;
    case P2P_Noti:
    case P2P_Pong:
        break;
    case P2P_UnbindAck:
        if (m_pQuor != nullptr) m_pQuor->Close();
        break;
    case P2P_Route:
        if (std::strcmp(field7, m_pOwner->GetServiceId()) != 0) {
            Close();
            break;
        }
        // A peer that bound to this endpoint speaks only for itself.
        if (m_bAccepted && std::strcmp(field6, m_strPeerId.c_str()) != 0) {
            VUQ_LOG(VUQ_LOG_ERROR, "route from '%s' on the session bound by '%s' dropped", field6,
                    m_strPeerId.c_str());
            break;
        }
        if (!OnRoute(body, length, field6)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_P2P_ROUTE(), this=%p, body len=%d", (void*)this,
                    static_cast<int>(length));
            Close();
        }
        break;
    case P2P_RouteFail:
        if (!OnRouteFail(body, length, field6)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_P2P_ROUTEFAIL(), this=%p, body len=%d", (void*)this,
                    static_cast<int>(length));
            Close();
        }
        break;
    default:
        VUQ_LOG(VUQ_LOG_ERROR, "recv unknown CMMD, this=%p, pPacket->GetCMMD()=0x%04x, body len=%d", (void*)this,
                command, static_cast<int>(length));
        break;
    }
}

bool PeerContactSession::OnBindAck(const uint8_t* body, uint32_t length) {
    wisp::VariantList values;
    wisp::VariantMap empty;
    wisp::VariantMap* map = nullptr;
    if (!ReadMapBody(body, length, values, empty, &map)) return false;
    wisp::Variant value;
    int type = 0;
    switch (FindTyped(*map, "ResultCode", wisp::Variant::TYPE_CHAR, &value, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'ResultCode'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of ResultCode is not CHAR; type=(%d)", type); return false;
    default: break;
    }
    if (value.GetChar() == kBindRefusedForKey) m_bKeyRefused = true;
    if (value.GetChar() != 0) return false;
    switch (FindTyped(*map, "LocalPeerId", wisp::Variant::TYPE_INT, &value, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'LocalPeerId'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of LocalPeerId is not INT; type=(%d)", type); return false;
    default: break;
    }
    m_nLocalPeerId = value.GetInt();
    {
        Vuq_AutoLock lock(m_pendingLock);
        m_bBound = true;
    }
    m_pOwner->OnInitComplete_MainContactBrokerSession(this);
    Vuq_AutoLock lock(m_pendingLock);
    FlushPending();
    return true;
}

ContactSessionSChannel* PeerContactSession::TakeChannel(const std::string& key) {
    for (auto it = m_listChannel.begin(); it != m_listChannel.end(); ++it) {
        if ((*it)->GetKey() == key) {
            ContactSessionSChannel* channel = *it;
            m_listChannel.erase(it);
            return channel;
        }
    }
    return nullptr;
}

bool PeerContactSession::OnRoute(const uint8_t* body, uint32_t length, const char* sender) {
    wisp::VariantList values;
    wisp::VariantMap empty;
    wisp::VariantMap* map = nullptr;
    if (!ReadMapBody(body, length, values, empty, &map)) return false;
    wisp::Variant keyValue;
    wisp::Variant subValue;
    int type = 0;
    switch (FindTyped(*map, "ChannelKey", wisp::Variant::TYPE_STRING, &keyValue, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'ChannelKey'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of ChannelKey is not TYPE_STRING; type=(%d)", type); return false;
    default: break;
    }
    switch (FindTyped(*map, "SubCMMD", wisp::Variant::TYPE_CHAR, &subValue, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'SubCMMD'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of SubCMMD is not TYPE_CHAR; type=(%d)", type); return false;
    default: break;
    }
    const std::string key = TextOf(keyValue);
    const uint8_t sub = static_cast<uint8_t>(subValue.GetChar());
    if (sub == kSubChannelClose) {
        ContactSessionSChannel* channel = nullptr;
        {
            Vuq_AutoLock lock(m_lock);
            for (ContactSessionSChannel* candidate : m_listChannel) {
                if (candidate->GetKey() != key) continue;
                // Only the channel's peer may close it.
                if (!candidate->IsClosed() && std::strcmp(candidate->GetPeerId(), sender) == 0)
                    channel = TakeChannel(key);
                break;
            }
        }
        if (channel != nullptr) {
            channel->DeliverClosed(12, "recv ZARIK_PCN_CHANNEL_CLOSE");
            delete channel;
        }
        return true;
    }
    if (sub != kSubData) {
        VUQ_LOG(VUQ_LOG_ERROR, "invalid SubCMMD=0x%02x", sub);
        return false;
    }
    if (sender == nullptr || sender[0] == '\0') return false;
    wisp::Variant data;
    switch (FindTyped(*map, "Data", wisp::Variant::TYPE_BINARY, &data, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'Data'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of Data is not TYPE_BINARY; type=(%d)", type); return false;
    default: break;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.GetString());
    const uint32_t size = data.GetDataSize();
    ContactSessionSChannel* known = nullptr;
    bool found = false;
    {
        Vuq_AutoLock lock(m_lock);
        for (ContactSessionSChannel* candidate : m_listChannel) {
            if (candidate->GetKey() == key) {
                found = true;
                known = candidate;
                break;
            }
        }
        if (found) {
            // A channel carries its peer's messages only: a Route naming the
            // key from anyone else is dropped.
            if (std::strcmp(known->GetPeerId(), sender) != 0) {
                VUQ_LOG(VUQ_LOG_ERROR, "route for channel '%s' from '%s', not its peer '%s': dropped", key.c_str(),
                        sender, known->GetPeerId());
                return true;
            }
        }
    }
    if (found) {
        // The channel stays valid: only this session's worker or its timer
        // frees channels, and one delivery runs at a time.
        known->DeliverReceive(bytes, size);
        return true;
    }
    if (m_bClosed) return true;
    ContactSessionSChannel* channel = new ContactSessionSChannel(this, key, sender);
    {
        Vuq_AutoLock lock(m_lock);
        m_listChannel.push_back(channel);
    }
    if (!m_pOwner->OfferNewChannel(channel, bytes, size)) {
        {
            Vuq_AutoLock lock(m_lock);
            m_listChannel.remove(channel);
        }
        delete channel;
    }
    return true;
}

bool PeerContactSession::OnRouteFail(const uint8_t* body, uint32_t length, const char* sender) {
    wisp::VariantList values;
    wisp::VariantMap empty;
    wisp::VariantMap* map = nullptr;
    if (!ReadMapBody(body, length, values, empty, &map)) return false;
    wisp::Variant code;
    wisp::Variant data;
    int type = 0;
    switch (FindTyped(*map, "ResultCode", wisp::Variant::TYPE_CHAR, &code, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'ResultCode'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of ResultCode is not TYPE_CHAR; type=(%d)", type); return false;
    default: break;
    }
    switch (FindTyped(*map, "Data", wisp::Variant::TYPE_BINARY, &data, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'Data'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of Data is not TYPE_CHAR; type=(%d)", type); return false;
    default: break;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.GetString());
    const uint32_t size = data.GetDataSize();
    QuorReader reader;
    const int header = bytes != nullptr ? reader.Parse(bytes, size) : QuorReader::kMalformed;
    if (header <= 0 || static_cast<uint64_t>(header) + reader.GetPayloadSize() > size) {
        VUQ_LOG(VUQ_LOG_ERROR, "quorReader parse fail! n=%d", header);
        return false;
    }
    wisp::VariantList innerValues;
    wisp::VariantMap innerEmpty;
    wisp::VariantMap* inner = nullptr;
    if (!ReadMapBody(bytes + header, reader.GetPayloadSize(), innerValues, innerEmpty, &inner)) {
        LogParseError(this, reader.GetCmmd(), reader.GetPayloadSize(), bytes + header);
        return false;
    }
    wisp::Variant keyValue;
    switch (FindTyped(*inner, "ChannelKey", wisp::Variant::TYPE_STRING, &keyValue, &type)) {
    case 1: VUQ_LOG(VUQ_LOG_ERROR, "cannot found 'ChannelKey'"); return false;
    case 2: VUQ_LOG(VUQ_LOG_ERROR, "type of ChannelKey is not TYPE_STRING; type=(%d)", type); return false;
    default: break;
    }
    const std::string key = TextOf(keyValue);
    ContactSessionSChannel* channel = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        for (ContactSessionSChannel* candidate : m_listChannel) {
            if (candidate->GetKey() == key) {
                if (!candidate->IsClosed()) channel = TakeChannel(key);
                break;
            }
        }
    }
    if (channel != nullptr) {
        char text[400];
        std::snprintf(text, sizeof(text), "ROUTE FAIL, from=%s, code=%d", sender != nullptr ? sender : "",
                      static_cast<int>(code.GetChar()));
        channel->DeliverClosed(15, text);
        delete channel;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The end

void PeerContactSession::End(bool connectError, int code) {
    if (m_bEnded.exchange(true)) return;
    m_bClosed = true;
    char text[400];
    std::snprintf(text, sizeof(text), "%s (%d) %s",
                  connectError ? "Contact Session Connect Fail" : "Contact Session Closed", code,
                  ZarikConfigMgr::GetInstance()->IsCrestpeer(GetHost().c_str(), GetPort()) ? "CPR" : "Peer");
    if (m_nErrorMark != kMarkKicked) {
        m_nErrorMark = connectError ? kMarkConnectFail : kMarkClosed;
        m_strErrorText = text;
    }
    m_nErrorCode = code;
    std::list<ContactSessionSChannel*> channels;
    {
        Vuq_AutoLock lock(m_lock);
        channels.swap(m_listChannel);
        for (ContactSessionSChannel* channel : channels) channel->Detach();
    }
    const bool held = m_pOwner->OnSessionEnded(this);
    if (!held) VUQ_LOG(VUQ_LOG_INFO, "contact session %p ended after the network let it go", (void*)this);
    // A peer that refused our binding for the key: its channels end saying
    // so, with the code a direct connect that the key stands in the way of
    // fails with, rather than as a lost session that is worth trying again.
    const bool keyRefused = m_bKeyRefused.load();
    const std::string keyText = keyRefused ? DirectAuth::KeyFailText(true) : std::string();
    for (ContactSessionSChannel* channel : channels) {
        // A channel just handed out may not have its events yet; wait a
        // bounded while for its owner to set them.
        for (int i = 0; i < 2000 && !channel->HasEvents() && !channel->IsClosed(); ++i) SleepMs(1);
        if (keyRefused) {
            channel->DeliverClosed(DirectAuth::kKeyFailCode, keyText.c_str());
        } else {
            channel->DeliverClosed(connectError ? 13 : 14, text);
        }
        delete channel;
    }
    {
        Vuq_AutoLock lock(m_lock);
        if (m_hTimer != nullptr) m_pOwner->GetTimer()->KillTimer(m_hTimer);
    }
    Release();  // the life reference
}
