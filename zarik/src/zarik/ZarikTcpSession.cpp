#include "zarik/ZarikTcpSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "OrbalCore/Threading.h"
#include "OrbalWire/Address.h"
#include "OrbalWire/Link.h"
#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikMain.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

// ---------------------------------------------------------------------------
// ZarikStream

#define STREAM_OR(fail)                                              \
    if (m_hOrbalFlow == nullptr) {                                   \
        Vuq_Assert("m_hOrbalFlow != NULL", __FILE__, __LINE__);      \
        return fail;                                                 \
    }

int ZarikStream::Read(void* buffer, int n) {
    STREAM_OR(-1);
    return OrbalFlow::Read(m_hOrbalFlow, buffer, n);
}
int ZarikStream::Write(const void* buffer, int n) {
    STREAM_OR(-1);
    return OrbalFlow::Write(m_hOrbalFlow, buffer, n);
}
int ZarikStream::Peek(void* buffer, int n) {
    STREAM_OR(-1);
    return OrbalFlow::Peek(m_hOrbalFlow, buffer, n);
}
int ZarikStream::RemoveLeft(int n) {
    STREAM_OR(-1);
    return OrbalFlow::RemoveLeft(m_hOrbalFlow, n);
}
int ZarikStream::RemoveRight(int n) {
    STREAM_OR(-1);
    return OrbalFlow::RemoveRight(m_hOrbalFlow, n);
}
bool ZarikStream::Clear() {
    STREAM_OR(false);
    return OrbalFlow::Clear(m_hOrbalFlow);
}
int ZarikStream::GetLength() {
    STREAM_OR(-1);
    return OrbalFlow::GetLength(m_hOrbalFlow);
}
OrbalCore::_XMemory* ZarikStream::GetXMemory() {
    STREAM_OR(nullptr);
    return OrbalFlow::GetXMemory(m_hOrbalFlow);
}
uint8_t ZarikStream::GetAt(int index) {
    if (m_hOrbalFlow == nullptr) {
        Vuq_Assert("![ZarikStream::GetAt] OrbalFlow is null", __FILE__, __LINE__);
        return 0;
    }
    if (index < 0 || index >= OrbalFlow::GetLength(m_hOrbalFlow)) {
        Vuq_Assert("![ZarikStream::GetAt] Index out of bound", __FILE__, __LINE__);
        return 0;
    }
    uint8_t byte = 0;
    std::memcpy(&byte, reinterpret_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(OrbalFlow::GetXMemory(m_hOrbalFlow))) + index, 1);
    return byte;
}
OrbalCore::_XMemory* ZarikStream::Detach() { return OrbalFlow::Detach(m_hOrbalFlow); }
bool ZarikStream::Attach(OrbalCore::_XMemory* block) { return OrbalFlow::Attach(m_hOrbalFlow, block); }

// ---------------------------------------------------------------------------
// ZarikTcpSession

ZarikTcpSession::ZarikTcpSession(ZarikMain* nexus) : m_pNexus(nexus) {}

ZarikTcpSession::~ZarikTcpSession() {
    if (m_hTimer_ConnectTryTimeOut != nullptr) Vuq_Assert("m_hTimer_ConnectTryTimeOut == NULL", __FILE__, __LINE__);
    if (m_hTimer_RelayConnectStart != nullptr) Vuq_Assert("m_hTimer_RelayConnectStart == NULL", __FILE__, __LINE__);
    if (m_hDirectConnectItem.load() != nullptr) Vuq_Assert("m_hDirectConnectItem == NULL", __FILE__, __LINE__);
    if (m_hRelayConnectItem.load() != nullptr) Vuq_Assert("m_hRelayConnectItem == NULL", __FILE__, __LINE__);
    if (!m_listOrbalSessionForClose.empty()) Vuq_Assert("m_pOrbalSessionForClose == NULL", __FILE__, __LINE__);
    if (m_pOrbalSession != nullptr) m_pOrbalSession->Release();
}

long ZarikTcpSession::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

void ZarikTcpSession::Accept(IOrbalSession* transport, const char* peerId, int serviceKey, int qos, bool relay) {
    Vuq_AutoLock lock(m_lock);
    AddRef();  // the transport's events
    transport->AddRef();
    m_pOrbalSession = transport;
    transport->SetEvents(this);
    m_bActive = true;
    m_bRelay = relay;
    m_strPeerId = peerId != nullptr ? peerId : "";
    m_nServiceKey = serviceKey;
    m_nQoS = qos;
}

void ZarikTcpSession::PreActiveSelfDelete() {
    if (m_bActive) {
        Vuq_Assert("!m_bActive", __FILE__, __LINE__);
        return;
    }
    delete this;
}

int ZarikTcpSession::GetLastErrorCode() { return Zarik::GetErrorCode(); }
const char* ZarikTcpSession::GetErrorMsg() { return Zarik::GetErrorMessage(); }

bool ZarikTcpSession::ConnectEx(int serviceKey, const char* target, int mode, int qos) {
    return ConnectSecure(serviceKey, target, mode, qos, 0);
}

bool ZarikTcpSession::IsActive() {
    Vuq_AutoLock lock(m_lock);
    return m_bActive || m_bConnecting || m_hDirectConnectItem.load() != nullptr ||
           m_hRelayConnectItem.load() != nullptr || m_pOrbalSession != nullptr;
}

bool ZarikTcpSession::IsConnected() {
    Vuq_AutoLock lock(m_lock);
    return m_pOrbalSession != nullptr && m_pOrbalSession->GetLink() != nullptr;
}

std::string ZarikTcpSession::GetConnectingLog() {
    Vuq_AutoLock lock(m_lock);
    return m_strLog;
}

void ZarikTcpSession::AppendConnectingLog(const char* text) {
    if (text == nullptr) return;
    Vuq_AutoLock lock(m_lock);
    m_strLog += text;
}

void ZarikTcpSession::ArmConnectTryTimeOut() {
    if (m_hTimer_ConnectTryTimeOut != nullptr || m_pNexus->GetTimer() == nullptr) return;
    AddRef();  // the timer's
    m_hTimer_ConnectTryTimeOut = m_pNexus->GetTimer()->SetTimer(kConnectTryTimeOutMs, this);
    if (m_hTimer_ConnectTryTimeOut == nullptr) Release();
}

TcpRelayConnectItem* ZarikTcpSession::StartRelay(ZarikConnectorMain* connector) {
    if (!ZarikConfigMgr::GetInstance()->GetCurrentCrestpeer(&m_strCrestpeer))
        Vuq_Assert("ZarikConfigMgr::GetInstance()->GetCurrentCrestpeer( m_strCrestpeer )", __FILE__, __LINE__);
    AddRef();  // the item's
    TcpRelayConnectItem* item = connector->CreateTcpRelayConnectItem(m_nServiceKey, m_nSecure, m_strTarget.c_str(),
                                                                     m_strCrestpeer.c_str(), this, m_nQoS);
    if (item == nullptr) {
        Release();
        return nullptr;
    }
    m_hRelayConnectItem = item;
    return item;
}

bool ZarikTcpSession::ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) {
    Vuq_AutoLock lock(m_lock);
    m_nServiceKey = serviceKey;
    if (m_pEvents == nullptr) {
        Zarik::SetError(82, "m_pEvents is NULL. Before call Connect(), you must set event receiver by SetEvents().");
        return false;
    }
    if (target == nullptr || target[0] == '\0') {
        Zarik::SetError(4, "szTargetPeerId is invalid parameter.");
        return false;
    }
    if (qos != 0 && qos != 1) {
        Zarik::SetError(4, "%d is not supported QoS", qos);
        return false;
    }
    if (m_hDirectConnectItem.load() != nullptr || m_hRelayConnectItem.load() != nullptr) {
        Zarik::SetError(6, "Connect call is in progress.");
        return false;
    }
    if (m_pOrbalSession != nullptr) {
        Zarik::SetError(104, "This session is already connected.");
        return false;
    }
    ZarikConnectorMain* connector = m_pNexus != nullptr ? m_pNexus->GetConnector() : nullptr;
    if (connector == nullptr) {
        Zarik::SetError(82, "ZarikNexus is not initialized.");
        return false;
    }
    m_strTarget = target;
    m_bConnecting = true;
    m_nQoS = qos;
    m_nSecure = secureFlag != 0 ? 1 : 0;
    if (mode == 2) {
        m_bDirectOnly = false;
        if (StartRelay(connector) == nullptr) {
            const int code = connector->GetLastErrorCode();
            const std::string text = connector->GetErrorMsg();
            Zarik::SetError(code, "%s", text.c_str());
            return false;
        }
        if (m_hTimer_ConnectTryTimeOut != nullptr) Vuq_Assert("m_hTimer_ConnectTryTimeOut == NULL", __FILE__, __LINE__);
        ArmConnectTryTimeOut();
        return true;
    }
    m_bDirectOnly = mode == 1;
    AddRef();  // the item's
    TcpDirectConnectItem* item = connector->CreateTcpDirectConnectItem(serviceKey, m_nSecure, target, this, qos);
    if (item == nullptr) {
        const int code = connector->GetLastErrorCode();
        const std::string text = connector->GetErrorMsg();
        Zarik::SetError(code, "%s", text.c_str());
        Release();
        return false;
    }
    m_hDirectConnectItem = item;
    return true;
}

void ZarikTcpSession::OnRecvREQC_RES(IZarikConnector*, void* item, bool peerInbound, uint32_t delayMs) {
    Vuq_AutoLock lock(m_lock);
    if (m_hDirectConnectItem.load() == nullptr || item != m_hDirectConnectItem.load()) return;
    m_bPeerInbound = peerInbound;
    m_strLog += "recv REQC_RES, ";
    if (!m_bConnecting || m_pNexus->GetTimer() == nullptr) return;
    // The direct item answers each step it takes; one relayed attempt is
    // enough, so a running start timer (or relay item) is left alone.
    if (!m_bDirectOnly && m_hTimer_RelayConnectStart == nullptr && m_hRelayConnectItem.load() == nullptr) {
        AddRef();  // the timer's
        m_hTimer_RelayConnectStart = m_pNexus->GetTimer()->SetTimer(delayMs, this);
        if (m_hTimer_RelayConnectStart == nullptr) Release();
    }
    ArmConnectTryTimeOut();
}

void ZarikTcpSession::KillTimers() {
    IVuqTimer* timer = m_pNexus != nullptr ? m_pNexus->GetTimer() : nullptr;
    if (timer == nullptr) return;
    if (m_hTimer_ConnectTryTimeOut != nullptr) timer->KillTimer(m_hTimer_ConnectTryTimeOut);
    if (m_hTimer_RelayConnectStart != nullptr) timer->KillTimer(m_hTimer_RelayConnectStart);
}

void ZarikTcpSession::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    TcpDirectConnectItem* direct = nullptr;
    TcpRelayConnectItem* relay = nullptr;
    ZarikConnectorMain* connector = m_pNexus->GetConnector();
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_RelayConnectStart) {
            if (m_bConnecting && m_hDirectConnectItem.load() != nullptr && m_hRelayConnectItem.load() == nullptr &&
                connector != nullptr) {
                m_strLog += "relay connect start, ";
                if (StartRelay(connector) == nullptr) {
                    char line[1024];
                    std::snprintf(line, sizeof(line), "IZarikConnector::ConnectTcpRelay() fail. code=%d, msg=[%s],",
                                  connector->GetLastErrorCode(), connector->GetErrorMsg());
                    m_strLog += line;
                }
            }
            m_pNexus->GetTimer()->KillTimer(timer);
            return;
        }
        m_pNexus->GetTimer()->KillTimer(timer);
        if (timer != m_hTimer_ConnectTryTimeOut) return;
        if (m_hTimer_RelayConnectStart != nullptr) m_pNexus->GetTimer()->KillTimer(m_hTimer_RelayConnectStart);
        if (m_bConnecting && (m_hDirectConnectItem.load() != nullptr || m_hRelayConnectItem.load() != nullptr)) {
            m_strLog += "connect try time out, ";
            m_bTimedOut = true;
            direct = m_hDirectConnectItem.load();
            relay = m_hRelayConnectItem.load();
        }
    }
    // Cancels are made with the lock released: a canceled item may report
    // its result at once.
    if (connector == nullptr) return;
    if (direct != nullptr) connector->CancelTcpDirectConnectItem(direct, 2);
    if (relay != nullptr) connector->CancelTcpRelayConnectItem(relay, 2);
}

void ZarikTcpSession::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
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

void ZarikTcpSession::OnDirectConnectResult(IZarikConnector*, void* item, int error, IOrbalSession* transport,
                                            const char* peerId, const char* text) {
    OnConnectResult(false, item, error, transport, peerId, text);
}

void ZarikTcpSession::OnRelayConnectResult(IZarikConnector*, void* item, int error, IOrbalSession* transport,
                                           const char* peerId, const char* text) {
    OnConnectResult(true, item, error, transport, peerId, text);
}

void ZarikTcpSession::OnConnectResult(bool relay, void* item, int error, IOrbalSession* transport,
                                      const char* peerId, const char* text) {
    // The result can come before ConnectEx (or the relay-start timer) stored
    // the item.
    for (;;) {
        const void* stored = relay ? static_cast<void*>(m_hRelayConnectItem.load())
                                   : static_cast<void*>(m_hDirectConnectItem.load());
        if (stored != nullptr) break;
        OrbalCore::Threading::Sleep(1);
    }
    if (relay && error == 41) {
        // That relay server could not be reached: the next connect takes another.
        std::string crestpeer;
        {
            Vuq_AutoLock lock(m_lock);
            crestpeer = m_strCrestpeer;
        }
        ZarikConfigMgr::GetInstance()->RemoveCrestpeer(crestpeer.c_str());
    }
    int code = 0;
    std::string message;
    bool tell = false;
    TcpDirectConnectItem* cancelDirect = nullptr;
    TcpRelayConnectItem* cancelRelay = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        const void* mine = relay ? static_cast<void*>(m_hRelayConnectItem.load())
                                 : static_cast<void*>(m_hDirectConnectItem.load());
        if (item != mine) {
            Vuq_Assert(relay ? "hItem == m_hRelayConnectItem" : "hItem == m_hDirectConnectItem", __FILE__, __LINE__);
        }
        char line[1024];
        std::snprintf(line, sizeof(line), "%s connect %s, detail_log=[%s], ", relay ? "relay" : "direct",
                      transport != nullptr ? "success" : "fail", text != nullptr ? text : "");
        m_strLog += line;
        if (relay) {
            m_hRelayConnectItem = nullptr;
        } else {
            m_hDirectConnectItem = nullptr;
        }
        const bool otherRuns = relay ? m_hDirectConnectItem.load() != nullptr : m_hRelayConnectItem.load() != nullptr;
        if (m_bConnecting && transport != nullptr) {
            AddRef();  // the transport's events
            transport->AddRef();
            m_pOrbalSession = transport;
            transport->SetEvents(this);
            if (relay) {
                cancelDirect = m_hDirectConnectItem.load();
            } else {
                cancelRelay = m_hRelayConnectItem.load();
            }
            m_bConnecting = false;
            m_strPeerId = peerId != nullptr ? peerId : "";
            KillTimers();
            code = 0;
            if (relay) {
                m_bRelay = true;
                ZarikConnectorMain* connector = m_pNexus != nullptr ? m_pNexus->GetConnector() : nullptr;
                const bool selfInbound = connector != nullptr && connector->GetSettings().tcpInboundable;
                message = "connecting log : " + m_strLog + ", DIRECT_ABLE=" + (selfInbound || m_bPeerInbound ? "Y" : "N");
            } else {
                message = "connecting log : " + m_strLog;
            }
            tell = true;
        } else if (m_bConnecting) {
            if (!otherRuns) {
                code = m_bTimedOut ? 36 : (error != 0 ? error : -1);
                KillTimers();
                m_bConnecting = false;
                message = "connecting log : " + m_strLog;
                tell = true;
            }
            // Otherwise the other item decides.
        } else if (transport != nullptr) {
            AddRef();  // the late transport's events
            transport->AddRef();
            m_listOrbalSessionForClose.push_back(transport);
            transport->SetEvents(this);
            transport->Close();
        }
    }
    ZarikConnectorMain* connector = m_pNexus != nullptr ? m_pNexus->GetConnector() : nullptr;
    if (connector != nullptr && cancelDirect != nullptr) connector->CancelTcpDirectConnectItem(cancelDirect, 3);
    if (connector != nullptr && cancelRelay != nullptr) connector->CancelTcpRelayConnectItem(cancelRelay, 3);
    if (tell) {
        Zarik::SetError(code, "%s", message.c_str());
        if (m_pEvents != nullptr) m_pEvents->ZarikTcpSession_OnConnect(this, code, message.c_str());
    }
    Release();  // the item's
}

int ZarikTcpSession::OrbalSession_OnRecv(IOrbalSession* session) {
    if (session != m_pOrbalSession) return 0;  // a late transport being closed
    if (session->GetLink() != nullptr && m_pEvents != nullptr) m_pEvents->ZarikTcpSession_OnRecv(this);
    return 0;
}

void ZarikTcpSession::OrbalSession_OnClose(IOrbalSession* session, int) {
    bool tellHost = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bConnecting) Vuq_Assert("m_bConnecting == false", __FILE__, __LINE__);
        auto late = std::find(m_listOrbalSessionForClose.begin(), m_listOrbalSessionForClose.end(), session);
        if (late != m_listOrbalSessionForClose.end()) {
            m_listOrbalSessionForClose.erase(late);
            session->Release();
        } else if (session == m_pOrbalSession) {
            tellHost = true;
        } else {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
    }
    if (tellHost && m_pEvents != nullptr) m_pEvents->ZarikTcpSession_OnClose(this, 0, "");
    Release();  // the transport's events
}

void ZarikTcpSession::OrbalSession_OnSent(IOrbalSession* session) {
    if (session != m_pOrbalSession) return;
    if (m_pEvents != nullptr && m_pEvents->GetVersion() >= 2)
        static_cast<_IZarikTcpSessionEvents2*>(m_pEvents)->ZarikTcpSession_OnSent(this);
}

void ZarikTcpSession::Close() {
    TcpDirectConnectItem* direct = nullptr;
    TcpRelayConnectItem* relay = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        KillTimers();
        direct = m_hDirectConnectItem.load();
        relay = m_hRelayConnectItem.load();
    }
    ZarikConnectorMain* connector = m_pNexus != nullptr ? m_pNexus->GetConnector() : nullptr;
    if (connector != nullptr) {
        bool refused = false;
        if (direct != nullptr && !connector->CancelTcpDirectConnectItem(direct, 1)) refused = true;
        if (relay != nullptr && !connector->CancelTcpRelayConnectItem(relay, 1)) refused = true;
        // A refused cancel: that item is reporting now; its result comes first.
        if (refused) {
            for (int i = 0; i < 20000 && m_bConnecting; ++i) OrbalCore::Threading::Sleep(1);
        }
    }
    IOrbalSession* transport = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        transport = m_pOrbalSession;
    }
    if (transport != nullptr) transport->Close();
}

bool ZarikTcpSession::Send(const void* bytes, int length) {
    IOrbalSession* transport = m_pOrbalSession;
    if (transport == nullptr) {
        Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED");
        return false;
    }
    return transport->Send(bytes, length);
}

bool ZarikTcpSession::Send(OrbalCore::_XMemory* block, int length) {
    IOrbalSession* transport = m_pOrbalSession;
    if (transport == nullptr) {
        Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED");
        return false;
    }
    return transport->Send(block, length);
}

IZarikStream* ZarikTcpSession::LockReadStream() {
    IOrbalSession* transport = m_pOrbalSession;
    if (transport == nullptr || transport->GetLink() == nullptr) {
        Zarik::SetError(102, "ZARIK_ERR_NOTCONNECTED");
        return nullptr;
    }
    m_stream.m_hOrbalFlow = OrbalWire::Link::LockReadStream(transport->GetLink());
    return &m_stream;
}

bool ZarikTcpSession::UnlockReadStream() {
    IOrbalSession* transport = m_pOrbalSession;
    if (transport == nullptr || transport->GetLink() == nullptr) return false;
    m_stream.m_hOrbalFlow = nullptr;
    return OrbalWire::Link::UnlockReadStream(transport->GetLink());
}

void ZarikTcpSession::SetNoDelay(bool on) {
    if (m_pOrbalSession != nullptr) m_pOrbalSession->SetNoDelay(on);
}
bool ZarikTcpSession::GetNoDelay() { return m_pOrbalSession != nullptr && m_pOrbalSession->GetNoDelay(); }
bool ZarikTcpSession::SetSendBufferSize(int size) {
    return m_pOrbalSession != nullptr && OrbalWire::Link::SetSendBufferSize(m_pOrbalSession->GetLink(), size);
}
int ZarikTcpSession::GetSendBufferSize() {
    return m_pOrbalSession != nullptr ? OrbalWire::Link::GetSendBufferSize(m_pOrbalSession->GetLink()) : -1;
}
bool ZarikTcpSession::SetRecvBufferSize(int size) {
    return m_pOrbalSession != nullptr && OrbalWire::Link::SetRecvBufferSize(m_pOrbalSession->GetLink(), size);
}
int ZarikTcpSession::GetRecvBufferSize() {
    return m_pOrbalSession != nullptr ? OrbalWire::Link::GetRecvBufferSize(m_pOrbalSession->GetLink()) : -1;
}

namespace {

bool ReadAddress(OrbalWire::Address::_THandle* address, uint16_t* port, char* ip, int size, int* family) {
    if (address == nullptr) return false;
    if (ip != nullptr && size > 0 && !OrbalWire::Address::GetIPAddress(address, ip, static_cast<uint32_t>(size)))
        return false;
    if (port != nullptr) {
        unsigned short value = 0;
        if (!OrbalWire::Address::GetPort(address, &value)) return false;
        *port = value;
    }
    if (family != nullptr) {
        OrbalWire::Address::Family::Type type{};
        if (!OrbalWire::Address::GetFamily(address, &type)) return false;
        *family = static_cast<int>(type);
    }
    return true;
}

}  // namespace

bool ZarikTcpSession::GetLocalAddress(uint16_t* port, char* ip, int size, int* family) {
    if (m_pOrbalSession == nullptr || m_pOrbalSession->GetLink() == nullptr) return false;
    return ReadAddress(OrbalWire::Link::GetLocalAddress(m_pOrbalSession->GetLink()), port, ip, size, family);
}

bool ZarikTcpSession::GetRemoteAddress(uint16_t* port, char* ip, int size, int* family) {
    if (m_pOrbalSession == nullptr || m_pOrbalSession->GetLink() == nullptr) return false;
    return ReadAddress(OrbalWire::Link::GetRemoteAddress(m_pOrbalSession->GetLink()), port, ip, size, family);
}
