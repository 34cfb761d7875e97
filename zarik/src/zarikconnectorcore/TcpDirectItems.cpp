#include "zarikconnectorcore/TcpDirectItems.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "VuqBase/Vuq_BinaryScanner.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/localtime.h"
#include "plat/thread.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikSheaf.h"
#include "zarikconnectorcore/DirectAuth.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

#define ITEM_LOG(...) m_log.Add(__LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Shared parts

TcpDirectItemBase::TcpDirectItemBase(ZarikConnectorMain* connector, const char* title)
    : ConnectorItem(connector, title) {}

void TcpDirectItemBase::SendFrame(const std::string& frame) {
    if (m_pSChannel != nullptr) m_pSChannel->Send(frame.data(), static_cast<uint32_t>(frame.size()));
}

namespace {

class NetCheckerHolepunchAddress final : public IZarikHolepunchAddress {
public:
    explicit NetCheckerHolepunchAddress(_IZarikNetCheckerAddressSessionEvents* events)
        : m_pSession(new NetCheckerGetAddressSession(events)) {}
    bool Start(const char* host, uint16_t port, IOrbalConnector* connector) override {
        return m_pSession->Start(host, port, connector);
    }
    void Close() override { m_pSession->Close(); }
    uint16_t GetPublicPort() override { return m_pSession->GetPublicPort(); }
    uint16_t GetLocalPort() override { return m_pSession->GetPrivatePort(); }
    void Release() override {
        m_pSession->Release();
        delete this;
    }

private:
    NetCheckerGetAddressSession* m_pSession;
};

}  // namespace

IZarikHolepunchAddress* NewNetCheckerHolepunchAddress(_IZarikNetCheckerAddressSessionEvents* events) {
    return new NetCheckerHolepunchAddress(events);
}

bool TcpDirectItemBase::StartNetChecker() {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    IZarikHolepunchAddress* address = settings.newHolepunchAddress ? settings.newHolepunchAddress(this)
                                                                   : NewNetCheckerHolepunchAddress(this);
    if (address == nullptr) return false;
    AddRef();  // the NetChecker connection's events
    const std::string host = m_pConnector->GetNetCheckerHost();
    if (!address->Start(host.c_str(), m_pConnector->GetNetCheckerTcpPort(), settings.connector)) {
        address->Release();
        Release();
        return false;
    }
    m_pNetChecker = address;
    return true;
}

void TcpDirectItemBase::DropNetChecker() {
    if (m_pNetChecker == nullptr) return;
    m_pNetChecker->Release();
    m_pNetChecker = nullptr;
}

IVuqQuorSession* TcpDirectItemBase::ConnectSession(const std::string& host, uint16_t port, int priority,
                                                   uint16_t localPort, bool reuse) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    IVuqQuorSession* session = settings.newQuorSession ? settings.newQuorSession() : VuqQuorSession::Create();
    if (session == nullptr) return nullptr;
    session->SetEvents(this);
    AddRef();  // the connection's events
    if (!session->Connect(host.c_str(), port, settings.connector, priority, localPort, reuse, -1)) {
        session->Release();
        Release();
        return nullptr;
    }
    return session;
}

void TcpDirectItemBase::SendPing(const std::string& peerId, const std::string& ip, uint16_t port) {
    ZarikAliveChecker* checker = m_pConnector->GetSettings().aliveChecker;
    if (checker == nullptr) return;
    Vuq_AutoLock lock(m_pingLock);
    AddRef();  // the pending ping's
    m_nPingTrid = checker->SendPing(peerId.c_str(), ip.c_str(), port, this);
}

void TcpDirectItemBase::CancelPing() {
    int trid = 0;
    {
        Vuq_AutoLock lock(m_pingLock);
        trid = m_nPingTrid;
        m_nPingTrid = 0;
    }
    if (trid == 0) return;
    m_pConnector->GetSettings().aliveChecker->CancelPing(trid);
    Release();
}

void TcpDirectItemBase::DropSession(IVuqQuorSession*& slot) {
    if (slot == nullptr) return;
    slot->Release();
    slot = nullptr;
}

void TcpDirectItemBase::SendAuth(IVuqQuorSession* session, uint8_t isActive) {
    std::string nonce;
    const std::string body = DirectAuth::OpenBody(DirectAuth::Key(), isActive, m_strTicket, &nonce);
    if (body.empty()) {
        ITEM_LOG("no random bytes for the key's proof: connection closed");
        session->Close();
        return;
    }
    m_authNonces[session] = nonce;
    session->Send(ZARIK_AUTH_TCP_DIRECT_SESSION, body.data(), static_cast<uint32_t>(body.size()));
}

int TcpDirectItemBase::ReadAuthAnswer(IVuqQuorSession* session, _IQuorPacket* packet, uint8_t isActive) {
    auto found = m_authNonces.find(session);
    const std::string nonce = found != m_authNonces.end() ? found->second : std::string();
    const int result = DirectAuth::ReadAnswer(DirectAuth::Key(), packet->GetBody(), packet->GetBodyDataLen(),
                                              isActive, m_strTicket, nonce);
    if (result == DirectAuth::kUnproven) ITEM_LOG("ZARIK_AUTH_TCP_DIRECT_SESSION_RES without proof of the key");
    if (result == DirectAuth::kResultKeyWanted) ITEM_LOG("ZARIK_AUTH_TCP_DIRECT_SESSION_RES refused: the peer has no key");
    return result;
}

// ---------------------------------------------------------------------------
// TcpDirectConnectItem

TcpDirectConnectItem::TcpDirectConnectItem(ZarikConnectorMain* connector)
    : TcpDirectItemBase(connector, "TCP_DIRECT_CONNECT\n") {}

bool TcpDirectConnectItem::Start(const char* target, _IZarikTcpConnectResultHandler* handler,
                                 const std::string& ticket, int qos, int serviceKey, int sessionType) {
    ITEM_LOG("Start( target=%s, ticket=%s, qos=%d )", target, ticket.c_str(), qos);
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    Vuq_AutoLock lock(m_lock);
    m_pResultHandler = handler;
    m_strTicket = ticket;
    m_nQoS = qos;
    m_nServiceKey = serviceKey;
    m_nSessionType = sessionType;
    IZarikSignalingChannel* channel = settings.network->CreateChannel(target);
    if (channel == nullptr) {
        Zarik::SetError(51, "SignalingNetwork error code=%d", settings.network->GetLastErrorCode());
        ITEM_LOG("SChannel Create Fail. [%s]", Zarik::GetErrorMessage());
        m_log.Flush(3);
        m_bDead = true;
        return false;
    }
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    m_strPeerId = channel->GetPeerId();
    m_strTarget = target;
    ITEM_LOG("MyInfo peer=%s", settings.network->GetMyContactAddress());
    SendRequest();
    return true;
}

bool TcpDirectConnectItem::Resend() {
    ++m_nRetryCount;
    ITEM_LOG("SChannel Create Retry(retry count=%d), m_state=%d", m_nRetryCount, m_state);
    _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
    IZarikSignalingChannel* channel = network->CreateChannel(m_strTarget.c_str());
    if (channel == nullptr) {
        ITEM_LOG("channel create fail. error=%d, msg=[%s]", network->GetLastErrorCode(), network->GetErrorMsg());
        return false;
    }
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    SendRequest();  // the answer's wait starts again
    return true;
}

void TcpDirectConnectItem::SendRequest() {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    FrameWriter body;
    body.Text16(m_strTicket);
    body.Text8(settings.privateIp);
    body.Text8(settings.publicIp);
    body.U16(settings.listenPort);
    body.U32(5);
    body.U32(static_cast<uint32_t>(m_nQoS));
    body.U8(settings.tcpInboundable ? 1 : 0);
    body.U32(static_cast<uint32_t>(m_pConnector->GetNetType()));
    body.U32(static_cast<uint32_t>(m_nServiceKey));
    body.U32(static_cast<uint32_t>(m_nSessionType));
    body.U8(m_pConnector->GetTcpSymmetric() ? 1 : 0);
    m_state = 1;
    ITEM_LOG("Send_ZARIK_REQC_TCP_DIRECT, addr=[%s, %s, %d], ticket=%s", settings.privateIp.c_str(),
             settings.publicIp.c_str(), settings.listenPort, m_strTicket.c_str());
    SendFrame(body.Frame(ZARIK_REQC_TCP_DIRECT));
    if (m_hTimer_WaitREQC_RES_TimeOut == nullptr) {
        m_hTimer_WaitREQC_RES_TimeOut = ArmTimer(15000);
    } else {
        m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_WaitREQC_RES_TimeOut, 15000);
    }
}

void TcpDirectConnectItem::Report(int code, IOrbalSession* session, const std::string& text) {
    _IZarikTcpConnectResultHandler* handler = nullptr;
    Vuq_AutoLock lock(m_handlerLock);
    handler = m_pResultHandler;
    m_pResultHandler = nullptr;
    if (handler != nullptr) {
        handler->OnDirectConnectResult(m_pConnector, this, code, session, m_strPeerId.c_str(), text.c_str());
    } else if (session != nullptr) {
        session->Close();
    }
}

void TcpDirectConnectItem::Fail(int code, const std::string& text, int line) {
    m_bDead = true;
    m_log.Add(line, "FAIL (%d) %s, m_state=%d, m_cancelType=%d", code, text.c_str(), m_state, m_nCancelType);
    m_log.Flush(3);
    CloseAll();
    m_pConnector->RemoveConnectItem(this);
}

void TcpDirectConnectItem::CloseAll() {
    if (m_pSChannel != nullptr) m_pSChannel->Close();
    if (m_pPublicSession != nullptr) m_pPublicSession->Close();
    if (m_pPrivateSession != nullptr) m_pPrivateSession->Close();
    if (m_pHolepunchingSession != nullptr) m_pHolepunchingSession->Close();
    if (m_pNetChecker != nullptr) m_pNetChecker->Close();
    KillTimer(&m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(&m_hTimer_WaitREQC_RES_TimeOut);
    KillTimer(&m_hTimer_AliveCheck);
}

void TcpDirectConnectItem::RelayHint(int delayMs) {
    Vuq_AutoLock lock(m_handlerLock);
    if (m_pResultHandler != nullptr) m_pResultHandler->OnRecvREQC_RES(m_pConnector, this, m_bPeerInbound, delayMs);
}

bool TcpDirectConnectItem::Cancel(int type) {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bCanceled) return true;
        if (m_bDead) return false;
        m_bCanceled = true;
        m_nCancelType = type;
        ITEM_LOG("Cancel. m_pSChannel=%p, m_state=%d, m_cancelType=%d", (void*)m_pSChannel, m_state, type);
        if (m_pSChannel != nullptr && m_state > 0) {
            FrameWriter empty;
            SendFrame(empty.Frame(ZARIK_REQC_TCP_DIRECT_CANCEL));
        }
        Fail(2, "user canceled", __LINE__);
    }
    CancelPing();
    Report(2, nullptr, "user canceled");
    return true;
}

void TcpDirectConnectItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data,
                                                           uint32_t length) {
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) return;
    bool relayHint = false;
    bool failReport = false;
    std::string failText;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bDead || m_bCanceled) return;
        try {
            Vuq_BinaryScanner scanner;
            scanner.SetData(body, static_cast<int>(bodyLength));
            if (command == ZARIK_REQC_TCP_DIRECT_RES) {
                KillTimer(&m_hTimer_WaitREQC_RES_TimeOut);
                if (m_state != 1) {
                    ITEM_LOG("error : recv ZARIK_REQC_TCP_DIRECT_RES invalid state, state=%d", m_state);
                    m_log.Flush(2);
                    return;
                }
                scanner.ReadString8(m_strPeerPrivateIp);
                scanner.ReadString8(m_strPeerPublicIp);
                m_usPeerPort = scanner.ReadU16();
                const uint32_t version = scanner.GetRemaining() >= 4 ? scanner.ReadU32() : 1;
                uint32_t netType = kNetTypeUnknown;
                if (version >= 2) {
                    m_bPeerInbound = scanner.ReadU8() != 0;
                    netType = scanner.ReadU32();
                }
                if (version >= 3) m_bPeerSymmetric = scanner.ReadU8() != 0;
                ITEM_LOG("recv ZARIK_REQC_TCP_DIRECT_RES, protocol ver=%u, PublicTcpInboundable=%d, net type=%u, his "
                         "addr = [%s, %s, %d], m_state=%d",
                         version, m_bPeerInbound ? 1 : 0, netType, m_strPeerPrivateIp.c_str(),
                         m_strPeerPublicIp.c_str(), m_usPeerPort, m_state);
                m_state = 2;
                const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
                if (m_bPeerInbound && m_strPeerPublicIp != settings.publicIp) {
                    m_pPublicSession = ConnectSession(m_strPeerPublicIp, m_usPeerPort, NORMAL_SERVER);
                    ITEM_LOG("connect to Public(%s:%d)%s", m_strPeerPublicIp.c_str(), m_usPeerPort,
                             m_pPublicSession != nullptr ? "" : " fail!. ");
                    relayHint = true;
                } else {
                    SendPing(m_strPeerId, m_strPeerPrivateIp, m_usPeerPort);
                    m_hTimer_AliveCheck = ArmTimer(200);
                }
            } else if (command == ZARIK_REQC_TCP_HOLEPUNCHING_RES) {
                ITEM_LOG("recv ZARIK_REQC_TCP_HOLEPUNCHING_RES, ticket=%s", m_strTicket.c_str());
                KillTimer(&m_hTimer_WaitREQC_RES_TimeOut);
                if (m_state != 4) {
                    ITEM_LOG("error : recv ZARIK_REQC_TCP_HOLEPUNCHING_RES invalid state, state=%d", m_state);
                    m_log.Flush(2);
                    return;
                }
                scanner.ReadU32();  // always 1
                m_usPeerHolepunchingPort = scanner.ReadU16();
                m_state = 5;
                if (m_usPeerHolepunchingPort != 0) {
                    ITEM_LOG("Holepunching Connect [%s:%d]", m_strPeerPublicIp.c_str(), m_usPeerHolepunchingPort);
                    // From the port the NetChecker connection keeps, so that
                    // the NAT mapping the peer was told about is used.
                    m_pHolepunchingSession = ConnectSession(m_strPeerPublicIp, m_usPeerHolepunchingPort, P2P_SERVER,
                                                            m_usHolepunchingLocalPort, true);
                    if (m_pHolepunchingSession == nullptr) ITEM_LOG("Holepunching Connect return false");
                }
                relayHint = true;
            } else if (command == ZARIK_REQC_TCP_DIRECT_FAIL) {
                const uint16_t code = scanner.ReadU16();
                ITEM_LOG("recv ZARIK_REQC_TCP_DIRECT_FAIL(%d), m_state=%d", code, m_state);
                char text[96];
                std::snprintf(text, sizeof(text), "recv ZARIK_REQC_TCP_DIRECT_FAIL, usResCode=%d", code);
                failText = text;
                Fail(3, failText, __LINE__);
                Zarik::SetError(3, "%s", text);
                failReport = true;
            } else {
                ITEM_LOG("recv unexpected packet cmmd=0x%04x, state=%d", command, m_state);
                m_log.Flush(3);
            }
        } catch (const Vuq_BinaryScannerException& error) {
            ITEM_LOG("ZarikSignalingChannel_OnReceive(cmmd=0x%04x), Vuq_BinaryReaderException(%d)", command,
                     error.m_nErrorCode);
            m_log.Flush(2);
            if (m_pSChannel != nullptr) m_pSChannel->Close();
            return;
        }
    }
    if (failReport) {
        CancelPing();
        Report(3, nullptr, failText);
        return;
    }
    if (relayHint) {
        Vuq_AutoLock lock(m_handlerLock);
        if (m_pResultHandler != nullptr) m_pResultHandler->OnRecvREQC_RES(m_pConnector, this, m_bPeerInbound, 700);
    }
}

void TcpDirectConnectItem::ZarikAliveChecker_OnReceivePong(int, const char* peerId, const char*, uint16_t) {
    bool relayHint = false;
    {
        Vuq_AutoLock lock(m_lock);
        {
            Vuq_AutoLock pingLock(m_pingLock);
            if (m_nPingTrid != 0) {
                m_nPingTrid = 0;
                // The ping's reference goes below, outside the locks.
            } else {
                return;  // canceled meanwhile
            }
        }
        if (m_bDead || m_bCanceled || m_state != 2) {
            ITEM_LOG("ZarikAliveChecker_OnReceivePong() late. m_bDead=%d, m_state=%d", m_bDead ? 1 : 0, m_state);
        } else if (peerId != nullptr && m_strPeerId == peerId) {
            ITEM_LOG("ZarikAliveChecker_OnReceivePong() success");
            m_pPrivateSession = ConnectSession(m_strPeerPrivateIp, m_usPeerPort, P2P_SERVER);
            if (m_pPrivateSession != nullptr) {
                KillTimer(&m_hTimer_AliveCheck);
                m_state = 6;
                ITEM_LOG("connect to Private(%s:%d)", m_strPeerPrivateIp.c_str(), m_usPeerPort);
                relayHint = true;
            } else {
                ITEM_LOG("connect to Private(%s:%d) fail!. ", m_strPeerPrivateIp.c_str(), m_usPeerPort);
                m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_AliveCheck, 0);
            }
        } else {
            ITEM_LOG("ZarikAliveChecker_OnReceivePong() from mismatch. szFromServiceId=%s", peerId);
            m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_AliveCheck, 0);
        }
    }
    if (relayHint) {
        Vuq_AutoLock lock(m_handlerLock);
        if (m_pResultHandler != nullptr) m_pResultHandler->OnRecvREQC_RES(m_pConnector, this, m_bPeerInbound, 700);
    }
    Release();  // the ping's
}

void TcpDirectConnectItem::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    if (error != 0) {
        VuqQuorSession_OnClose(session, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (m_nQoS == 1 && session->GetOrbalSession() != nullptr) session->GetOrbalSession()->SetNoDelay(true);
    SendAuth(session, 1);
}

void TcpDirectConnectItem::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    if (packet->GetCMMD() != ZARIK_AUTH_TCP_DIRECT_SESSION_RES) return;
    const char* which = session == m_pPrivateSession       ? "private"
                        : session == m_pHolepunchingSession ? "holepunching"
                                                            : "public";
    IOrbalSession* won = nullptr;
    int refused = 0;
    {
        Vuq_AutoLock lock(m_lock);
        const int result = ReadAuthAnswer(session, packet, 1);
        if (result != 0) {
            ITEM_LOG("%s connect out session ZARIK_AUTH_TCP_DIRECT_SESSION_RES fail(res code=%d), m_state=%d", which,
                     result, m_state);
            session->Close();
            if (result != DirectAuth::kResultKeyWanted && result != DirectAuth::kResultKeyRefused) return;
            // Refused for the key: no other connection can do better.
            refused = result;
        } else if (m_bDead || m_bCanceled) {
            session->Close();
            return;
        } else {
            ITEM_LOG("SUCCESS by %s connect out session, m_state=%d", which, m_state);
            m_bDead = true;
            m_log.Flush(1);
            won = session->Detach();
            // The winner leaves its slot; it has no close event any more.
            if (session == m_pPrivateSession) m_pPrivateSession = nullptr;
            if (session == m_pPublicSession) m_pPublicSession = nullptr;
            if (session == m_pHolepunchingSession) m_pHolepunchingSession = nullptr;
            CloseAll();
            m_pConnector->RemoveConnectItem(this);
        }
    }
    if (refused != 0) {
        FailForKey(refused == DirectAuth::kResultKeyRefused);
        return;
    }
    CancelPing();
    Report(won != nullptr ? 0 : 31, won, won != nullptr ? "connect out success" : "all connecting session fail");
    session->Release();  // the creator's, after the handler took the transport over
    Release();           // the connection's
}

void TcpDirectConnectItem::VuqQuorSession_OnClose(IVuqQuorSession* session, int error) {
    bool report = false;
    int code = 31;
    std::string text;
    {
        Vuq_AutoLock lock(m_lock);
        IVuqQuorSession*& slot = session == m_pPrivateSession       ? m_pPrivateSession
                                 : session == m_pHolepunchingSession ? m_pHolepunchingSession
                                                                     : m_pPublicSession;
        if (slot != session) return;
        if (!m_bDead) {
            ITEM_LOG("%s session closed(%d). m_state=%d",
                     session == m_pPrivateSession       ? "private"
                     : session == m_pHolepunchingSession ? "holepunching"
                                                         : "public",
                     error, m_state);
        }
        DropSession(slot);
        if (!m_bDead && !HasSessions() && m_pSChannel == nullptr && m_hTimer_TimeOutAfterChannelClosed == nullptr) {
            code = m_bCanceled ? 2 : 31;
            text = m_bCanceled ? "user canceled" : "all connecting session fail";
            Fail(code, text, __LINE__);
            report = true;
        }
    }
    if (report) {
        CancelPing();
        Report(code, nullptr, text);
    }
    Release();  // the connection's
}

void TcpDirectConnectItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char* text) {
    bool report = false;
    int code = reason;
    std::string resultText = text != nullptr ? text : "";
    {
        Vuq_AutoLock lock(m_lock);
        m_pSChannel = nullptr;
        if (!m_bDead) {
            if (reason == DirectAuth::kKeyFailCode && !m_bCanceled) {
                // The peer refused the contact session for the key: no new
                // channel, nor a connection, can get past it.
                Fail(code, resultText, __LINE__);
                report = true;
            } else if (m_state >= 2 || reason < 11 || reason > 15) {
                ITEM_LOG("m_hTimer_TimeOutAfterChannelClosed start by SChannel Closed(%d:%s), m_state=%d", reason,
                         resultText.c_str(), m_state);
                if (m_hTimer_TimeOutAfterChannelClosed == nullptr) m_hTimer_TimeOutAfterChannelClosed = ArmTimer(1000);
            } else if (reason == 14 && m_nRetryCount < 2 && !m_bCanceled && Resend()) {
                // The contact session closed before any answer: a new
                // channel carries the same request.
            } else {
                Fail(code, resultText, __LINE__);
                report = true;
            }
        }
    }
    if (report) {
        CancelPing();
        Report(code, nullptr, resultText);
    }
    Release();  // the channel's
}

void TcpDirectConnectItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    bool report = false;
    int code = 0;
    std::string text;
    {
        Vuq_AutoLock lock(m_lock);
        m_pConnector->GetSettings().timer->KillTimer(timer);
        if (m_bDead) return;
        if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            if (!HasSessions()) {
                code = 34;
                text = "time out after channel closed";
                Fail(code, text, __LINE__);
                report = true;
            }
        } else if (timer == m_hTimer_WaitREQC_RES_TimeOut) {
            if (m_state == 1 || m_state == 4) {
                FrameWriter empty;
                SendFrame(empty.Frame(ZARIK_REQC_TCP_DIRECT_CANCEL));
                code = 35;
                text = "time out : recv REQC_RES";
                Fail(code, text, __LINE__);
                report = true;
            }
        } else if (timer == m_hTimer_AliveCheck && m_state == 2 && !m_bCanceled) {
            const bool mySymmetric = m_pConnector->GetTcpSymmetric();
            if (mySymmetric || m_bPeerSymmetric) {
                // No pong and a NAT that maps each connection anew: holes
                // cannot be punched, the relayed attempt starts at once.
                ITEM_LOG("FAIL by m_hTimer_AliveCheck, tcp symmetric(%d, %d).", mySymmetric ? 1 : 0,
                         m_bPeerSymmetric ? 1 : 0);
                code = -1;
            } else {
                ITEM_LOG("timeout, holepunching start");
                m_state = 3;
                if (!StartNetChecker()) {
                    ITEM_LOG("Connection to Netchecker for holepunching failed");
                    code = -700;
                }
            }
        }
    }
    if (code == -1 || code == -700) {
        RelayHint(code == -1 ? 1 : 700);
        return;
    }
    if (report) {
        CancelPing();
        Report(code, nullptr, text);
    }
}

void TcpDirectConnectItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) m_hTimer_TimeOutAfterChannelClosed = nullptr;
        if (timer == m_hTimer_WaitREQC_RES_TimeOut) m_hTimer_WaitREQC_RES_TimeOut = nullptr;
        if (timer == m_hTimer_AliveCheck) m_hTimer_AliveCheck = nullptr;
    }
    Release();  // the timer's
}

void TcpDirectConnectItem::NetCheckerAddressSession_OnJobDone(int error) {
    if (error != 0) {
        bool hint = false;
        {
            Vuq_AutoLock lock(m_lock);
            ITEM_LOG("NetCheckerAddressSession_OnJobDone( error = %d) ", error);
            hint = !m_bDead && !m_bCanceled;
        }
        if (hint) RelayHint(700);
        NetCheckerAddressSession_OnClose();  // no further event comes
        return;
    }
    Vuq_AutoLock lock(m_lock);
    ITEM_LOG("NetCheckerAddressSession_OnJobDone(), %d, %d, %p", m_bDead ? 1 : 0, m_bCanceled ? 1 : 0,
             (void*)m_pSChannel);
    if (m_pNetChecker == nullptr) return;
    if (m_bDead || m_bCanceled || m_pSChannel == nullptr) {
        m_pNetChecker->Close();
        return;
    }
    const uint16_t publicPort = m_pNetChecker->GetPublicPort();
    m_usHolepunchingLocalPort = m_pNetChecker->GetLocalPort();
    FrameWriter body;
    body.U32(1);
    body.U16(publicPort);
    m_state = 4;
    ITEM_LOG("Send_ZARIK_REQC_TCP_HOLEPUNCHING, addr = [%d]", publicPort);
    SendFrame(body.Frame(ZARIK_REQC_TCP_HOLEPUNCHING));
    // The wait of the first answer was killed when it came; its handle may
    // still be set until the kill is reported, then a fresh wait is armed.
    if (m_hTimer_WaitREQC_RES_TimeOut == nullptr ||
        !m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_WaitREQC_RES_TimeOut, 12000)) {
        m_hTimer_WaitREQC_RES_TimeOut = ArmTimer(12000);
    }
}

void TcpDirectConnectItem::NetCheckerAddressSession_OnClose() {
    {
        Vuq_AutoLock lock(m_lock);
        ITEM_LOG("NetCheckerAddressSession_OnClose()");
        DropNetChecker();
    }
    Release();  // the NetChecker connection's
}

void TcpDirectConnectItem::FailForKey(bool peerHasKey) {
    const std::string text = DirectAuth::KeyFailText(peerHasKey);
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bDead || m_bCanceled) return;
        Fail(DirectAuth::kKeyFailCode, text, __LINE__);
    }
    CancelPing();
    Report(DirectAuth::kKeyFailCode, nullptr, text);
}

bool TcpDirectConnectItem::TakeIncoming(IVuqQuorSession* session) {
    Vuq_AutoLock lock(m_lock);
    if (m_bDead || m_bCanceled || m_state < 1 || m_pAcceptedSession != nullptr) return false;
    m_bDead = true;
    AddRef();  // the incoming session's
    session->AddRef();
    m_pAcceptedSession = session;
    CloseAll();
    m_pConnector->RemoveConnectItem(this);
    return true;
}

void TcpDirectConnectItem::IncomingSent(IVuqQuorSession* session) {
    IOrbalSession* won = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pAcceptedSession) return;
        char ip[32] = {};
        uint16_t port = 0;
        session->GetRemoteAddress(&port, ip, sizeof(ip));
        ITEM_LOG("SUCCESS by incoming session(%s:%d)", ip, port);
        m_log.Flush(1);
        won = session->Detach();
        if (won != nullptr && m_nQoS == 1) won->SetNoDelay(true);
        m_pAcceptedSession = nullptr;
    }
    CancelPing();
    Report(won != nullptr ? 0 : 2, won, won != nullptr ? "accept success" : "accept fail by connection close");
    session->Release();
    Release();  // the incoming session's
}

void TcpDirectConnectItem::IncomingClosed(IVuqQuorSession* session) {
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pAcceptedSession) return;
        ITEM_LOG("FAIL by incoming session");
        m_log.Flush(3);
        m_pAcceptedSession = nullptr;
    }
    CancelPing();
    Report(2, nullptr, "accept fail by connection close");
    session->Release();
    Release();
}

// ---------------------------------------------------------------------------
// TcpDirectAcceptItem

void TcpDirectAcceptItem::Start(IZarikSignalingChannel* channel, const TcpDirectRequest& request) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    Vuq_AutoLock lock(m_lock);
    ITEM_LOG("Start( from=%s, ticket=%s, bPublicTcpInboundable=%d, peerNetType=%u, qos=%u ) HisPrivate=%s, "
             "HisPublic=%s, port=%d )",
             channel->GetPeerId(), request.ticket.c_str(), request.inbound ? 1 : 0, request.netType, request.qos,
             request.privateIp.c_str(), request.publicIp.c_str(), request.port);
    m_strPeerId = channel->GetPeerId();
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    m_request = request;
    m_request.privateIp = m_request.privateIp.substr(0, 31);
    m_request.publicIp = m_request.publicIp.substr(0, 31);
    m_strTicket = request.ticket;
    m_nQoS = static_cast<int>(request.qos);
    if (request.inbound && m_request.publicIp != settings.publicIp) {
        m_pPublicSession = ConnectSession(m_request.publicIp, request.port, NORMAL_SERVER);
        ITEM_LOG("connect to Public(%s:%d)%s", m_request.publicIp.c_str(), request.port,
                 m_pPublicSession != nullptr ? "" : " fail!. ");
    } else {
        SendPing(m_strPeerId, m_request.privateIp, request.port);
    }
    FrameWriter body;
    body.Text8(settings.privateIp);
    body.Text8(settings.publicIp);
    body.U16(settings.listenPort);
    body.U32(3);
    body.U8(settings.tcpInboundable ? 1 : 0);
    body.U32(static_cast<uint32_t>(m_pConnector->GetNetType()));
    body.U8(m_pConnector->GetTcpSymmetric() ? 1 : 0);
    SendFrame(body.Frame(ZARIK_REQC_TCP_DIRECT_RES));
    m_hTimer_SelfDestroy = ArmTimer(60000);
}

void TcpDirectAcceptItem::ChangeTicket(const std::string& ticket) {
    Vuq_AutoLock lock(m_lock);
    ITEM_LOG("Ticket for %p changed [%s->%s]", (void*)this, m_strTicket.c_str(), ticket.c_str());
    m_strTicket = ticket;
}

bool TcpDirectAcceptItem::OnAcceptedSessionAuthComplete(IVuqQuorSession* session, const std::string& nonce) {
    Vuq_AutoLock lock(m_lock);
    if (m_bDead) return false;
    if (!nonce.empty() && !m_usedNonces.insert(nonce).second) {
        ITEM_LOG("ZARIK_AUTH_TCP_DIRECT_SESSION with a nonce used before refused ( %p )", (void*)session);
        m_log.Flush(2);
        return false;
    }
    ITEM_LOG("OnAcceptedSessionAuthComplete( %p )", (void*)session);
    session->AddRef();
    AddRef();  // the connection's events
    m_listAcceptedSession.push_back(session);
    session->SetEvents(this);
    return true;
}

void TcpDirectAcceptItem::Stop() {
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bDead) return;
        m_bDead = true;
        CloseAll();
    }
    CancelPing();
}

void TcpDirectAcceptItem::CloseAll() {
    if (m_pSChannel != nullptr) m_pSChannel->Close();
    if (m_pPublicSession != nullptr) m_pPublicSession->Close();
    if (m_pPrivateSession != nullptr) m_pPrivateSession->Close();
    if (m_pHolepunchingSession != nullptr) m_pHolepunchingSession->Close();
    if (m_pNetChecker != nullptr) m_pNetChecker->Close();
    for (IVuqQuorSession* session : m_listAcceptedSession) session->Close();
    KillTimer(&m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(&m_hTimer_SelfDestroy);
}

void TcpDirectAcceptItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data,
                                                          uint32_t length) {
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) return;
    Vuq_AutoLock lock(m_lock);
    if (m_bDead) return;
    if (command == ZARIK_REQC_TCP_DIRECT_CANCEL) {
        m_bDead = true;
        ITEM_LOG("FAIL by recv ZARIK_REQC_TCP_DIRECT_CANCEL");
        m_log.Flush(1);
        CloseAll();
        m_pConnector->RemoveAcceptItem(this);
        return;
    }
    if (command == ZARIK_REQC_TCP_HOLEPUNCHING) {
        try {
            Vuq_BinaryScanner scanner;
            scanner.SetData(body, static_cast<int>(bodyLength));
            const uint32_t one = scanner.ReadU32();
            m_usPeerHolepunchingPort = scanner.ReadU16();
            ITEM_LOG("recv ZARIK_REQC_TCP_HOLEPUNCHING [%u, %d]", one, m_usPeerHolepunchingPort);
        } catch (const Vuq_BinaryScannerException& error) {
            ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryReaderException(%d)", error.m_nErrorCode);
            m_log.Flush(3);
            if (m_pSChannel != nullptr) m_pSChannel->Close();
            return;
        }
        if (m_pNetChecker != nullptr) {
            ITEM_LOG("error : hole punching already running");
            m_log.Flush(2);
            return;
        }
        if (StartNetChecker()) {
            ITEM_LOG("connect to netchecker %s:%d", m_pConnector->GetNetCheckerHost().c_str(),
                     m_pConnector->GetNetCheckerTcpPort());
        } else {
            // Nothing is answered: the requester's wait runs out.
            ITEM_LOG("Connection to NetChecker for holepunching failed, code=%d", Zarik::GetErrorCode());
        }
        return;
    }
    ITEM_LOG("error : unexpected packet cmmd( cmmd=0x%04x, body len=%d )", command, static_cast<int>(bodyLength));
    m_log.Flush(2);
}

void TcpDirectAcceptItem::NetCheckerAddressSession_OnJobDone(int error) {
    if (error != 0) {
        {
            Vuq_AutoLock lock(m_lock);
            ITEM_LOG("Connection to NetChecker Error [%d]", error);
        }
        NetCheckerAddressSession_OnClose();  // no further event comes
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (m_pNetChecker == nullptr || m_bDead || m_pSChannel == nullptr) return;
    const uint16_t publicPort = m_pNetChecker->GetPublicPort();
    FrameWriter body;
    body.U32(1);
    body.U16(publicPort);
    ITEM_LOG("send ZARIK_REQC_HOLEPUNCHING_RES [%d]", publicPort);
    SendFrame(body.Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES));
    // From the port the NetChecker connection keeps: the requester connects
    // to its public mapping at the same time.
    m_pHolepunchingSession = ConnectSession(m_request.publicIp, m_usPeerHolepunchingPort, P2P_SERVER,
                                            m_pNetChecker->GetLocalPort(), true);
    ITEM_LOG(m_pHolepunchingSession != nullptr ? "connect to Holepunching(%s:%d)"
                                               : "connect of HolepunchingSession(%s:%d) fail!. ",
             m_request.publicIp.c_str(), m_usPeerHolepunchingPort);
}

void TcpDirectAcceptItem::NetCheckerAddressSession_OnClose() {
    {
        Vuq_AutoLock lock(m_lock);
        DropNetChecker();
    }
    Release();  // the NetChecker connection's
}

void TcpDirectAcceptItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int, const char*) {
    {
        Vuq_AutoLock lock(m_lock);
        m_pSChannel = nullptr;
        if (!m_bDead && m_hTimer_TimeOutAfterChannelClosed == nullptr) {
            ITEM_LOG("ZarikSignalingChannel_OnClosed(), SetTimer - m_hTimer_TimeOutAfterChannelClosed");
            m_hTimer_TimeOutAfterChannelClosed = ArmTimer(60000);
        }
    }
    Release();  // the channel's
}

void TcpDirectAcceptItem::ZarikAliveChecker_OnReceivePong(int, const char* peerId, const char*, uint16_t) {
    {
        Vuq_AutoLock lock(m_lock);
        {
            Vuq_AutoLock pingLock(m_pingLock);
            if (m_nPingTrid == 0) return;
            m_nPingTrid = 0;
        }
        if (peerId != nullptr && m_strPeerId == peerId) {
            ITEM_LOG("ZarikAliveChecker_OnReceivePong() success");
            if (!m_bDead && m_pPrivateSession == nullptr && m_pHolepunchingSession == nullptr) {
                m_pPrivateSession = ConnectSession(m_request.privateIp, m_request.port, P2P_SERVER);
                ITEM_LOG("connect to Private(%s:%d)%s", m_request.privateIp.c_str(), m_request.port,
                         m_pPrivateSession != nullptr ? "" : " fail!. ");
            }
        } else {
            ITEM_LOG("ZarikAliveChecker_OnReceivePong() from mismatch. szFromServiceId=%s", peerId);
        }
    }
    Release();  // the ping's
}

void TcpDirectAcceptItem::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    if (error != 0) {
        VuqQuorSession_OnClose(session, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (session == m_pHolepunchingSession) {
        // The requester authenticates this one.
        ITEM_LOG("Holepunching connect ok. wait ZARIK_AUTH_TCP_DIRECT_SESSION");
        return;
    }
    ITEM_LOG("%s connect ok. send ZARIK_AUTH_TCP_DIRECT_SESSION", session == m_pPrivateSession ? "Private" : "Public");
    SendAuth(session, 0);
}

void TcpDirectAcceptItem::OnRecvHolepunchingAuth(IVuqQuorSession* session, _IQuorPacket* packet) {
    const std::string key = DirectAuth::Key();
    // Whoever reaches the punched port must prove it is the requester: by
    // the ticket, and with a key by its proof too. A requester that the key
    // stands in the way of (it has none, another, or one when this
    // endpoint has none) is refused with that reason.
    const uint16_t keyRefusal = DirectAuth::KeyRefusal(key, packet->GetBody(), packet->GetBodyDataLen());
    DirectAuth::Open open;
    if (!DirectAuth::ReadOpen(keyRefusal != 0 ? "" : key, packet->GetBody(), packet->GetBodyDataLen(), &open)) {
        ITEM_LOG("VuqQuorSession_OnRecvPacket(ZARIK_AUTH_TCP_DIRECT_SESSION), Vuq_BinaryReaderException(%d)", 200);
        session->Close();
        return;
    }
    if (m_bHolepunchingAuth || open.ticket != m_strTicket || keyRefusal != 0) {
        ITEM_LOG("Holepunching session recv ZARIK_AUTH_TCP_DIRECT_SESSION, %s (isactive=%d)",
                 keyRefusal == DirectAuth::kResultKeyWanted ? "the peer has a key and this endpoint none"
                 : keyRefusal != 0                          ? "no proof of the key"
                                                            : "ticket mismatch",
                 open.isActive);
        m_log.Flush(2);
        const std::string refused = DirectAuth::AnswerBody(key, keyRefusal != 0 ? keyRefusal : 1, open);
        session->Send(ZARIK_AUTH_TCP_DIRECT_SESSION_RES, refused.data(), static_cast<uint32_t>(refused.size()));
        session->Close();
        return;
    }
    m_bHolepunchingAuth = true;
    ITEM_LOG("Holepunching session recv ZARIK_AUTH_TCP_DIRECT_SESSION");
    const std::string accepted = DirectAuth::AnswerBody(key, 0, open);
    session->Send(ZARIK_AUTH_TCP_DIRECT_SESSION_RES, accepted.data(), static_cast<uint32_t>(accepted.size()));
}

void TcpDirectAcceptItem::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    Vuq_AutoLock lock(m_lock);
    if (packet->GetCMMD() == ZARIK_AUTH_TCP_DIRECT_SESSION && session == m_pHolepunchingSession) {
        OnRecvHolepunchingAuth(session, packet);
        return;
    }
    if (packet->GetCMMD() != ZARIK_AUTH_TCP_DIRECT_SESSION_RES) {
        ITEM_LOG("error : unexpected packet cmmd( cmmd=0x%04x, body len=%d )", packet->GetCMMD(),
                 static_cast<int>(packet->GetBodyDataLen()));
        m_log.Flush(2);
        return;
    }
    if (packet->GetBodyDataLen() < 2) {
        ITEM_LOG("VuqQuorSession_OnRecvPacket(ZARIK_AUTH_TCP_DIRECT_SESSION_RES), Vuq_BinaryReaderException(%d)", 200);
    }
    const int result = ReadAuthAnswer(session, packet, 0);
    if (result != 0) {
        session->Close();
    } else if (session == m_pPublicSession) {
        m_bPublicAuth = true;
        ITEM_LOG("Public session recv ZARIK_AUTH_TCP_DIRECT_SESSION_RES");
    } else if (session == m_pPrivateSession) {
        m_bPrivateAuth = true;
        ITEM_LOG("Private session recv ZARIK_AUTH_TCP_DIRECT_SESSION_RES");
    }
}

uint32_t TcpDirectAcceptItem::VuqQuorSession_OnRecvRawData(IVuqQuorSession* session, const uint8_t* bytes,
                                                           uint32_t length) {
    IOrbalSession* won = nullptr;
    int serviceKey = 0;
    int sessionType = 0;
    {
        Vuq_AutoLock lock(m_lock);
        if ((session == m_pPublicSession && !m_bPublicAuth) || (session == m_pPrivateSession && !m_bPrivateAuth) ||
            (session == m_pHolepunchingSession && !m_bHolepunchingAuth))
            return 0;
        if (m_bDead) {
            session->Close();
            return length;
        }
        const char* how = session == m_pPublicSession         ? "SUCCESS public out connect."
                          : session == m_pPrivateSession      ? "SUCCESS private out connect."
                          : session == m_pHolepunchingSession ? "SUCCESS holepunching connect."
                                                              : "SUCCESS incoming session.";
        ITEM_LOG("%s", how);
        m_log.Flush(1);
        m_bDead = true;
        won = session->Detach();
        // The winner leaves its place; it has no close event any more.
        if (session == m_pPublicSession) m_pPublicSession = nullptr;
        if (session == m_pPrivateSession) m_pPrivateSession = nullptr;
        if (session == m_pHolepunchingSession) m_pHolepunchingSession = nullptr;
        m_listAcceptedSession.remove(session);
        serviceKey = static_cast<int>(m_request.serviceKey);
        sessionType = static_cast<int>(m_request.sessionType);
        CloseAll();
        m_pConnector->RemoveAcceptItem(this);
    }
    if (won != nullptr) {
        if (m_nQoS == 1) won->SetNoDelay(true);
        _IZarikConnectorEvents* events = m_pConnector->GetSettings().events;
        if (events != nullptr) {
            events->ZarikConnector_OnAcceptedTcpSession(m_pConnector, serviceKey, sessionType, won, bytes, length,
                                                        m_strPeerId.c_str(), m_nQoS);
        } else {
            won->Close();
        }
    }
    CancelPing();
    session->Release();  // our hold, after the endpoint took the transport over
    Release();           // the connection's
    return length;
}

void TcpDirectAcceptItem::VuqQuorSession_OnClose(IVuqQuorSession* session, int error) {
    {
        Vuq_AutoLock lock(m_lock);
        if (session == m_pPublicSession) {
            ITEM_LOG("Public session closed(%d).", error);
            DropSession(m_pPublicSession);
        } else if (session == m_pPrivateSession) {
            ITEM_LOG("Private session closed(%d).", error);
            DropSession(m_pPrivateSession);
        } else if (session == m_pHolepunchingSession) {
            ITEM_LOG("Holepunching session closed(%d).", error);
            DropSession(m_pHolepunchingSession);
        } else {
            bool found = false;
            for (auto it = m_listAcceptedSession.begin(); it != m_listAcceptedSession.end(); ++it) {
                if (*it == session) {
                    m_listAcceptedSession.erase(it);
                    found = true;
                    break;
                }
            }
            if (!found) return;
            ITEM_LOG("accepted session closed(%d). m_listAcceptedSession.size()=%d", error,
                     static_cast<int>(m_listAcceptedSession.size()));
            session->Release();
        }
    }
    Release();  // the connection's
}

void TcpDirectAcceptItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    bool ended = false;
    {
        Vuq_AutoLock lock(m_lock);
        m_pConnector->GetSettings().timer->KillTimer(timer);
        if (m_bDead) return;
        if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            if (m_pPublicSession != nullptr || m_pPrivateSession != nullptr || !m_listAcceptedSession.empty()) return;
            ITEM_LOG("FAIL by m_hTimer_TimeOutAfterChannelClosed time out");
        } else if (timer == m_hTimer_SelfDestroy) {
            ITEM_LOG("FAIL by m_hTimer_SelfDestroy time out");
        } else {
            return;
        }
        m_bDead = true;
        CloseAll();
        m_log.Flush(3);
        m_pConnector->RemoveAcceptItem(this);
        ended = true;
    }
    if (ended) CancelPing();
}

void TcpDirectAcceptItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) m_hTimer_TimeOutAfterChannelClosed = nullptr;
        if (timer == m_hTimer_SelfDestroy) m_hTimer_SelfDestroy = nullptr;
    }
    Release();  // the timer's
}
