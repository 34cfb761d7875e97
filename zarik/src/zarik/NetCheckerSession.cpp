#include "zarik/NetCheckerSession.h"

#include <cstring>

#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikText.h"
#include "plat/sysinfo.h"
#include "plat/socket.h"
#include "zarik/NatTypeChecker.h"

bool ZarikLocalAddressOf(IVuqQuorSession* session, char* ip, uint32_t capacity, uint16_t* port);

namespace {

void CopyText(char* out, size_t capacity, const char* text) { ZarikCopyText(out, capacity, text); }

void LogHexDump(const uint8_t* data, uint32_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint32_t i = 0; i < length && i < 256; ++i) {
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 15];
    }
    VUQ_LOG(VUQ_LOG_ERROR, "%s", hex.c_str());
}

}  // namespace

std::string ZarikDefaultGatewayFor(const char* localIp) {
    if (localIp == nullptr) return std::string();
    return plat::sysinfo::GatewayForAddress(localIp);
}

NetCheckerSession::NetCheckerSession(_INetCheckerSessionEvents* owner) : m_pOwner(owner) {}

NetCheckerSession::~NetCheckerSession() {
    VUQ_ASSERT(IsClosedAll());
    if (m_pSession != nullptr) m_pSession->Release();
    if (m_pNatTypeCheckerHandler != nullptr) m_pNatTypeCheckerHandler->Release();
}

long NetCheckerSession::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

std::string NetCheckerSession::GetUdpAddress() const {
    if (m_info.version >= 5 && !m_info.strNCLocalIP.empty()) return m_info.strNCLocalIP;
    return m_szNetCheckerHost;
}

bool NetCheckerSession::IsClosedAll() {
    Vuq_AutoLock lock(m_lock);
    return ClosedAllLocked();
}

bool NetCheckerSession::ClosedAllLocked() const {
    return m_bClosed && m_hTimer == nullptr && m_hTimerUPnP == nullptr && m_acceptedSessions.empty() &&
           m_bNatTestFinished;
}

bool NetCheckerSession::Start(_IZarikAcceptedSessionDispatcher* dispatcher, uint16_t listenPort,
                              IOrbalConnector* connector, IVuqTimer* timer, const char* netCheckerAddr,
                              uint32_t maxRetry) {
    VUQ_ASSERT(dispatcher != NULL);
    VUQ_ASSERT(connector != NULL);
    VUQ_ASSERT(timer != NULL);
    if (dispatcher == nullptr || connector == nullptr || timer == nullptr) return false;
    {
        Vuq_AutoLock lock(m_lock);
        m_pDispatcher = dispatcher;
        m_pConnector = connector;
        m_pTimer = timer;
        m_usPortToTest = listenPort;
        m_nMaxRetry = maxRetry;
        if (netCheckerAddr == nullptr || netCheckerAddr[0] == '\0') return false;
        const char* colon = std::strchr(netCheckerAddr, ':');
        const size_t hostLength =
            colon != nullptr ? static_cast<size_t>(colon - netCheckerAddr) : std::strlen(netCheckerAddr);
        if (hostLength == 0 || hostLength >= sizeof(m_szNetCheckerHost)) return false;
        std::memcpy(m_szNetCheckerHost, netCheckerAddr, hostLength);
        m_szNetCheckerHost[hostLength] = '\0';
        m_usNetCheckerPort = colon != nullptr ? static_cast<uint16_t>(std::atoi(colon + 1)) : 0;
        // Connect-backs are believed only from the NetChecker's own address.
        uint32_t address = 0;
        if (NetCheckerCmd::IsDottedIPv4(m_szNetCheckerHost)) {
            CopyText(m_szNetCheckerIP, sizeof(m_szNetCheckerIP), m_szNetCheckerHost);
        } else if (plat::ResolveIPv4(m_szNetCheckerHost, &address)) {
            plat::FormatIPv4(address, m_szNetCheckerIP, sizeof(m_szNetCheckerIP));
        }
    }
    // The dispatcher is called without our lock (its lock comes first).
    if (!dispatcher->RegisterReceiver(NetCheckerCmd::kTcpMessageCommand, this)) return false;
    bool connecting = false;
    {
        Vuq_AutoLock lock(m_lock);
        m_registration = kRegistered;
        connecting = Connect(true);
    }
    if (!connecting) LeaveDispatcher();
    return connecting;
}

bool NetCheckerSession::Connect(bool reuse) {
    // Under the lock.
    if (m_pSession != nullptr) m_pSession->Release();
    m_pSession = VuqQuorSession::Create();
    if (m_pSession == nullptr) return false;
    m_pSession->SetEvents(this);
    AddRef();
    m_bClosed = false;
    if (!m_pSession->Connect(m_szNetCheckerHost, m_usNetCheckerPort, m_pConnector, 0, 0, reuse)) {
        m_bClosed = true;
        --m_nRef;  // the caller holds its own reference
        return false;
    }
    return true;
}

bool NetCheckerSession::Stop() {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bStopped) return true;
        // From here a connect-back handed over is closed.
        m_bStop = true;
    }
    LeaveDispatcher();
    bool idle = true;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bStopped) idle = StopSteps();
    }
    TellCloseIfAll();
    return idle;
}

void NetCheckerSession::LeaveDispatcher() {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_registration != kRegistered) return;
        m_registration = kLeaving;
    }
    m_pDispatcher->UnregisterReceiver(NetCheckerCmd::kTcpMessageCommand, this);
    Vuq_AutoLock lock(m_lock);
    m_registration = kUnregistered;
}

bool NetCheckerSession::StopSteps() {
    // Under the lock, m_bStop set.
    m_bStopped = true;
    bool idle = true;
    if (!m_bClosed && m_pSession != nullptr) {
        m_pSession->Close();
        idle = false;
    }
    for (VUQ_TIMER_HANDLE timer : {m_hTimer, m_hTimerUPnP}) {
        if (timer == nullptr) continue;
        m_pTimer->KillTimer(timer);
        idle = false;
    }
    for (IVuqQuorSession* session : m_acceptedSessions) {
        session->Close();
        idle = false;
    }
    if (!m_bNatTestFinished && m_pNatTypeCheckerHandler != nullptr) {
        m_pNatTypeCheckerHandler->Stop();
        idle = false;
    }
    return idle;
}

void NetCheckerSession::TellCloseIfAll() {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bCloseTold || !ClosedAllLocked() || m_registration != kUnregistered) return;
        m_bCloseTold = true;
    }
    m_pOwner->NetChecker_OnClose(this);
}

void NetCheckerSession::JobDone(int error) {
    // Outside the lock.
    m_pOwner->NetChecker_OnJobDone(this, error);
}

void NetCheckerSession::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    if (error != 0) {
        {
            Vuq_AutoLock lock(m_lock);
            if (session != m_pSession) {
                Release();
                return;
            }
            if (!m_bStop && m_nRetried < m_nMaxRetry) {
                if (Connect(true)) {
                    ++m_nRetried;
                    VUQ_LOG(VUQ_LOG_INFO, "NetChecker Connection Retrying %d", static_cast<int>(m_nRetried));
                    Release();  // the failed connect's reference
                    return;
                }
            }
            m_bStop = true;
            m_bStopped = true;
            m_bClosed = true;
            VUQ_LOG(VUQ_LOG_INFO, "m_pDispatcher=%p, call UnregisterSessionReceiver()", (void*)m_pDispatcher);
        }
        LeaveDispatcher();
        JobDone(error);
        TellCloseIfAll();
        Release();
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (m_bStop) return;
    ZarikLocalAddressOf(session, m_szPrivateIP, sizeof(m_szPrivateIP), &m_usPrivatePort);
    CopyText(m_szDefaultGW, sizeof(m_szDefaultGW), ZarikDefaultGatewayFor(m_szPrivateIP).c_str());
    m_ticket = wisp::Variant();
    if (m_bOldLogin) {
        VUQ_LOG(VUQ_LOG_INFO, "SendLogin(m_szPrivateIP=%s, m_usPrivatePort=%d)", m_szPrivateIP, m_usPrivatePort);
        NetCheckerCmd::SendLogin(session, m_ticket, m_szPrivateIP, m_usPrivatePort);
    } else {
        VUQ_LOG(VUQ_LOG_INFO, "SendLogin2(m_szPrivateIP=%s, m_usPrivatePort=%d)", m_szPrivateIP, m_usPrivatePort);
        NetCheckerCmd::SendLogin2(session, m_szPrivateIP, m_usPrivatePort);
    }
}

void NetCheckerSession::SendTcpMsgRequestLocked() {
    m_state = 1;
    NetCheckerCmd::SendTcpMsgRequest(m_pSession, m_ticket, m_szPublicIP, m_usPortToTest);
    if (m_hTimer == nullptr) {
        AddRef();
        m_hTimer = m_pTimer->SetTimer(kTcpMessageWaitMs, this);
        if (m_hTimer == nullptr) Release();
    }
}

void NetCheckerSession::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pSession) return;  // accepted sessions say nothing more
    }
    HandleMainPacket(packet);
}

void NetCheckerSession::HandleMainPacket(_IQuorPacket* packet) {
    wisp::VariantList values;
    Vuq_AutoLock lock(m_lock);
    const uint32_t length = packet->GetBodyDataLen();
    if (!NetCheckerCmd::ReadMessage(packet->GetBody(), length, values)) {
        VUQ_LOG(VUQ_LOG_ERROR, "hessian parse error!!, this=%p, pPacket->GetTrID()=%ul, body len=%d", this,
                packet->GetTrID(), length);
        LogHexDump(packet->GetBody(), length);
        m_pSession->Close();
        return;
    }
    switch (packet->GetTrID()) {
    case NetCheckerCmd::kTrLogin:
        if (!NetCheckerCmd::OnRecv_Netchecker_Login(m_ticket, &m_info, values)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_Netchecker_Login(), this=%p, body len=%d", this, length);
            m_pSession->Close();
            return;
        }
        if (!m_bStop) NetCheckerCmd::SendPublicAddressCheck(m_pSession, m_ticket);
        break;
    case NetCheckerCmd::kTrLogin2:
        if (!NetCheckerCmd::OnRecv_Netchecker_Login2(&m_info, values)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_Netchecker_Login2(), this=%p, body len=%d", this, length);
            m_pSession->Close();
            return;
        }
        if (m_bStop) return;
        if (m_info.version > 2) {
            CopyText(m_szPublicIP, sizeof(m_szPublicIP), m_info.szPublicIP);
            m_usPublicPort = m_info.usPublicPort;
            SendTcpMsgRequestLocked();
        } else {
            NetCheckerCmd::SendPublicAddressCheck(m_pSession, m_ticket);
        }
        break;
    case NetCheckerCmd::kTrPublicAddressCheck:
        if (!NetCheckerCmd::OnRecv_Netchecker_PublicAddressCheck(values, m_szPublicIP, m_usPublicPort)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_Netchecker_PublicAddressCheck(), this=%p, body len=%d", this,
                    length);
            m_pSession->Close();
            return;
        }
        if (m_bStop) {
            m_pSession->Close();
        } else {
            SendTcpMsgRequestLocked();
        }
        break;
    default:
        break;
    }
}

void NetCheckerSession::OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) {
    bool done = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bStop) {
            VUQ_ASSERT(false);
            session->Close();
            return;
        }
        session->AddRef();
        m_acceptedSessions.push_back(session);
        session->SetEvents(this);
        bool keep = false;
        char remote[32] = {};
        uint16_t remotePort = 0;
        const bool fromNetChecker = session->GetRemoteAddress(&remotePort, remote, sizeof(remote)) &&
                                    m_szNetCheckerIP[0] != '\0' && std::strcmp(remote, m_szNetCheckerIP) == 0;
        wisp::VariantList values;
        if (!fromNetChecker) {
            VUQ_LOG(VUQ_LOG_ERROR, "connect-back from %s is not the NetChecker's", remote);
        } else if (packet->GetCMMD() == NetCheckerCmd::kTcpMessageCommand) {
            if (NetCheckerCmd::ReadMessage(packet->GetBody(), packet->GetBodyDataLen(), values)) {
                if (values.GetCount() != 1) {
                    VUQ_LOG(VUQ_LOG_ERROR, "Failed: pList->size() == 1");
                } else if (m_state == 1) {
                    m_state = 2;
                    m_bTcpInboundable = true;
                    keep = done = true;
                }
            } else {
                LogHexDump(packet->GetBody(), packet->GetBodyDataLen());
            }
        }
        if (!keep) session->Close();
    }
    if (done) JobDone(0);
}

void NetCheckerSession::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    bool askUPnP = false;
    bool done = false;
    bool advised = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer) {
            if (!m_bStop && m_state <= 1) {
                m_state = 3;
                askUPnP = true;
                advised = m_info.version > 1 && m_info.bUPnP != 0;
            } else {
                VUQ_LOG(VUQ_LOG_INFO, "m_state = %d, m_bStop=%d", m_state, m_bStop ? 1 : 0);
            }
        } else if (timer == m_hTimerUPnP) {
            if (!m_bStop && m_state <= 1) {
                m_state = 3;
                done = true;
            } else {
                VUQ_LOG(VUQ_LOG_INFO, "m_state = %d, m_bStop=%d", m_state, m_bStop ? 1 : 0);
            }
        } else {
            VUQ_ASSERT(false);
        }
        m_pTimer->KillTimer(timer);
    }
    if (askUPnP) {
        const uint16_t port = m_pOwner->NetChecker_OnRequestUPnP(advised);
        if (port != 0) {
            Vuq_AutoLock lock(m_lock);
            m_usPortToTest = port;
            if (!m_bStop) {
                m_state = 1;
                VUQ_LOG(VUQ_LOG_INFO, "NetCheckerCmd::SendTcpMsgRequest() After UPnP %d", port);
                NetCheckerCmd::SendTcpMsgRequest(m_pSession, m_ticket, m_szPublicIP, port);
                AddRef();
                m_hTimerUPnP = m_pTimer->SetTimer(kTcpMessageWaitMs, this);
                if (m_hTimerUPnP == nullptr) Release();
            }
        } else {
            done = true;
        }
    }
    if (done) JobDone(0);
}

void NetCheckerSession::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer) {
            m_hTimer = nullptr;
        } else if (timer == m_hTimerUPnP) {
            m_hTimerUPnP = nullptr;
        }
    }
    TellCloseIfAll();
    Release();
}

void NetCheckerSession::VuqQuorSession_OnClose(IVuqQuorSession* session, int) {
    bool isMain = false;
    {
        Vuq_AutoLock lock(m_lock);
        isMain = session == m_pSession;
        if (isMain) {
            if (!m_bStop && m_state == 0 && !m_bOldLogin) {
                // A NetChecker that does not know the newer login closes on it:
                // once, the old login on a new connection.
                m_bOldLogin = true;
                if (Connect(false)) {
                    Release();  // the closed connection's reference
                    return;
                }
            }
            m_bClosed = true;
            if (!m_bStop) {
                m_bStop = true;
                StopSteps();
            }
        } else {
            bool found = false;
            for (auto it = m_acceptedSessions.begin(); it != m_acceptedSessions.end(); ++it) {
                if (*it == session) {
                    m_acceptedSessions.erase(it);
                    session->Release();
                    found = true;
                    break;
                }
            }
            VUQ_ASSERT(found);
            // The accepted session held no reference on this object.
            if (!found) return;
        }
    }
    if (isMain) LeaveDispatcher();
    TellCloseIfAll();
    if (isMain) Release();
}

void NetCheckerSession::StartNatTypeCheck(OrbalCore::ThreadPool::_THandle* udpSource) {
    NatTypeCheckerEventHandler* handler = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        VUQ_ASSERT(m_pNatTypeCheckerHandler == NULL);
        if (m_pNatTypeCheckerHandler != nullptr || m_bStop) return;
        handler = new NatTypeCheckerEventHandler();
        m_pNatTypeCheckerHandler = handler;
        m_bNatTestFinished = false;
        AddRef();
    }
    if (!ZarikNATTYpeChecker(handler, udpSource, m_info.szOtherNetCheckerIP, m_info.usOtherNetCheckerPort,
                             m_pConnector, this, m_pTimer, m_usPrivatePort)) {
        {
            Vuq_AutoLock lock(m_lock);
            m_bNatTestFinished = true;
            handler->Stop();
            if (!m_bStopped) {
                m_bStop = true;
                StopSteps();
            }
        }
        LeaveDispatcher();
        TellCloseIfAll();
        Release();
    }
}

void NetCheckerSession::OnNatTestResult(int natType, int hairpin, const char* tcpIp, uint16_t tcpPort) {
    bool symmetric = false;
    std::string page;
    {
        Vuq_AutoLock lock(m_lock);
        symmetric = tcpIp == nullptr || tcpIp[0] == '\0' || std::strcmp(tcpIp, m_szPublicIP) != 0 ||
                    tcpPort != m_usPublicPort;
        page = m_info.szLogfile;
    }
    m_pOwner->NetChecker_OnNatTypeResult(natType, hairpin, symmetric, page.empty() ? nullptr : page.c_str());
}

void NetCheckerSession::OnNatTestFinished() {
    {
        Vuq_AutoLock lock(m_lock);
        m_bNatTestFinished = true;
        if (!m_bStopped) {
            m_bStop = true;
            StopSteps();
        }
    }
    LeaveDispatcher();
    TellCloseIfAll();
    Release();
}
