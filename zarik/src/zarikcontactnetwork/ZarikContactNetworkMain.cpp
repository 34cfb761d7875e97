#include "zarikcontactnetwork/ZarikContactNetworkMain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikModule.h"
#include "zarikcontactnetwork/ContactProtocol.h"
#include "plat/host.h"
#include "plat/process.h"
#include "plat/random.h"

using namespace ContactProtocol;

namespace {

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using ReadLock = OrbalCore::Threading::ScopedReadLock;
using WriteLock = OrbalCore::Threading::ScopedWriteLock;

// Splits "host:port" with a dotted IPv4 host and a port of 1..65535.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    if (!Vuq::Util::IsIPv4Address(host->c_str())) return false;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// What to tell the owner once the locks are left.
struct OwnerEvent {
    enum Kind { kNone, kComplete, kFail, kKicked } kind = kNone;
    int code = 0;
    std::string message;
};

}  // namespace

ZarikContactNetworkMain::ZarikContactNetworkMain() {
    // Seeded apart: endpoints started together must not come back from an
    // outage in step. Without the system's source, the time, the process
    // and this object still differ between most of them.
    uint32_t seed[4] = {};
    if (!plat::RandomBytes(seed, sizeof seed)) {
        seed[0] = static_cast<uint32_t>(std::time(nullptr));
        seed[1] = static_cast<uint32_t>(plat::TickCount64());
        seed[2] = plat::CurrentProcessId();
        seed[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    }
    std::seed_seq sequence(std::begin(seed), std::end(seed));
    m_random.seed(sequence);
}

ZarikContactNetworkMain::~ZarikContactNetworkMain() { Uninit(); }

void ZarikContactNetworkMain::SelfDelete() {
    Uninit();
    delete this;
}

int ZarikContactNetworkMain::GetLastErrorCode() { return Zarik::GetErrorCode(); }

const char* ZarikContactNetworkMain::GetErrorMsg() { return Zarik::GetErrorMessage(); }

int ZarikContactNetworkMain::GetState() { return m_state.load(); }

uint32_t ZarikContactNetworkMain::GetReconnectCount() {
    Vuq_AutoLock lock(m_listLock);
    return m_uReconnectCount;
}

size_t ZarikContactNetworkMain::GetSessionCount() {
    Vuq_AutoLock lock(m_listLock);
    return m_listSession.size() + (m_pMainContactBrokerSession != nullptr ? 1 : 0);
}

void ZarikContactNetworkMain::SetReconnectCountForTest(uint32_t count) {
    Vuq_AutoLock lock(m_listLock);
    m_uReconnectCount = count;
}

void ZarikContactNetworkMain::ForgetReconnectsAfterSteadyBinding() {
    const uint64_t since = m_u64BoundSince;
    m_u64BoundSince = 0;
    if (since == 0 || plat::TickCount64() - since < m_u64SteadyBindingMs.load()) return;
    if (m_uReconnectCount != 0) {
        VUQ_LOG(VUQ_LOG_INFO, "binding held %llu ms: reconnect count %u starts over",
                static_cast<unsigned long long>(plat::TickCount64() - since), m_uReconnectCount);
    }
    m_uReconnectCount = 0;
}

void ZarikContactNetworkMain::SetIdentityForTest(const char* serviceId, const char* serviceCode) {
    m_strServiceId = serviceId;
    m_strServiceCode = serviceCode;
    m_state = kRunning;
}

const char* ZarikContactNetworkMain::GetMyContactAddress() {
    Vuq_AutoLock lock(m_addressLock);
    return m_szContactAddr;
}

void ZarikContactNetworkMain::SetContactAddress(const std::string& address) {
    Vuq_AutoLock lock(m_addressLock);
    std::snprintf(m_szContactAddr, sizeof(m_szContactAddr), "%s", address.c_str());
}

bool ZarikContactNetworkMain::GetCurrentCrestpeer(uint16_t* port, char* host, uint32_t size) {
    Vuq_AutoLock lock(m_listLock);
    if (port != nullptr) *port = m_usCrestpeerPort;
    if (host != nullptr && size > 0) std::snprintf(host, size, "%s", m_szCrestpeerHost);
    return true;
}

// ---------------------------------------------------------------------------
// Start and stop

bool ZarikContactNetworkMain::Init(const char* serviceId, const char* serviceCode,
                                   _IZarikAcceptedSessionDispatcher* dispatcher, IOrbalConnector* connector,
                                   const char* localListenAddr, bool useBroker, const char* publicListenAddr,
                                   IVuqTimer* timer) {
    VUQ_TRACE_API("ZarikContactNetworkMain::Init", this);
    if (m_state != kReady) {
        Zarik::SetError(ZARIK_CN_ERR_STATE, "m_state is not READY(%d)", m_state.load());
        return false;
    }
    if (m_pOrbalConnector != nullptr) {
        Zarik::SetError(ZARIK_CN_ERR_STATE,
                        "internal state is not ready. m_pOrbalConnector is not null.(m_pOrbalConnector=%p)",
                        (void*)m_pOrbalConnector);
        return false;
    }
    if (IsEmpty(localListenAddr)) {
        Zarik::SetError(ZARIK_CN_ERR_ARGUMENT, "szLocalListenAddr is must not NULL");
        return false;
    }
    if (ZarikConfigMgr::GetInstance()->GetCrestpeerCount() == 0) {
        Zarik::SetError(ZARIK_CN_ERR_ARGUMENT, "listCrestpeer does not contain any address");
        return false;
    }
    if (connector == nullptr || timer == nullptr) {
        Zarik::SetError(ZARIK_CN_ERR_ARGUMENT, "connector and timer service are needed");
        return false;
    }
    {
        Vuq_AutoLock lock(m_stateLock);
        m_state = kStarting;
        m_bStartRetryUsed = false;
        m_bStartReported = false;
    }
    m_strServiceId = serviceId != nullptr ? serviceId : "";
    m_strServiceCode = serviceCode != nullptr ? serviceCode : "";
    m_pDispatcher = dispatcher;
    m_pTimer = timer;
    m_hKeepAliveTimer = timer->SetTimer(kKeepAliveMs, this);
    if (m_hKeepAliveTimer != nullptr) ++m_nTimersAlive;
    m_pOrbalConnector = connector;
    m_strLocalListenAddr = localListenAddr;
    if (m_pDispatcher != nullptr) m_pDispatcher->RegisterReceiver(P2P_Bind, this);

    if (useBroker) {
        Vuq_AutoLock lock(m_listLock);
        return ConnectMainSession(true);
    }
    if (IsEmpty(publicListenAddr)) {
        Zarik::SetError(ZARIK_CN_ERR_ARGUMENT, "szPublicListenAddr is must not NULL");
        return false;
    }
    SetContactAddress(std::string(publicListenAddr) + " " + m_strServiceCode + " " + m_strServiceId);
    // Without a broker the network is ready at once; the owner decides the
    // endpoint's readiness.
    m_state = kRunning;
    return true;
}

bool ZarikContactNetworkMain::ConnectMainSession(bool fromList) {
    if (fromList) {
        char host[32] = {};
        uint16_t port = 0;
        if (!ZarikConfigMgr::GetInstance()->GetCurrentCrestpeerAddress(&port, host)) {
            Zarik::SetError(ZARIK_CN_ERR_ARGUMENT, "Cannot get Crestpeer Address");
            return false;
        }
        std::memcpy(m_szCrestpeerHost, host, sizeof(m_szCrestpeerHost));
        m_usCrestpeerPort = port;
    }
    auto* session = new PeerContactSession(this);
    m_pMainContactBrokerSession = session;
    if (!session->Connect(m_usCrestpeerPort, m_szCrestpeerHost)) {
        const int code = session->GetErrorCode();
        const std::string text = session->GetErrorText();
        m_pMainContactBrokerSession = nullptr;
        session->Release();
        Zarik::SetError(code, "%s", text.c_str());
        return false;
    }
    return true;
}

void ZarikContactNetworkMain::KillTimerAndWait(std::atomic<VUQ_TIMER_HANDLE>* handle) {
    VUQ_TIMER_HANDLE timer = handle->exchange(nullptr);
    if (timer != nullptr && m_pTimer != nullptr) m_pTimer->KillTimer(timer);
}

void ZarikContactNetworkMain::Uninit() {
    {
        Vuq_AutoLock lock(m_stateLock);
        if (m_state == kReady) return;
        m_state = kStopping;
    }
    // The timers first: after their end no tick or reconnect touches a session.
    {
        Vuq_AutoLock lock(m_listLock);
        KillTimerAndWait(&m_hKeepAliveTimer);
        KillTimerAndWait(&m_hReconnectTimer);
    }
    while (m_nTimersAlive.load() > 0) SleepMs(1);
    if (m_pDispatcher != nullptr) {
        m_pDispatcher->UnregisterReceiver(P2P_Bind, this);
        m_pDispatcher = nullptr;
    }
    {
        // A close may end its session at once, which edits the list.
        Vuq_AutoLock lock(m_listLock);
        const std::list<PeerContactSession*> sessions = m_listSession;
        for (PeerContactSession* session : sessions) session->Close();
        if (m_pMainContactBrokerSession != nullptr) m_pMainContactBrokerSession->Close();
    }
    for (;;) {
        {
            Vuq_AutoLock lock(m_listLock);
            if (m_listSession.empty() && m_pMainContactBrokerSession == nullptr && m_nSessionsAlive.load() == 0)
                break;
        }
        SleepMs(1);
    }
    m_pOrbalConnector = nullptr;
    m_pTimer = nullptr;
    {
        Vuq_AutoLock lock(m_stateLock);
        m_state = kReady;
    }
}

// ---------------------------------------------------------------------------
// The main session's results

void ZarikContactNetworkMain::OnInitComplete_MainContactBrokerSession(PeerContactSession* session) {
    bool complete = false;
    {
        Vuq_AutoLock lock(m_listLock);
        if (session != m_pMainContactBrokerSession) return;
        m_u64BoundSince = plat::TickCount64();
        Vuq_AutoLock stateLock(m_stateLock);
        if (m_state == kStarting || (m_state == kKicked && !m_bStartReported)) {
            m_state = kRunning;
            SetContactAddress(std::string(m_szCrestpeerHost) + ":" + std::to_string(m_usCrestpeerPort) + " " +
                              m_strServiceCode + " " + m_strServiceId);
            m_bMainContactBrokerSession_Reconnecting = false;
            m_bStartReported = true;
            complete = true;
        } else if (m_state == kRunning || m_state == kKicked) {
            // A reconnect finished; after a kick the endpoint is reachable
            // again under its id.
            VUQ_ASSERT(m_bMainContactBrokerSession_Reconnecting == true);
            m_bMainContactBrokerSession_Reconnecting = false;
            VUQ_LOG(VUQ_LOG_INFO, "MainContactBrokerSession reconnected (%u)%s", m_uReconnectCount,
                    m_state == kKicked ? " after a kick" : "");
            m_state = kRunning;
        } else {
            VUQ_LOG(VUQ_LOG_ERROR, "invalid state(%d)", m_state.load());
            session->Close();
        }
    }
    if (complete && m_pEvents != nullptr) m_pEvents->ZarikContactNetwork_OnInitComplete();
}

bool ZarikContactNetworkMain::OnSessionEnded(PeerContactSession* session) {
    bool held = false;
    OwnerEvent event;
    {
        Vuq_AutoLock lock(m_listLock);
        if (session == m_pMainContactBrokerSession) {
            held = true;
            m_pMainContactBrokerSession = nullptr;
            ForgetReconnectsAfterSteadyBinding();
            // The main session ended; its error mark decides.
            const int mark = session->GetErrorMark();
            if (mark == PeerContactSession::kMarkKicked) {
                Zarik::SetError(ZARIK_CN_ERR_KICKED, "recv kick");
                {
                    Vuq_AutoLock stateLock(m_stateLock);
                    if (m_state == kStarting || m_state == kRunning) {
                        m_state = kKicked;
                        event.kind = OwnerEvent::kKicked;
                    }
                }
                if (event.kind == OwnerEvent::kKicked) {
                    // The broker gave the id to another session (or was told
                    // to drop this one): bind again, never at once, so that
                    // two sessions naming one id do not take it in turns.
                    m_bMainContactBrokerSession_Reconnecting = true;
                    m_bOutageCounted = false;  // counted with its first try
                    m_u64OutageSince = plat::TickCount64();
                    ArmReconnectTimer();
                }
            } else {
                const int code = mark == PeerContactSession::kMarkConnectFail ? ZARIK_CN_ERR_MAIN_CONNECT_FAIL
                                 : mark == PeerContactSession::kMarkClosed    ? ZARIK_CN_ERR_MAIN_CLOSED
                                                                              : session->GetErrorCode();
                Zarik::SetError(code, "%s", session->GetErrorText());
                const int state = m_state.load();
                if (state == kStarting) {
                    VUQ_LOG(VUQ_LOG_ERROR,
                            "ZarikContactNetworkMain::OnFail_MainContactBrokerSession(), start failed, "
                            "Vuq::GetLastError()=%d, Vuq::GetLastErrorMsg()=%s",
                            Zarik::GetErrorCode(), Zarik::GetErrorMessage());
                    bool retrying = false;
                    if (!m_bStartRetryUsed) {
                        m_bStartRetryUsed = true;
                        const int failedCode = Zarik::GetErrorCode();
                        const std::string failedText = Zarik::GetErrorMessage();
                        ZarikConfigMgr::GetInstance()->RemoveCrestpeer(m_szCrestpeerHost, m_usCrestpeerPort);
                        retrying = ConnectMainSession(true);
                        if (!retrying) Zarik::SetError(failedCode, "%s", failedText.c_str());
                    }
                    if (!retrying) {
                        event.kind = OwnerEvent::kFail;
                        event.code = Zarik::GetErrorCode();
                        event.message = Zarik::GetErrorMessage();
                    }
                } else if (state == kRunning || state == kKicked) {
                    VUQ_LOG(VUQ_LOG_ERROR, "MainContactBrokerSession closed. Vuq::GetLastError()=%d, %s",
                            Zarik::GetErrorCode(), Zarik::GetErrorMessage());
                    if (m_bMainContactBrokerSession_Reconnecting) {
                        ArmReconnectTimer();
                    } else {
                        // One outage counts once, however many tries it takes.
                        ++m_uReconnectCount;
                        m_bOutageCounted = true;
                        m_u64OutageSince = plat::TickCount64();
                        m_bMainContactBrokerSession_Reconnecting = true;
                        if (!ConnectMainSession(false)) ArmReconnectTimer();
                    }
                }
            }
        } else {
            for (auto it = m_listSession.begin(); it != m_listSession.end(); ++it) {
                if (*it == session) {
                    m_listSession.erase(it);
                    held = true;
                    break;
                }
            }
            if (!held) VUQ_LOG(VUQ_LOG_ERROR, "false");
        }
    }
    if (m_pEvents != nullptr) {
        switch (event.kind) {
        case OwnerEvent::kKicked: m_pEvents->ZarikContactNetwork_OnKicked(); break;
        case OwnerEvent::kFail: m_pEvents->ZarikContactNetwork_OnInitFail(event.code, event.message.c_str()); break;
        default: break;
        }
    }
    return held;
}

uint32_t ZarikContactNetworkMain::ReconnectWaitMs(uint32_t outages, uint64_t outageMs, uint32_t random) {
    // Short waits bring an endpoint back soon after a short outage; from the
    // third outage without a steady binding, or once this one has lasted
    // kLongOutageMs, the broker is given longer. The jitter grows with the
    // wait (a third of it), so that the endpoints of a broker that comes
    // back return spread out rather than all at once.
    const uint32_t base = outages > 2 || outageMs >= kLongOutageMs ? 30000u : 3000u;
    return base + random % (base / 3);
}

uint32_t ZarikContactNetworkMain::NextJitterRandom() {
    std::lock_guard<std::mutex> hold(m_randomLock);
    return static_cast<uint32_t>(m_random());
}

void ZarikContactNetworkMain::ArmReconnectTimer() {
    if (m_hReconnectTimer.load() != nullptr || m_pTimer == nullptr) return;
    const uint32_t wait =
        ReconnectWaitMs(m_uReconnectCount, plat::TickCount64() - m_u64OutageSince, NextJitterRandom());
    m_uLastReconnectWaitMs = wait;
    VUQ_TIMER_HANDLE timer = m_pTimer->SetTimer(wait, this);
    if (timer != nullptr) {
        ++m_nTimersAlive;
        m_hReconnectTimer = timer;
    }
}

void ZarikContactNetworkMain::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    if (timer == m_hKeepAliveTimer.load()) {
        Vuq_AutoLock lock(m_listLock);
        if (m_pMainContactBrokerSession != nullptr) m_pMainContactBrokerSession->KeepAlive();
        const std::list<PeerContactSession*> sessions = m_listSession;
        for (PeerContactSession* session : sessions) {
            if (session->HasChannels()) {
                session->KeepAlive();
            } else {
                session->Close();
            }
        }
        return;
    }
    if (timer == m_hReconnectTimer.load()) {
        Vuq_AutoLock lock(m_listLock);
        m_hReconnectTimer = nullptr;
        m_pTimer->KillTimer(timer);
        if (m_state == kRunning || m_state == kKicked) {
            VUQ_ASSERT(m_pMainContactBrokerSession == NULL);
            VUQ_ASSERT(m_bMainContactBrokerSession_Reconnecting == true);
            if (m_pMainContactBrokerSession == nullptr) {
                if (!m_bOutageCounted) {
                    ++m_uReconnectCount;
                    m_bOutageCounted = true;
                }
                if (!ConnectMainSession(false)) ArmReconnectTimer();
            }
        }
        return;
    }
    Vuq_Assert("false", __FILE__, __LINE__);
    m_pTimer->KillTimer(timer);
}

void ZarikContactNetworkMain::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    VUQ_TIMER_HANDLE expected = timer;
    m_hKeepAliveTimer.compare_exchange_strong(expected, nullptr);
    expected = timer;
    m_hReconnectTimer.compare_exchange_strong(expected, nullptr);
    --m_nTimersAlive;
}

// ---------------------------------------------------------------------------
// Listeners and channels

bool ZarikContactNetworkMain::RegisterListener(_IZarikSignalingNetworkEvents* listener) {
    if (listener == nullptr) return false;
    WriteLock lock(m_listenerLock);
    m_listListener.push_back(listener);
    return true;
}

bool ZarikContactNetworkMain::UnregisterListener(_IZarikSignalingNetworkEvents* listener) {
    WriteLock lock(m_listenerLock);
    for (auto it = m_listListener.begin(); it != m_listListener.end(); ++it) {
        if (*it == listener) {
            m_listListener.erase(it);
            return true;
        }
    }
    return false;
}

bool ZarikContactNetworkMain::OfferNewChannel(IZarikSignalingChannel* channel, const uint8_t* data,
                                              uint32_t length) {
    ReadLock lock(m_listenerLock);
    for (_IZarikSignalingNetworkEvents* listener : m_listListener) {
        if (listener->OnNewChannel(this, channel, data, length)) return true;
    }
    return false;
}

IZarikSignalingChannel* ZarikContactNetworkMain::CreateChannel(const char* peer) {
    std::vector<std::string> tokens;
    if (peer != nullptr) {
        std::string current;
        for (const char* p = peer;; ++p) {
            if (*p == ' ' || *p == '\0') {
                tokens.push_back(current);
                current.clear();
                if (*p == '\0') break;
            } else {
                current += *p;
            }
        }
    }
    if (tokens.size() != 3 || tokens[0].empty() || tokens[2].empty() || tokens[1] != m_strServiceCode) {
        Zarik::SetError(ZARIK_CN_ERR_ADDRESS, "invalid contact address [%s]", peer != nullptr ? peer : "");
        return nullptr;
    }
    std::string address = tokens[0];
    if (std::strcmp(peer, GetMyContactAddress()) == 0) address = m_strLocalListenAddr;
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(address, &host, &port)) {
        Zarik::SetError(ZARIK_CN_ERR_ADDRESS, "invalid contact address [%s]", peer);
        return nullptr;
    }
    const int state = m_state.load();
    if (state != kStarting && state != kRunning) {
        Zarik::SetError(ZARIK_CN_ERR_STATE, "contact network is not running(%d)", state);
        return nullptr;
    }
    Vuq_AutoLock lock(m_listLock);
    PeerContactSession* carrier = nullptr;
    if (m_pMainContactBrokerSession != nullptr && !m_pMainContactBrokerSession->IsClosed() &&
        host == m_szCrestpeerHost && port == m_usCrestpeerPort) {
        carrier = m_pMainContactBrokerSession;
    }
    if (carrier == nullptr) {
        for (PeerContactSession* session : m_listSession) {
            if (!session->IsClosed() && !session->IsAccepted() && session->IsAddress(host, port)) {
                carrier = session;
                break;
            }
        }
    }
    if (carrier == nullptr) {
        auto* session = new PeerContactSession(this);
        m_listSession.push_back(session);
        if (!session->Connect(port, host.c_str())) {
            const int code = session->GetErrorCode();
            const std::string text = session->GetErrorText();
            m_listSession.remove(session);
            session->Release();
            Zarik::SetError(code, "%s", text.c_str());
            return nullptr;
        }
        carrier = session;
    }
    return carrier->CreateChannel(tokens[2].c_str());
}

// ---------------------------------------------------------------------------
// Bindings from peers

void ZarikContactNetworkMain::OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) {
    OnAcceptedBind(session, packet->GetCMMD(), packet->GetTrID(), packet->GetBody(), packet->GetBodyDataLen());
}

void ZarikContactNetworkMain::OnAcceptedBind(IVuqQuorSession* quor, uint16_t command, uint32_t trid,
                                             const uint8_t* body, uint32_t length) {
    const int state = m_state.load();
    if (state == kReady || state == kStopping) {
        quor->Close();
        return;
    }
    auto* session = new PeerContactSession(this);
    Vuq_AutoLock lock(m_listLock);
    session->AttachAccepted(quor);
    m_listSession.push_back(session);
    if (command != P2P_Bind) {
        session->CloseConnection();
        return;
    }
    wisp::VariantList values;
    wisp::VariantMap empty;
    wisp::VariantMap* map = nullptr;
    if (!ReadMapBody(body, length, values, empty, &map) || map == &empty) {
        VUQ_LOG(VUQ_LOG_ERROR, "hessian parse error!!, this=%p, pPacket->GetCMMD()=0x%04x(%s), body len=%d",
                (void*)this, command, GetP2PCommandName(command), static_cast<int>(length));
        session->CloseConnection();
        return;
    }
    wisp::Variant id;
    int type = 0;
    switch (FindTyped(*map, "GlobalPeerId", wisp::Variant::TYPE_STRING, &id, &type)) {
    case 1:
        VUQ_LOG(VUQ_LOG_ERROR, "cannot find 'GlobalPeerId'");
        session->CloseConnection();
        return;
    case 2:
        VUQ_LOG(VUQ_LOG_ERROR, "invalid type data");
        session->CloseConnection();
        return;
    default: break;
    }
    // "SvcType" and "QoS" say nothing this endpoint uses.
    const std::string peerId(id.GetString() != nullptr ? id.GetString() : "", id.GetDataSize());
    if (peerId.empty() || peerId.find('\0') != std::string::npos) {
        VUQ_LOG(VUQ_LOG_ERROR, "invalid type data");
        session->CloseConnection();
        return;
    }
    // With a key, a peer binds here only as it would to a broker that
    // checks it: by showing the key.
    wisp::Variant key;
    const std::string shown = FindTyped(*map, "AuthKey", wisp::Variant::TYPE_STRING, &key, &type) == 0 &&
                                      key.GetString() != nullptr
                                  ? std::string(key.GetString(), key.GetDataSize())
                                  : std::string();
    if (!ZarikModule::AuthKeyMatches(shown)) {
        VUQ_LOG(VUQ_LOG_ERROR, "binding of '%s' from %s:%u refused: its 'AuthKey' is not ours", peerId.c_str(),
                session->GetHost().c_str(), static_cast<unsigned>(session->GetPort()));
        session->RefuseBindForKey(trid);
        return;
    }
    session->AcceptBind(peerId.c_str(), trid);
}
