#include "zarik/ZarikTcpSession.h"

#include <cstdio>
#include <cstring>

#include "OrbalCore/Threading.h"
#include "OrbalWire/Address.h"
#include "OrbalWire/Link.h"
#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikMain.h"
#include "zarikconnectorcore/TcpDirectItems.h"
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
    if (m_pOrbalSessionForClose != nullptr) Vuq_Assert("m_pOrbalSessionForClose == NULL", __FILE__, __LINE__);
    if (m_pOrbalSession != nullptr) m_pOrbalSession->Release();
}

long ZarikTcpSession::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

void ZarikTcpSession::Accept(IOrbalSession* transport, const char* peerId, int serviceKey, int qos) {
    Vuq_AutoLock lock(m_lock);
    AddRef();  // the transport's events
    transport->AddRef();
    m_pOrbalSession = transport;
    transport->SetEvents(this);
    m_bActive = true;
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
    return m_bActive || m_bConnecting || m_hDirectConnectItem.load() != nullptr || m_pOrbalSession != nullptr;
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
    if (m_hDirectConnectItem.load() != nullptr) {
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
    if (mode == 2) {
        // No relayed connect in this build.
        Zarik::SetError(82, "relayed connect is not available");
        return false;
    }
    m_bDirectOnly = mode == 1;
    AddRef();  // the item's
    TcpDirectConnectItem* item = connector->CreateTcpDirectConnectItem(serviceKey, secureFlag != 0 ? 1 : 0, target, this, qos);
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

void ZarikTcpSession::OnRecvREQC_RES(IZarikConnector*, void*, bool peerInbound, uint32_t) {
    Vuq_AutoLock lock(m_lock);
    if (m_hDirectConnectItem.load() == nullptr) return;
    (void)peerInbound;
    m_strLog += "recv REQC_RES, ";
    if (m_bConnecting && m_hTimer_ConnectTryTimeOut == nullptr && m_pNexus->GetTimer() != nullptr) {
        AddRef();
        m_hTimer_ConnectTryTimeOut = m_pNexus->GetTimer()->SetTimer(kConnectTryTimeOutMs, this);
        if (m_hTimer_ConnectTryTimeOut == nullptr) Release();
    }
}

void ZarikTcpSession::KillTimers() {
    IVuqTimer* timer = m_pNexus != nullptr ? m_pNexus->GetTimer() : nullptr;
    if (timer == nullptr) return;
    if (m_hTimer_ConnectTryTimeOut != nullptr) timer->KillTimer(m_hTimer_ConnectTryTimeOut);
    if (m_hTimer_RelayConnectStart != nullptr) timer->KillTimer(m_hTimer_RelayConnectStart);
}

void ZarikTcpSession::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    TcpDirectConnectItem* item = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        m_pNexus->GetTimer()->KillTimer(timer);
        if (timer == m_hTimer_ConnectTryTimeOut && m_bConnecting && m_hDirectConnectItem.load() != nullptr) {
            m_strLog += "connect try time out, ";
            m_bTimedOut = true;
            item = m_hDirectConnectItem.load();
        }
    }
    if (item != nullptr && m_pNexus->GetConnector() != nullptr) m_pNexus->GetConnector()->CancelTcpDirectConnectItem(item, 2);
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
    // The result can come before ConnectEx stored the item.
    while (m_hDirectConnectItem.load() == nullptr) OrbalCore::Threading::Sleep(1);
    int code = 0;
    std::string message;
    bool tell = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (item != m_hDirectConnectItem.load()) Vuq_Assert("hItem == m_hDirectConnectItem", __FILE__, __LINE__);
        char line[1024];
        std::snprintf(line, sizeof(line), "direct connect %s, detail_log=[%s], ", transport != nullptr ? "success" : "fail",
                      text != nullptr ? text : "");
        m_strLog += line;
        if (m_bConnecting && transport != nullptr) {
            AddRef();  // the transport's events
            transport->AddRef();
            m_pOrbalSession = transport;
            transport->SetEvents(this);
            m_bConnecting = false;
            m_strPeerId = peerId != nullptr ? peerId : "";
            KillTimers();
            code = 0;
            message = "connecting log : " + m_strLog;
            tell = true;
        } else if (m_bConnecting) {
            code = m_bTimedOut ? 36 : (error != 0 ? error : -1);
            KillTimers();
            m_bConnecting = false;
            message = "connecting log : " + m_strLog;
            tell = true;
        } else if (transport != nullptr) {
            AddRef();
            transport->AddRef();
            m_pOrbalSessionForClose = transport;
            transport->SetEvents(this);
            transport->Close();
        }
        m_hDirectConnectItem = nullptr;
    }
    if (tell) {
        Zarik::SetError(code, "%s", message.c_str());
        if (m_pEvents != nullptr) m_pEvents->ZarikTcpSession_OnConnect(this, code, message.c_str());
    }
    Release();  // the item's
}

int ZarikTcpSession::OrbalSession_OnRecv(IOrbalSession* session) {
    if (session == m_pOrbalSessionForClose) return 0;
    if (session->GetLink() != nullptr && m_pEvents != nullptr) m_pEvents->ZarikTcpSession_OnRecv(this);
    return 0;
}

void ZarikTcpSession::OrbalSession_OnClose(IOrbalSession* session, int) {
    bool tellHost = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bConnecting) Vuq_Assert("m_bConnecting == false", __FILE__, __LINE__);
        if (session == m_pOrbalSessionForClose) {
            m_pOrbalSessionForClose->Release();
            m_pOrbalSessionForClose = nullptr;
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

void ZarikTcpSession::OrbalSession_OnSent(IOrbalSession*) {
    if (m_pEvents != nullptr && m_pEvents->GetVersion() >= 2)
        static_cast<_IZarikTcpSessionEvents2*>(m_pEvents)->ZarikTcpSession_OnSent(this);
}

void ZarikTcpSession::Close() {
    TcpDirectConnectItem* item = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        KillTimers();
        item = m_hDirectConnectItem.load();
    }
    if (item != nullptr && m_pNexus != nullptr && m_pNexus->GetConnector() != nullptr) {
        if (!m_pNexus->GetConnector()->CancelTcpDirectConnectItem(item, 1)) {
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
