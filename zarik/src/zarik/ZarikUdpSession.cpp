#include "zarik/ZarikUdpSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "OrbalCore/Threading.h"
#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/thread.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSheaf.h"
#include "zarikconnectorcore/UdpDirectItems.h"
#include "zarikconnectorcore/UdpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

ZarikUdpSession::ZarikUdpSession(ZarikMain* nexus, ZarikConnectorMain* connector, IVuqTimer* timer)
    : m_pNexus(nexus), m_pConnectorOverride(connector), m_pTimerOverride(timer) {}

ZarikUdpSession::~ZarikUdpSession() {
    if (m_hTimer_ConnectTryTimeOut != nullptr) Vuq_Assert("m_hTimer_ConnectTryTimeOut == NULL", __FILE__, __LINE__);
    if (m_hTimer_RelayConnectStart != nullptr) Vuq_Assert("m_hTimer_RelayConnectStart == NULL", __FILE__, __LINE__);
    if (m_hDirectConnectItem.load() != nullptr) Vuq_Assert("m_hDirectConnectItem == NULL", __FILE__, __LINE__);
    if (m_hRelayConnectItem.load() != nullptr) Vuq_Assert("m_hRelayConnectItem == NULL", __FILE__, __LINE__);
    if (m_pVuptOrbalSessionForClose != nullptr)
        Vuq_Assert("m_pVuptOrbalSessionForClose == NULL", __FILE__, __LINE__);
    if (m_pVuptOrbalSession != nullptr) m_pVuptOrbalSession->Release();
}

long ZarikUdpSession::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

ZarikConnectorMain* ZarikUdpSession::Connector() {
    if (m_pConnectorOverride != nullptr) return m_pConnectorOverride;
    return m_pNexus != nullptr ? m_pNexus->GetConnector() : nullptr;
}

IVuqTimer* ZarikUdpSession::Timer() {
    if (m_pTimerOverride != nullptr) return m_pTimerOverride;
    return m_pNexus != nullptr ? m_pNexus->GetTimer() : nullptr;
}

void ZarikUdpSession::Accept(IVuptOrbalSession* transport, const char* peerId, int serviceKey, int qos,
                             const char* ticket, bool relay) {
    Vuq_AutoLock lock(m_lock);
    AddRef();  // the transport's events
    m_pVuptOrbalSession = transport;  // the caller's reference passes to the session
    transport->SetEvents(this);
    m_bActive = true;
    m_bRelay = relay;
    m_strPeerId = peerId != nullptr ? peerId : "";
    m_nServiceKey = serviceKey;
    m_nQoS = qos;
    m_strTicket = ticket != nullptr ? ticket : "";
}

void ZarikUdpSession::PreActiveSelfDelete() {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bActive) {
            Vuq_Assert("!m_bActive", __FILE__, __LINE__);
            return;
        }
    }
    delete this;
}

void ZarikUdpSession::SetEvents(_IZarikUdpSessionEvents* events) { m_pEvents = events; }

int ZarikUdpSession::GetLastErrorCode() { return Zarik::GetErrorCode(); }
const char* ZarikUdpSession::GetErrorMsg() { return Zarik::GetErrorMessage(); }

bool ZarikUdpSession::GetWindowSize(uint32_t*, uint32_t*) {
    Zarik::SetError(5, "ZARIK_ERR_METHOD_NOT_IMPLEMENT");
    return false;
}
bool ZarikUdpSession::SetWindowSize(uint32_t) {
    Zarik::SetError(5, "ZARIK_ERR_METHOD_NOT_IMPLEMENT");
    return false;
}
bool ZarikUdpSession::GetBufferSize(uint32_t*, uint32_t*) {
    Zarik::SetError(5, "ZARIK_ERR_METHOD_NOT_IMPLEMENT");
    return false;
}
bool ZarikUdpSession::SetBufferSize(uint32_t, uint32_t) {
    Zarik::SetError(5, "ZARIK_ERR_METHOD_NOT_IMPLEMENT");
    return false;
}

bool ZarikUdpSession::IsRelay() {
    Vuq_AutoLock lock(m_lock);
    return m_bRelay;
}

bool ZarikUdpSession::ConnectEx(int serviceKey, const char* target, int mode, int qos) {
    return ConnectSecure(serviceKey, target, mode, qos, 0);
}

bool ZarikUdpSession::IsActive() {
    Vuq_AutoLock lock(m_lock);
    return m_bActive || m_bConnecting || m_hDirectConnectItem.load() != nullptr ||
           m_hRelayConnectItem.load() != nullptr || m_pVuptOrbalSession != nullptr;
}

bool ZarikUdpSession::IsConnected() {
    Vuq_AutoLock lock(m_lock);
    return m_pVuptOrbalSession != nullptr;
}

std::string ZarikUdpSession::GetConnectingLog() {
    Vuq_AutoLock lock(m_lock);
    return m_strLog;
}

void ZarikUdpSession::AppendConnectingLog(const char* text) {
    if (text == nullptr) return;
    Vuq_AutoLock lock(m_lock);
    m_strLog += text;
}

std::string ZarikUdpSession::GetTicket() {
    Vuq_AutoLock lock(m_lock);
    return m_strTicket;
}

int ZarikUdpSession::GetPeerNetType() {
    Vuq_AutoLock lock(m_lock);
    return m_nPeerNetType;
}

bool ZarikUdpSession::ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) {
    Vuq_AutoLock lock(m_lock);
    m_nServiceKey = serviceKey;
    if (m_pEvents.load() == nullptr) {
        Zarik::SetError(82, "m_pEvents is NULL. Before call Connect(), you must set event receiver by SetEvents().");
        return false;
    }
    if (target == nullptr || target[0] == '\0') {
        Zarik::SetError(4, "szTargetPeerId is invalid parameter.");
        return false;
    }
    if (qos < 0 || qos > 2) {
        Zarik::SetError(4, "%d is not supported QoS", qos);
        return false;
    }
    if (m_hDirectConnectItem.load() != nullptr || m_hRelayConnectItem.load() != nullptr) {
        Zarik::SetError(6, "Connect call is in progress.");
        return false;
    }
    if (m_pVuptOrbalSession != nullptr) {
        Zarik::SetError(104, "This session is already connected.");
        return false;
    }
    ZarikConnectorMain* connector = Connector();
    if (connector == nullptr) {
        Zarik::SetError(82, "ZarikNexus is not initialized.");
        return false;
    }
    if (m_hTimer_ConnectTryTimeOut != nullptr) Vuq_Assert("m_hTimer_ConnectTryTimeOut == NULL", __FILE__, __LINE__);
    m_strTarget = target;
    m_bActive = true;
    m_bConnecting = true;
    m_nQoS = qos;
    m_bTimedOut = false;
    m_bDirectOnly = mode == 1;
    m_nSecure = secureFlag != 0 ? 1 : 0;
    bool started = false;
    if (mode == 2) {
        started = StartRelayConnect();
        if (started) {
            IVuqTimer* timer = Timer();
            if (timer != nullptr) {
                AddRef();
                m_hTimer_ConnectTryTimeOut = timer->SetTimer(kConnectTryTimeOutMs, this);
                if (m_hTimer_ConnectTryTimeOut == nullptr) --m_nRef;
            }
        }
    } else {
        AddRef();  // the item's
        UdpDirectConnectItem* item =
            connector->CreateUdpDirectConnectItem(serviceKey, secureFlag != 0 ? 1 : 0, target, this, qos);
        if (item != nullptr) {
            m_hDirectConnectItem = item;
            started = true;
        } else {
            const int code = connector->GetLastErrorCode();
            const std::string text = connector->GetErrorMsg();
            Zarik::SetError(code, "%s", text.c_str());
            --m_nRef;  // never the last: the host holds one
        }
    }
    if (!started) {
        m_strTarget.clear();
        m_bActive = false;
        m_nQoS = 0;
        m_bConnecting = false;
        m_bDirectOnly = false;
        return false;
    }
    return true;
}

bool ZarikUdpSession::StartRelayConnect() {
    ZarikConnectorMain* connector = Connector();
    if (connector == nullptr) {
        Zarik::SetError(82, "ZarikNexus is not initialized.");
        return false;
    }
    if (!ZarikConfigMgr::GetInstance()->GetCurrentCrestpeer(&m_strCrestpeer))
        Vuq_Assert("ZarikConfigMgr::GetInstance()->GetCurrentCrestpeer(m_strCrestpeer)", __FILE__, __LINE__);
    AddRef();  // the item's
    UdpRelayConnectItem* item = connector->CreateUdpRelayConnectItem(m_nServiceKey, m_nSecure, m_strTarget.c_str(),
                                                                     m_strCrestpeer.c_str(), this, m_nQoS.load());
    if (item == nullptr) {
        const int code = connector->GetLastErrorCode();
        const std::string text = connector->GetErrorMsg();
        Zarik::SetError(code, "%s", text.c_str());
        --m_nRef;  // never the last: the host holds one
        return false;
    }
    m_hRelayConnectItem = item;
    return true;
}

void ZarikUdpSession::OnRecvREQC_RES(IZarikConnector*, void* item, uint16_t peerNetType) {
    Vuq_AutoLock lock(m_lock);
    if (item == nullptr || item != m_hDirectConnectItem.load()) return;
    m_nPeerNetType = peerNetType;
    m_strLog += "recv REQC_RES, ";
    if (!m_bConnecting) return;
    IVuqTimer* timer = Timer();
    if (timer == nullptr) return;
    if (!m_bDirectOnly && m_hTimer_RelayConnectStart == nullptr) {
        AddRef();
        m_hTimer_RelayConnectStart = timer->SetTimer(kRelayConnectStartMs, this);
        if (m_hTimer_RelayConnectStart == nullptr) --m_nRef;
    }
    if (m_hTimer_ConnectTryTimeOut == nullptr) {
        AddRef();
        m_hTimer_ConnectTryTimeOut = timer->SetTimer(kConnectTryTimeOutMs, this);
        if (m_hTimer_ConnectTryTimeOut == nullptr) --m_nRef;
    }
}

void ZarikUdpSession::KillTimers() {
    IVuqTimer* timer = Timer();
    if (timer == nullptr) return;
    if (m_hTimer_ConnectTryTimeOut != nullptr) timer->KillTimer(m_hTimer_ConnectTryTimeOut);
    if (m_hTimer_RelayConnectStart != nullptr) timer->KillTimer(m_hTimer_RelayConnectStart);
}

void ZarikUdpSession::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    UdpDirectConnectItem* cancel = nullptr;
    UdpRelayConnectItem* cancelRelay = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (Timer() != nullptr) Timer()->KillTimer(timer);
        if (timer == m_hTimer_RelayConnectStart) {
            m_strLog += "relay connect start, ";
            if (m_bConnecting && m_hDirectConnectItem.load() != nullptr && m_hRelayConnectItem.load() == nullptr &&
                !StartRelayConnect()) {
                char line[512];
                std::snprintf(line, sizeof(line), "IZarikConnector::ConnectUdpRelay() fail. code=%d, msg=[%s],",
                              Zarik::GetErrorCode(), Zarik::GetErrorMessage());
                m_strLog += line;
            }
        } else if (timer == m_hTimer_ConnectTryTimeOut) {
            if (m_bConnecting && (m_hDirectConnectItem.load() != nullptr || m_hRelayConnectItem.load() != nullptr)) {
                m_strLog += "connect try time out, ";
                m_bTimedOut = true;
                cancel = m_hDirectConnectItem.load();
                cancelRelay = m_hRelayConnectItem.load();
            }
        }
    }
    // Cancels are made with the lock released: a canceled item may report
    // its result at once.
    ZarikConnectorMain* connector = Connector();
    if (cancel != nullptr && connector != nullptr) connector->CancelUdpDirectConnectItem(cancel, 2);
    if (cancelRelay != nullptr && connector != nullptr) connector->CancelUdpRelayConnectItem(cancelRelay, 2);
}

void ZarikUdpSession::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_ConnectTryTimeOut) {
            m_hTimer_ConnectTryTimeOut = nullptr;
        } else if (timer == m_hTimer_RelayConnectStart) {
            m_hTimer_RelayConnectStart = nullptr;
        } else {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
    }
    Release();
}

void ZarikUdpSession::TakeTransport(IVuptOrbalSession* transport, const char* peerId, const char* ticket) {
    if (ticket != nullptr && ticket[0] != '\0') m_strTicket = ticket;
    AddRef();  // the transport's events
    m_pVuptOrbalSession = transport;  // the item's reference passes here
    transport->SetEvents(this);
    m_strPeerId = peerId != nullptr ? peerId : "";
}

void ZarikUdpSession::TakeLateTransport(IVuptOrbalSession* transport) {
    AddRef();  // the transport's events
    m_pVuptOrbalSessionForClose = transport;
    transport->SetEvents(this);
    transport->Close();
}

void ZarikUdpSession::OnDirectConnectResult(IZarikConnector*, void* item, int error, IVuptOrbalSession* transport,
                                            const char* peerId, const char* text, const char* ticket) {
    OnConnectResult(false, item, error, transport, peerId, text, ticket);
}

void ZarikUdpSession::OnRelayConnectResult(IZarikConnector*, void* item, int error, IVuptOrbalSession* transport,
                                           const char* peerId, const char* text, const char* ticket) {
    OnConnectResult(true, item, error, transport, peerId, text, ticket);
}

void ZarikUdpSession::OnConnectResult(bool relay, void* item, int error, IVuptOrbalSession* transport,
                                      const char* peerId, const char* text, const char* ticket) {
    if (relay && error == 41) {
        // That relay server could not be reached: the next connect takes another.
        std::string crestpeer;
        {
            Vuq_AutoLock lock(m_lock);
            crestpeer = m_strCrestpeer;
        }
        if (!crestpeer.empty()) ZarikConfigMgr::GetInstance()->RemoveCrestpeer(crestpeer.c_str());
    }
    int code = 0;
    std::string message;
    bool tell = false;
    IVuptOrbalSession* started = nullptr;
    UdpDirectConnectItem* cancelDirect = nullptr;
    UdpRelayConnectItem* cancelRelay = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        const void* mine = relay ? static_cast<void*>(m_hRelayConnectItem.load())
                                 : static_cast<void*>(m_hDirectConnectItem.load());
        if (item != mine) {
            Vuq_Assert(relay ? "hItem == m_hRelayConnectItem" : "hItem == m_hDirectConnectItem", __FILE__, __LINE__);
        }
        if (relay) {
            m_hRelayConnectItem = nullptr;
        } else {
            m_hDirectConnectItem = nullptr;
        }
        char line[1024];
        std::snprintf(line, sizeof(line), "%s connect %s, detail_log=[%s], ", relay ? "relay" : "direct",
                      transport != nullptr ? "success" : "fail", text != nullptr ? text : "");
        m_strLog += line;
        const bool otherRuns = relay ? m_hDirectConnectItem.load() != nullptr : m_hRelayConnectItem.load() != nullptr;
        if (transport != nullptr && m_bConnecting && m_pVuptOrbalSession == nullptr) {
            TakeTransport(transport, peerId, ticket);
            m_bConnecting = false;
            KillTimers();
            if (relay) {
                m_bRelay = true;
                cancelDirect = m_hDirectConnectItem.load();
                ZarikConnectorMain* connector = Connector();
                const int own = connector != nullptr ? connector->GetNetType() : 0;
                const bool directAble = own != 2 && own != 6 && m_nPeerNetType != 2 && m_nPeerNetType != 6;
                message = "connecting log : " + m_strLog + ", DIRECT_ABLE=" + (directAble ? "Y" : "N");
            } else {
                cancelRelay = m_hRelayConnectItem.load();
                message = "connecting log : " + m_strLog;
            }
            tell = true;
            started = transport;
        } else if (transport != nullptr) {
            TakeLateTransport(transport);
        } else if (m_bConnecting && !otherRuns) {
            // No other connect runs to decide: the failure ends the connect
            // now, whatever its code, with exactly one report.
            code = m_bTimedOut ? 36 : (error != 0 ? error : -1);
            KillTimers();
            m_bConnecting = false;
            message = "connecting log : " + m_strLog;
            tell = true;
        }
        // A failure while the other connect runs: that one decides.
    }
    ZarikConnectorMain* connector = Connector();
    if (connector != nullptr && cancelDirect != nullptr) connector->CancelUdpDirectConnectItem(cancelDirect, 3);
    if (connector != nullptr && cancelRelay != nullptr) connector->CancelUdpRelayConnectItem(cancelRelay, 3);
    if (tell) {
        if (code != 0) Zarik::SetError(code, "%s", message.c_str());
        if (_IZarikUdpSessionEvents* events = Events()) events->ZarikUdpSession_OnConnect(this, code, message.c_str());
        // The receiver is in place: the transport may deliver.
        if (started != nullptr) started->RequestRecv();
    }
    Release();  // the item's
}

const char* ZarikUdpSession::CloseText(int code) {
    switch (code) {
    case 10052: return "VUPT Heartbeat missed";
    case 10060: return "VUPT Resend Timeout Before Established";
    case 10061: return "VUPT closed by heartbeat";
    case 10062: return "VUPT Resend Timeout After Established";
    case 10063: return "VUPT closed by timeout from Relay";
    case 10064: return "VUPT closed by pair-session's timeout from Relay";
    case 10065: return "VUPT closed by remote-peer";
    default: return "VUPT Not-defined error occurred";
    }
}

void ZarikUdpSession::SendCloseLine(IVuptOrbalSession* transport, int error) {
    if (m_strTicket.empty()) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    VuptPerformanceInfo info{};
    info.first = sizeof(info);
    if (transport != nullptr) transport->GetPerformanceInfo(&info);
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "%s[%02d:%02d %02d:%03d] [%4d] (ticket:%s) Session Closed %d\n[INFO] #RTO:%d, #DUP:%d, #INV:%d, "
                  "#SBUF:%d, #RBUF:%d, mRTT:%d, MRTT:%d, aRTT:%d",
                  m_bRelay ? "UDP_RELAY_CLOSE\n" : "UDP_DIRECT_CLOSE\n", local.tm_hour, local.tm_min, local.tm_sec,
                  millis, static_cast<int>(plat::CurrentThreadId()), m_strTicket.c_str(), error,
                  static_cast<int>(info.retransmissions), static_cast<int>(info.duplicates),
                  static_cast<int>(info.outOfWindow), static_cast<int>(info.sendBuffered),
                  static_cast<int>(info.outOfOrder), static_cast<int>(info.minRtt), static_cast<int>(info.maxRtt),
                  static_cast<int>(info.avgRtt));
    ZarikSheaf::SendEventLine("ZARIK", 1, text, static_cast<int>(std::strlen(text)));
}

void ZarikUdpSession::VuptOrbalSession_OnClose(IVuptOrbalSession* transport, int reason) {
    bool tellHost = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bConnecting) Vuq_Assert("m_bConnecting == false", __FILE__, __LINE__);
        if (transport != nullptr && transport == m_pVuptOrbalSessionForClose) {
            SendCloseLine(transport, reason);
            if (reason != 0) Zarik::SetError(reason, "%s", CloseText(reason));
            m_pVuptOrbalSessionForClose->Release();
            m_pVuptOrbalSessionForClose = nullptr;
        } else if (transport != nullptr && transport == m_pVuptOrbalSession) {
            SendCloseLine(transport, reason);
            tellHost = true;
        } else {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
    }
    if (tellHost) {
        if (reason != 0) Zarik::SetError(reason, "%s", CloseText(reason));
        if (_IZarikUdpSessionEvents* events = Events()) events->ZarikUdpSession_OnClose(this, reason, "");
    }
    Release();  // the transport's events
}

void ZarikUdpSession::VuptOrbalSession_OnRecv(IVuptOrbalSession* transport, const void* data, uint32_t length) {
    ++m_nRecvReliable;
    if (_IZarikUdpSessionEvents* events = Events())
        events->ZarikUdpSession_OnRecv(this, static_cast<const uint8_t*>(data), length);
    transport->RequestRecv();
}

void ZarikUdpSession::VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void* data, uint32_t length) {
    ++m_nRecvUnreliable;
    if (_IZarikUdpSessionEvents* events = Events())
        events->ZarikUdpSession_OnRecv(this, static_cast<const uint8_t*>(data), length);
}

void ZarikUdpSession::VuptOrbalSession_OnSendable(IVuptOrbalSession*) {
    _IZarikUdpSessionEvents* events = Events();
    if (events != nullptr && events->GetVersion() >= 2)
        static_cast<_IZarikUdpSessionEvents2*>(events)->ZarikUdpSession_OnSent(this);
}

void ZarikUdpSession::VuptOrbalSession_OnConnect(IVuptOrbalSession*, int) { Vuq_Assert("false", __FILE__, __LINE__); }

bool ZarikUdpSession::VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void*, uint32_t) {
    Vuq_Assert("false", __FILE__, __LINE__);
    return false;
}

void ZarikUdpSession::VuptOrbalSession_OnAccept(IVuptOrbalSession*, int) { Vuq_Assert("false", __FILE__, __LINE__); }

void ZarikUdpSession::Close() {
    UdpDirectConnectItem* item = nullptr;
    UdpRelayConnectItem* relay = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bActive) Vuq_Assert("m_bActive", __FILE__, __LINE__);
        KillTimers();
        item = m_hDirectConnectItem.load();
        relay = m_hRelayConnectItem.load();
    }
    ZarikConnectorMain* connector = Connector();
    bool refused = false;
    if (item != nullptr && connector != nullptr && !connector->CancelUdpDirectConnectItem(item, 1)) refused = true;
    if (relay != nullptr && connector != nullptr && !connector->CancelUdpRelayConnectItem(relay, 1)) refused = true;
    if (refused) {
        // The result is on its way: wait for it.
        for (int i = 0; i < 20000 && m_bConnecting.load(); ++i) OrbalCore::Threading::Sleep(1);
    }
    IVuptOrbalSession* transport = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        transport = m_pVuptOrbalSession;
    }
    if (transport != nullptr) transport->Close();
}

bool ZarikUdpSession::Send2(const void* data, int length, int qos) {
    IVuptOrbalSession* transport = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        transport = m_pVuptOrbalSession;
    }
    if (transport == nullptr) {
        Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED");
        return false;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        Zarik::SetError(4, "invalid parameter");
        return false;
    }
    if (length > kMaxSendSize) {
        Zarik::SetError(100, "ZARIK_ERR_EXCEED_ONCE_MAX_SEND_SIZE");
        return false;
    }
    const bool reliable = qos == 2;
    const bool sent = reliable ? transport->Send(data, static_cast<uint32_t>(length))
                               : transport->SendUnreliable(data, static_cast<uint32_t>(length));
    if (sent) return true;
    const int error = Vuq::GetLastError();
    switch (error) {
    case VuptError::kWouldBlock:
        if (reliable) {
            Zarik::SetError(101, "ZARIK_ERR_WOULDBLOCK");
        } else {
            Zarik::SetError(error, "%s", "");
        }
        break;
    case VuptError::kMessageSize: Zarik::SetError(100, "ZARIK_ERR_EXCEED_ONCE_MAX_SEND_SIZE"); break;
    case VuptError::kNotConnected: Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED"); break;
    case VuptError::kShutdown: Zarik::SetError(103, "ZARIK_ERR_SHUTDOWN"); break;
    default: Zarik::SetError(error, "%s", ""); break;
    }
    return false;
}

bool ZarikUdpSession::SetReceivePending(uint32_t size) {
    IVuptOrbalSession* transport = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        transport = m_pVuptOrbalSession;
    }
    if (transport == nullptr) {
        Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED");
        return false;
    }
    if (size > static_cast<uint32_t>(kMaxSendSize)) {
        Zarik::SetError(4, "invalid parameter");
        return false;
    }
    return transport->SetMaxDataSize(static_cast<int>(size));
}

void ZarikUdpSession::GetReceivePending(uint32_t* size) {
    if (size == nullptr) return;
    IVuptOrbalSession* transport = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        transport = m_pVuptOrbalSession;
    }
    if (transport == nullptr) {
        *size = 0;
        Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED");
        return;
    }
    int value = 0;
    transport->GetMaxDataSize(&value);
    *size = static_cast<uint32_t>(value);
}

bool ZarikUdpSession::GetPerformanceInfo(VuptPerformanceInfo* info) {
    IVuptOrbalSession* transport = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        transport = m_pVuptOrbalSession;
    }
    if (transport == nullptr) return false;
    return transport->GetPerformanceInfo(info);
}

void ZarikUdpSession::GetRecvDGramCount(uint32_t* reliable, uint32_t* plain) {
    if (reliable != nullptr) *reliable = m_nRecvReliable.load();
    if (plain != nullptr) *plain = m_nRecvUnreliable.load();
}

namespace ZarikUdpExports {

bool GetPerformanceInfo(IZarikUdpSession* session, ZarikUdpPerformanceInfo* info) {
    auto* plain = dynamic_cast<ZarikUdpSession*>(session);
    if (plain == nullptr || info == nullptr) return false;
    // The transport gets a copy whose size field the library sets; the
    // caller's size field is neither read nor written.
    VuptPerformanceInfo counters{};
    counters.first = sizeof(ZarikUdpPerformanceInfo);
    if (!plain->GetPerformanceInfo(&counters)) return false;
    info->resendTimeouts = static_cast<int32_t>(counters.retransmissions);
    info->duplicates = static_cast<int32_t>(counters.duplicates);
    info->invalidSegments = static_cast<int32_t>(counters.outOfWindow);
    info->sendBuffers = static_cast<int32_t>(counters.sendBuffered);
    info->receiveBuffers = static_cast<int32_t>(counters.outOfOrder);
    info->minRtt = static_cast<int32_t>(counters.minRtt);
    info->maxRtt = static_cast<int32_t>(counters.maxRtt);
    info->avgRtt = static_cast<int32_t>(counters.avgRtt);
    return true;
}

bool GetRecvDGramCountInfo(IZarikUdpSession* session, uint32_t* reliable, uint32_t* plain) {
    auto* udp = dynamic_cast<ZarikUdpSession*>(session);
    if (udp == nullptr) return false;
    udp->GetRecvDGramCount(reliable, plain);
    return true;
}

}  // namespace ZarikUdpExports
