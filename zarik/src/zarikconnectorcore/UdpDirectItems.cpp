#include "zarikconnectorcore/UdpDirectItems.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "OrbalCore/MemoryPool.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/Vuq_BinaryScanner.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/thread.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "zarik/NetCheckerCmd.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/DirectAuth.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

#define ITEM_LOG(...) m_log.Add(__LINE__, __VA_ARGS__)

namespace {

constexpr uint32_t kStunTrid = 10004;

std::string Cut31(const std::string& text) { return text.size() > 31 ? text.substr(0, 31) : text; }

// Runs the item references a handler collected once its lock is left.
void ReleaseMany(UdpDirectItemBase* item, int count) {
    for (int i = 0; i < count; ++i) item->Release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

namespace ZarikSignaling {

ScanResult ScanUdpDirectRequest(const uint8_t* body, uint32_t length, UdpDirectRequest* request) {
    try {
        Vuq_BinaryScanner scanner;
        scanner.SetData(body, static_cast<int>(length));
        scanner.ReadString16(request->ticket);
        scanner.ReadString8(request->privateIp);
        request->privatePort = scanner.ReadU16();
        scanner.ReadString8(request->publicIp);
        request->publicPort = scanner.ReadU16();
        request->version = scanner.GetRemaining() >= 4 ? scanner.ReadU32() : 1;
        if (request->version >= 2) request->qos = scanner.ReadU32();
        if (request->version >= 3) {
            scanner.ReadU8();   // the sender's observed flag
            scanner.ReadU16();  // its network type
        }
        if (request->version >= 4) {
            request->serviceKey = scanner.ReadU32();
            request->sessionType = scanner.ReadU32();
        }
    } catch (const Vuq_BinaryScannerException&) {
        return ScanResult::kShort;
    }
    if (request->qos > 2) return ScanResult::kBadQos;
    return ScanResult::kOk;
}

std::string MakePublicAddressCheck() {
    return NetCheckerCmd::BuildPacket(0, kStunTrid, NetCheckerCmd::BuildCall("CL2NCPublicAddressCheck2", wisp::VariantList()));
}

StunAnswer ReadPublicAddressAnswer(const uint8_t* data, uint32_t length, std::string* ip, uint16_t* port,
                                   uint16_t* command, uint32_t* trid, uint32_t* bodyLength) {
    QuorReader reader;
    const int header = reader.Parse(data, length);
    if (header <= 0) return StunAnswer::kNotPacket;
    *command = reader.GetCmmd();
    *trid = reader.GetTrID();
    *bodyLength = reader.GetPayloadSize();
    if (static_cast<uint64_t>(header) + reader.GetPayloadSize() != length) return StunAnswer::kBadSize;
    if (*command != 0 || reader.IsReply() || *trid != kStunTrid) return StunAnswer::kOtherCommand;
    wisp::VariantList values;
    if (!NetCheckerCmd::ReadMessage(data + header, reader.GetPayloadSize(), values)) return StunAnswer::kBadBody;
    if (values.GetCount() < 2 || values[0].GetType() != wisp::Variant::TYPE_STRING ||
        values[1].GetType() != wisp::Variant::TYPE_INT)
        return StunAnswer::kTypeMismatch;
    *ip = Cut31(values[0].GetString() != nullptr ? values[0].GetString() : "");
    *port = static_cast<uint16_t>(values[1].GetInt());
    return StunAnswer::kOk;
}

}  // namespace ZarikSignaling

// A receiver of accepted sessions that takes no UDP ones: the transport is
// closed and let go.
void _IZarikConnectorEvents::ZarikConnector_OnAcceptedUdpSession(IZarikConnector*, int, int,
                                                                 IVuptOrbalSession* session, const uint8_t*,
                                                                 uint32_t, const char*, int, const char*) {
    if (session == nullptr) return;
    session->SetEvents(nullptr);
    session->Close();
    session->Release();
}

// ---------------------------------------------------------------------------
// Shared parts

UdpDirectItemBase::UdpDirectItemBase(ZarikConnectorMain* connector, const char* title)
    : ConnectorItem(connector, title) {}

UdpDirectItemBase::~UdpDirectItemBase() {
    if (m_pSChannel != nullptr) Vuq_Assert("m_pSChannel == NULL", __FILE__, __LINE__);
    if (m_pPublicSession != nullptr) Vuq_Assert("m_pPublicSession == NULL", __FILE__, __LINE__);
    if (m_pPrivateSession != nullptr) Vuq_Assert("m_pPrivateSession == NULL", __FILE__, __LINE__);
}

void UdpDirectItemBase::NoteSignal() {
    m_lastSignalTick = plat::TickCount64();
}

uint32_t UdpDirectItemBase::SignalInterval() {
    const uint64_t now = plat::TickCount64();
    const uint32_t interval = static_cast<uint32_t>(now - m_lastSignalTick);
    m_lastSignalTick = now;
    return interval;
}

bool UdpDirectItemBase::MakeSessions(uint16_t base) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    auto make = [&]() -> IVuptOrbalSession2* {
        if (settings.newVuptSession) return settings.newVuptSession();
        OrbalCore::ThreadPool::_THandle* pool =
            settings.connector != nullptr ? settings.connector->GetThreadPool() : nullptr;
        return pool != nullptr ? VuptOrbalSession::Create(pool) : nullptr;
    };
    IVuptOrbalSession2* publicSession = make();
    IVuptOrbalSession2* privateSession = make();
    // The connect's SYN carries the ticket (and the key's proof,
    // DirectAuth); the accepting side checks it.
    const std::string syn = DirectAuth::SynData(DirectAuth::Key(), m_strTicket);
    for (IVuptOrbalSession2* session : {publicSession, privateSession}) {
        if (session != nullptr) session->SetSynData(syn.data(), static_cast<uint32_t>(syn.size()));
    }
    std::minstd_rand random(static_cast<uint32_t>(plat::CurrentThreadId()) +
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) + plat::TickCount());
    const uint32_t r = random() & 0x7FFF;
    m_usMyPublicUdpPort = static_cast<uint16_t>(base + (r % 40000));
    bool publicBound = false;
    for (int i = 0; publicSession != nullptr && i < kBindTries; ++i) {
        if (publicSession->Bind(m_usMyPublicUdpPort, nullptr)) {
            publicBound = true;
            break;
        }
        ++m_usMyPublicUdpPort;
    }
    if (!publicBound) {
        // Sessions that never bound have no close to report: they go now.
        if (publicSession != nullptr) publicSession->Release();
        if (privateSession != nullptr) privateSession->Release();
        return false;
    }
    m_usMyPrivateUdpPort = static_cast<uint16_t>(m_usMyPublicUdpPort + 10);
    bool privateBound = false;
    for (int i = 0; privateSession != nullptr && i < kBindTries; ++i) {
        if (privateSession->Bind(m_usMyPrivateUdpPort, nullptr)) {
            privateBound = true;
            break;
        }
        ++m_usMyPrivateUdpPort;
    }
    AddRef();  // the public session's events
    publicSession->SetEvents(this);
    m_pPublicSession = publicSession;
    if (privateBound) {
        AddRef();  // the private session's events
        privateSession->SetEvents(this);
        m_pPrivateSession = privateSession;
    } else {
        ITEM_LOG("private udp bind error!!, my private port=%d", m_usMyPrivateUdpPort);
        if (privateSession != nullptr) privateSession->Release();
    }
    return true;
}

bool UdpDirectItemBase::SendStunCheck() {
    const std::string host = m_pConnector->GetNetCheckerHost();
    const uint16_t port = m_pConnector->GetNetCheckerUdpPort();
    if (port == 0 || host.empty() || m_pPublicSession == nullptr) return false;
    const std::string packet = MakePublicAddressCheck();
    m_pPublicSession->SendRaw(packet.data(), static_cast<uint32_t>(packet.size()), host.c_str(), port);
    return true;
}

bool UdpDirectItemBase::TakeStunAnswer(IVuptOrbalSession*, OrbalCore::_XMemory* datagram, uint32_t length,
                                       const char* fromIp, uint16_t fromPort, int expectedState, int nextState,
                                       const char* badSizeText, const char* otherText, const char* typeText,
                                       const char* goodText) {
    // Only the NetChecker's own address (host and port) may tell the
    // observed address: anyone else could steer the peer elsewhere.
    const std::string host = m_pConnector->GetNetCheckerHost();
    const uint16_t ncPort = m_pConnector->GetNetCheckerUdpPort();
    if (fromIp == nullptr || fromPort != ncPort || host != fromIp) return false;
    const auto* data = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(datagram));
    std::string ip;
    uint16_t port = 0;
    uint16_t command = 0;
    uint32_t trid = 0;
    uint32_t bodyLength = 0;
    const StunAnswer answer = ReadPublicAddressAnswer(data, length, &ip, &port, &command, &trid, &bodyLength);
    switch (answer) {
    case StunAnswer::kNotPacket: return false;
    case StunAnswer::kBadSize:
        ITEM_LOG("%s", badSizeText);
        m_log.Flush(2);
        return false;
    case StunAnswer::kOtherCommand:
        if (expectedState == 1) {
            ITEM_LOG(otherText, command, static_cast<int>(trid));
        } else {
            ITEM_LOG(otherText, command, static_cast<int>(bodyLength));
        }
        m_log.Flush(2);
        return false;
    default: break;
    }
    Vuq_AutoLock lock(m_lock);
    if (m_bDead) return false;
    KillTimer(m_hTimer_WaitStunCheckAck);
    if (m_state != expectedState) return false;
    m_state = nextState;
    m_strStunIp.clear();
    m_usStunPort = 0;
    if (answer == StunAnswer::kBadBody) {
        ITEM_LOG("RECV_STUN_CHECK_ACK, hessian parse error!!, body len=%d", static_cast<int>(bodyLength));
        m_log.Flush(2);
        VUQ_LOG(VUQ_LOG_ERROR, "%s", ConnectorItems::HexDump(data, length).c_str());
    } else if (answer == StunAnswer::kTypeMismatch) {
        ITEM_LOG(typeText, static_cast<int>(bodyLength));
        m_log.Flush(2);
        VUQ_LOG(VUQ_LOG_ERROR, "%s", ConnectorItems::HexDump(data, length).c_str());
    } else {
        m_strStunIp = ip;
        m_usStunPort = port;
        ITEM_LOG(goodText, m_strStunIp.c_str(), m_usStunPort);
    }
    return true;
}

void UdpDirectItemBase::SendFrame(const std::string& frame) {
    if (m_pSChannel == nullptr) return;
    NoteSignal();
    m_pSChannel->Send(frame.data(), static_cast<uint32_t>(frame.size()));
}

IVuptOrbalSession*& UdpDirectItemBase::SlotOf(IVuptOrbalSession* session) {
    static thread_local IVuptOrbalSession* none = nullptr;
    none = nullptr;
    if (session != nullptr && session == m_pPublicSession) return m_pPublicSession;
    if (session != nullptr && session == m_pPrivateSession) return m_pPrivateSession;
    return none;
}

void UdpDirectItemBase::DropSession(IVuptOrbalSession* session) {
    IVuptOrbalSession*& slot = SlotOf(session);
    if (slot == nullptr) return;
    slot = nullptr;
    session->Release();
}

bool UdpDirectItemBase::HasAnything() const {
    return m_pPublicSession != nullptr || m_pPrivateSession != nullptr || m_pSChannel != nullptr ||
           m_hTimer_WaitStunCheckAck != nullptr || m_hTimer_TimeOutAfterChannelClosed != nullptr;
}

// ---------------------------------------------------------------------------
// UdpDirectConnectItem

UdpDirectConnectItem::UdpDirectConnectItem(ZarikConnectorMain* connector)
    : UdpDirectItemBase(connector, "UDP_DIRECT_CONNECT\n") {}

bool UdpDirectConnectItem::Start(const char* target, _IZarikUdpConnectResultHandler* handler,
                                 const std::string& ticket, int qos, int serviceKey, int sessionType) {
    NoteSignal();
    ITEM_LOG("Start( target=%s, ticket=%s, qos=%d )", target, ticket.c_str(), qos);
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    Vuq_AutoLock lock(m_lock);
    m_pResultHandler = handler;
    m_strTicket = ticket;
    m_nQoS = qos;
    m_strTarget = target;
    m_nServiceKey = serviceKey;
    m_nSessionType = sessionType;
    IZarikSignalingChannel* channel = settings.network != nullptr ? settings.network->CreateChannel(target) : nullptr;
    if (channel == nullptr) {
        Zarik::SetError(51, "SignalingNetwork error code=%d",
                        settings.network != nullptr ? settings.network->GetLastErrorCode() : 0);
        ITEM_LOG("FAIL by SChannel Create Fail. [%s]", Zarik::GetErrorMessage());
        m_log.Flush(3);
        m_bDead = true;
        m_pResultHandler = nullptr;
        return false;
    }
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    m_strPeerId = channel->GetPeerId() != nullptr ? channel->GetPeerId() : "";
    ITEM_LOG("MyInfo peer=%s", settings.network->GetMyContactAddress());
    if (!MakeSessions(kPortBase)) {
        ITEM_LOG("FAIL by udp bind error!!, m_usMyPublicUdpPort=%d", m_usMyPublicUdpPort);
        m_log.Flush(3);
        // Nothing was sent: the channel is closed (its close event lets go
        // of the item) and no result will follow.
        m_bDead = true;
        m_pResultHandler = nullptr;
        channel->Close();
        Zarik::SetError(105, "udp bind error!!, m_usMyPublicUdpPort=%d", m_usMyPublicUdpPort);
        return false;
    }
    m_state = 1;
    if (SendStunCheck()) {
        ITEM_LOG("Send NETCHECKER_UDP_PUBLICIPCHECK, my Listen Port: private=%d, public=%d", m_usMyPrivateUdpPort,
                 m_usMyPublicUdpPort);
        m_hTimer_WaitStunCheckAck = ArmTimer(kStunWaitMs);
    } else {
        SendRequest();
    }
    return true;
}

void UdpDirectConnectItem::SendRequest() {
    if (m_state < 1 || m_state > 3) {
        Vuq_Assert("m_state == 1 || m_state == 2 || m_state == 3", __FILE__, __LINE__);
        return;
    }
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    const bool observed = m_state == 2 && !m_strStunIp.empty() && m_usStunPort != 0;
    const int netType = m_pConnector->GetNetType();
    FrameWriter body;
    body.Text16(m_strTicket);
    body.Text8(settings.privateIp);
    body.U16(m_usMyPrivateUdpPort);
    body.Text8(observed ? m_strStunIp : settings.publicIp);
    body.U16(observed ? m_usStunPort : m_usMyPublicUdpPort);
    body.U32(4);
    body.U32(static_cast<uint32_t>(m_nQoS));
    body.U8(observed ? 1 : 0);
    body.U16(static_cast<uint16_t>(netType));
    body.U32(static_cast<uint32_t>(m_nServiceKey));
    body.U32(static_cast<uint32_t>(m_nSessionType));
    m_state = 3;
    ITEM_LOG("Send ZARIK_REQC_UDP_DIRECT, my private=[%s:%d], my public=[%s:%d], stun addr=[%s:%d], nettype=%d, "
             "m_sessionType=%d",
             settings.privateIp.c_str(), m_usMyPrivateUdpPort, settings.publicIp.c_str(), m_usMyPublicUdpPort,
             m_strStunIp.c_str(), m_usStunPort, netType, m_nSessionType);
    SendFrame(body.Frame(ZARIK_REQC_UDP_DIRECT));
    if (m_hTimer_WaitREQC_RES_TimeOut != nullptr &&
        m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_WaitREQC_RES_TimeOut, kWaitResMs)) {
        return;
    }
    m_hTimer_WaitREQC_RES_TimeOut = ArmTimer(kWaitResMs);
}

void UdpDirectConnectItem::CloseAll() {
    if (m_pPublicSession != nullptr) m_pPublicSession->Close();
    if (m_pPrivateSession != nullptr) m_pPrivateSession->Close();
    if (m_pSChannel != nullptr) m_pSChannel->Close();
    KillTimer(m_hTimer_WaitStunCheckAck);
    KillTimer(m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(m_hTimer_WaitREQC_RES_TimeOut);
}

void UdpDirectConnectItem::Die() {
    m_bDead = true;
    CloseAll();
    m_pConnector->RemoveUdpDirectConnectItem(this);
}

void UdpDirectConnectItem::Report(int code, IVuptOrbalSession* session, const std::string& text) {
    Vuq_AutoLock lock(m_handlerLock);
    _IZarikUdpConnectResultHandler* handler = m_pResultHandler;
    m_pResultHandler = nullptr;
    if (handler != nullptr) {
        handler->OnDirectConnectResult(m_pConnector, this, code, session, m_strPeerId.c_str(), text.c_str(),
                                       m_strTicket.c_str());
    } else if (session != nullptr) {
        session->SetEvents(nullptr);
        session->Close();
        session->Release();
    }
}

bool UdpDirectConnectItem::Cancel(int type) {
    bool report = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bCanceled) return true;
        if (m_bDead) return false;
        m_nCancelType = type;
        m_bCanceled = true;
        ITEM_LOG("Cancel. m_pSChannel=%p, m_state=%d, m_cancelType=%d", (void*)m_pSChannel, m_state, type);
        if (m_pSChannel != nullptr && m_state > 2) {
            FrameWriter empty;
            SendFrame(empty.Frame(ZARIK_REQC_UDP_DIRECT_CANCEL));
        }
        CloseAll();
        if (!HasAnything() && m_hTimer_WaitREQC_RES_TimeOut == nullptr) {
            // Nothing left whose end would carry the outcome.
            ITEM_LOG("FAIL by User Cancel. m_state=%d, m_cancelType=%d", m_state, m_nCancelType);
            m_log.Flush(1);
            Die();
            report = true;
        }
    }
    if (report) Report(2, nullptr, "user canceled");
    return true;
}

bool UdpDirectConnectItem::RecreateChannel() {
    _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
    IZarikSignalingChannel* channel = network->CreateChannel(m_strTarget.c_str());
    if (channel == nullptr) {
        ITEM_LOG("channel create fail. error=%d, msg=[%s]", network->GetLastErrorCode(), network->GetErrorMsg());
        return false;
    }
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    if (m_state == 3) SendRequest();
    return true;
}

void UdpDirectConnectItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                                           uint32_t length) {
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    bool hint = false;
    uint16_t hisNetType = 0;
    bool failReport = false;
    int failCode = 3;
    std::string failText;
    {
        Vuq_AutoLock lock(m_lock);
        if (channel != m_pSChannel) return;
        if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) {
            ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryScannerException(%d)", static_cast<int>(length));
            m_log.Flush(2);
            m_pSChannel->Close();
            return;
        }
        const uint32_t interval = SignalInterval();
        if (m_bDead) return;
        Vuq_BinaryScanner scanner;
        scanner.SetData(body, static_cast<int>(bodyLength));
        if (command == ZARIK_REQC_UDP_DIRECT_RES) {
            KillTimer(m_hTimer_WaitREQC_RES_TimeOut);
            if (m_state != 3) {
                ITEM_LOG("FAIL by recv ZARIK_REQC_UDP_DIRECT_RES invalid state, state=%d", m_state);
                m_log.Flush(3);
                return;
            }
            try {
                scanner.ReadString8(m_strHisPrivateIP);
                m_usHisPrivateUdpPort = scanner.ReadU16();
                scanner.ReadString8(m_strHisPublicIP);
                m_usHisPublicUdpPort = scanner.ReadU16();
            } catch (const Vuq_BinaryScannerException& error) {
                ITEM_LOG("ZARIK_REQC_UDP_DIRECT_RES parse error. code=%d, raw packet len=%d, data len=%d",
                         error.m_nErrorCode, static_cast<int>(length), static_cast<int>(bodyLength));
                ITEM_LOG("m_strHisPrivateIP=%s, m_usHisPrivateUdpPort=%d, m_strHisPublicIP=%s, m_usHisPublicUdpPort=%d",
                         m_strHisPrivateIP.c_str(), m_usHisPrivateUdpPort, m_strHisPublicIP.c_str(),
                         m_usHisPublicUdpPort);
                m_log.Flush(3);
                m_pSChannel->Close();
                return;
            }
            m_strHisPrivateIP = Cut31(m_strHisPrivateIP);
            m_strHisPublicIP = Cut31(m_strHisPublicIP);
            uint32_t version = 0;
            uint8_t flag = 1;
            try {
                version = scanner.ReadU32();
                flag = scanner.ReadU8();
                if (version >= 3) hisNetType = scanner.ReadU16();
            } catch (const Vuq_BinaryScannerException& error) {
                ITEM_LOG("His Protocol version is low. error=%d", error.m_nErrorCode);
            }
            ITEM_LOG("recv ZARIK_REQC_UDP_DIRECT_RES (ver=%d) : private=%s:%d, public=%s:%d, his stuc check=%s, "
                     "uHisNetType=%d",
                     static_cast<int>(version), m_strHisPrivateIP.c_str(), m_usHisPrivateUdpPort,
                     m_strHisPublicIP.c_str(), m_usHisPublicUdpPort, flag != 0 ? "success" : "fail", hisNetType);
            m_state = 4;
            hint = !m_bCanceled;
            if (!hint) return;
        } else if (command == ZARIK_REQC_UDP_DIRECT_FAIL) {
            uint16_t code = 0;
            try {
                code = scanner.ReadU16();
            } catch (const Vuq_BinaryScannerException& error) {
                ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryScannerException(%d)", error.m_nErrorCode);
                m_log.Flush(2);
                m_pSChannel->Close();
                return;
            }
            ITEM_LOG("FAIL by recv ZARIK_REQC_UDP_DIRECT_FAIL(%d), interval=%d, m_state=%d", code,
                     static_cast<int>(interval), m_state);
            m_log.Flush(3);
            Die();
            char text[96];
            std::snprintf(text, sizeof(text), "recv ZARIK_REQC_UDP_DIRECT_FAIL, usResCode=%d", code);
            failText = text;
            if (code == kFailKeyWanted || code == kFailKeyRefused) {
                // The peer refused our SYN for the key.
                failCode = DirectAuth::kKeyFailCode;
                failText = DirectAuth::KeyFailText(code == kFailKeyRefused);
            }
            failReport = true;
        } else {
            ITEM_LOG("recv unexpected packet cmmd=0x%04x, state=%d", command, m_state);
            m_log.Flush(2);
            m_pSChannel->Close();
            return;
        }
    }
    if (failReport) {
        Zarik::SetError(failCode, "%s", failText.c_str());
        Report(failCode, nullptr, failText);
        return;
    }
    if (!hint) return;
    {
        Vuq_AutoLock lock(m_handlerLock);
        if (m_pResultHandler != nullptr) m_pResultHandler->OnRecvREQC_RES(m_pConnector, this, hisNetType);
    }
    Vuq_AutoLock lock(m_lock);
    if (m_bCanceled || m_bDead) return;
    if (m_pPrivateSession != nullptr)
        m_pPrivateSession->Connect(m_strHisPrivateIP.c_str(), m_usHisPrivateUdpPort, true);
    if (m_pPublicSession != nullptr) m_pPublicSession->Connect(m_strHisPublicIP.c_str(), m_usHisPublicUdpPort, true);
}

void UdpDirectConnectItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason,
                                                          const char* text) {
    int releases = 1;  // the channel's
    bool report = false;
    int code = 0;
    std::string reportText;
    {
        Vuq_AutoLock lock(m_lock);
        if (channel != m_pSChannel) {
            // A channel this item let go of earlier; its reference went then.
            return;
        }
        m_pSChannel = nullptr;
        const std::string closeText = text != nullptr ? text : "";
        bool fail = false;
        if (m_bDead) {
            // nothing else
        } else if (m_bCanceled) {
            ITEM_LOG("FAIL by User Cancel. event by SChannel Closed (%d:%s), m_state=%d, m_cancelType=%d", reason,
                     closeText.c_str(), m_state, m_nCancelType);
            m_log.Flush(1);
            Die();
            report = true;
            code = 2;
            reportText = "user canceled";
        } else if (reason == DirectAuth::kKeyFailCode) {
            // The peer refused the contact session for the key: no new
            // channel, nor a connection, can get past it.
            fail = true;
        } else if (m_state < 4 && (reason == 11 || reason == 12 || reason == 13 || reason == 15)) {
            fail = true;
        } else if (m_state < 4 && reason == 14) {
            if (m_nRetryCount >= 2) {
                ITEM_LOG("SChannel Closed(%d:%s) - Retry count over(m_nRetryCount=%d), m_state=%d", reason,
                         closeText.c_str(), m_nRetryCount, m_state);
                fail = true;
            } else {
                ++m_nRetryCount;
                ITEM_LOG("SChannel Create Retry(retry count=%d) by SChannel Closed(%d:%s), m_state=%d", m_nRetryCount,
                         reason, closeText.c_str(), m_state);
                fail = !RecreateChannel();
            }
        } else {
            ITEM_LOG("m_hTimer_TimeOutAfterChannelClosed start by SChannel Closed(%d:%s), m_state=%d", reason,
                     closeText.c_str(), m_state);
            if (m_hTimer_TimeOutAfterChannelClosed == nullptr)
                m_hTimer_TimeOutAfterChannelClosed = ArmTimer(kAfterChannelClosedMs);
        }
        if (fail) {
            ITEM_LOG("FAIL by SChannel Closed(%d:%s), m_state=%d", reason, closeText.c_str(), m_state);
            m_log.Flush(3);
            Die();
            report = true;
            code = reason;
            reportText = closeText;
        }
    }
    if (report) Report(code, nullptr, reportText);
    ReleaseMany(this, releases);
}

void UdpDirectConnectItem::VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) {
    if (error != 0) {
        {
            Vuq_AutoLock lock(m_lock);
            const char* which = session == m_pPrivateSession  ? "private"
                                : session == m_pPublicSession ? "public"
                                                              : "unknown";
            ITEM_LOG("vupt connect fail(%s), errorcode=%d", which, error);
        }
        VuptOrbalSession_OnClose(session, error);
        return;
    }
    const char* which = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pPrivateSession && session != m_pPublicSession) {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
        if (m_bDead || m_bCanceled) {
            session->Close();
            return;
        }
        which = session == m_pPrivateSession ? "private" : "public";
        // The winner leaves its slot; its reference passes to the handler.
        SlotOf(session) = nullptr;
        Die();
    }
    ITEM_LOG("SUCCESS %s session", which);
    m_log.Flush(1);
    Report(0, session, std::string(which) + " session success");
    Release();  // the winner's events
}

bool UdpDirectConnectItem::VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void* data, uint32_t length) {
    // This side never listens; a SYN is checked all the same.
    if (DirectAuth::SynFits(DirectAuth::Key(), data, length, m_strTicket)) return true;
    const std::string shown(static_cast<const char*>(data), std::min<uint32_t>(length, 63));
    ITEM_LOG("VuptOrbalSession_OnSynVerify() ticket mismatch(%s)", shown.c_str());
    m_log.Flush(2);
    return false;
}

void UdpDirectConnectItem::VuptOrbalSession_OnAccept(IVuptOrbalSession*, int) {
    Vuq_Assert("false", __FILE__, __LINE__);
}

void UdpDirectConnectItem::VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) {
    int releases = 0;
    bool report = false;
    int code = 0;
    std::string text;
    {
        Vuq_AutoLock lock(m_lock);
        IVuptOrbalSession*& slot = SlotOf(session);
        if (slot == nullptr) {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
        const bool last = (session == m_pPublicSession ? m_pPrivateSession : m_pPublicSession) == nullptr;
        if (!m_bDead && last) {
            if (m_bCanceled) {
                ITEM_LOG("FAIL by User Cancel. m_state=%d, m_cancelType=%d", m_state, m_nCancelType);
                m_log.Flush(1);
                code = 2;
                text = "user canceled";
            } else {
                ITEM_LOG("FAIL by all session closed. m_state=%d, vupt_error=%d", m_state, reason);
                m_log.Flush(3);
                code = 40;
                text = "all connecting session fail";
            }
            report = true;
        }
        // The closing session is gone before the others are closed: it has
        // ended and owes nothing more.
        DropSession(session);
        releases = 1;
        if (report) Die();
    }
    if (report) Report(code, nullptr, text);
    ReleaseMany(this, releases);
}

void UdpDirectConnectItem::VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession* session,
                                                                OrbalCore::_XMemory* datagram, uint32_t length,
                                                                const char* fromIp, uint16_t fromPort) {
    if (!TakeStunAnswer(session, datagram, length, fromIp, fromPort, 1, 2,
                        "OrbalUdpSession_OnRecvFrom(), QuorReader : invalid payload size!",
                        "recv NOT NETCHECKER_UDP_PUBLICIPCHECK( cmmd=0x%04x, trid=%d )",
                        "RECV_STUN_CHECK_ACK, hessian body type mismatch!!, body len=%d",
                        "RECV_STUN_CHECK_ACK, stun addr=%s:%d"))
        return;
    Vuq_AutoLock lock(m_lock);
    if (!m_bDead && !m_bCanceled && m_pSChannel != nullptr && m_state == 2) SendRequest();
}

void UdpDirectConnectItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    bool report = false;
    int code = 0;
    std::string text;
    {
        Vuq_AutoLock lock(m_lock);
        KillTimer(timer);
        if (timer == m_hTimer_WaitREQC_RES_TimeOut) {
            if (m_bDead || m_state >= 4) return;
            if (!m_bCanceled && m_pSChannel != nullptr) {
                FrameWriter empty;
                SendFrame(empty.Frame(ZARIK_REQC_UDP_DIRECT_CANCEL));
            }
            Die();
            ITEM_LOG("FAIL by m_hTimer_WaitREQC_RES_TimeOut Timeout. m_bCanceled=%d, m_state=%d", m_bCanceled ? 1 : 0,
                     m_state);
            m_log.Flush(3);
            report = true;
            code = 35;
            text = "wait REQC_UDP_RES - time out";
        } else if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            if (m_bDead) return;
            Die();
            ITEM_LOG("FAIL by m_hTimer_TimeOutAfterChannelClosed Timeout. m_bCanceled=%d, m_state=%d, "
                     "m_cancelType=%d",
                     m_bCanceled ? 1 : 0, m_state, m_nCancelType);
            m_log.Flush(3);
            report = true;
            code = m_bCanceled ? 2 : 34;
            text = m_bCanceled ? "user canceled" : "time out after channel closed";
        } else if (timer == m_hTimer_WaitStunCheckAck) {
            if (m_bDead || m_state != 1) return;
            ITEM_LOG("m_hTimer_WaitStunCheckAck Timeout. m_bCanceled=%d, m_state=%d, m_pSChannel=%p",
                     m_bCanceled ? 1 : 0, m_state, (void*)m_pSChannel);
            if (m_pSChannel != nullptr && !m_bCanceled) SendRequest();
            return;
        } else {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
    }
    if (report) Report(code, nullptr, text);
}

void UdpDirectConnectItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    bool report = false;
    int code = 0;
    std::string text;
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_WaitREQC_RES_TimeOut) {
            m_hTimer_WaitREQC_RES_TimeOut = nullptr;
        } else if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            m_hTimer_TimeOutAfterChannelClosed = nullptr;
        } else if (timer == m_hTimer_WaitStunCheckAck) {
            m_hTimer_WaitStunCheckAck = nullptr;
        } else {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
        if (!m_bDead && !HasAnything() && m_hTimer_WaitREQC_RES_TimeOut == nullptr) {
            ITEM_LOG("FAIL at TimerKilled. m_bCanceled=%d, m_state=%d, m_cancelType=%d", m_bCanceled ? 1 : 0, m_state,
                     m_nCancelType);
            m_log.Flush(3);
            Die();
            report = true;
            code = m_bCanceled ? 2 : 31;
            text = m_bCanceled ? "user canceled" : "all connecting session fail";
        }
    }
    if (report) Report(code, nullptr, text);
    Release();  // the timer's
}

// ---------------------------------------------------------------------------
// UdpDirectAcceptItem

UdpDirectAcceptItem::UdpDirectAcceptItem(ZarikConnectorMain* connector)
    : UdpDirectItemBase(connector, "UDP_DIRECT_ACCEPT\n") {}

void UdpDirectAcceptItem::Start(IZarikSignalingChannel* channel, const UdpDirectRequest& request) {
    NoteSignal();
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    ITEM_LOG("Start( from=%s, ticket=%s, qos=%d ), this=%p\n\t His addr: private=[%s:%d], public=[%s:%d]",
             channel->GetPeerId(), request.ticket.c_str(), static_cast<int>(request.qos), (void*)this,
             request.privateIp.c_str(), request.privatePort, request.publicIp.c_str(), request.publicPort);
    Vuq_AutoLock lock(m_lock);
    m_state = 1;
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    m_strPeerId = channel->GetPeerId() != nullptr ? channel->GetPeerId() : "";
    m_strHisPrivateIP = Cut31(request.privateIp);
    m_strHisPublicIP = Cut31(request.publicIp);
    m_usHisPrivateUdpPort = request.privatePort;
    m_usHisPublicUdpPort = request.publicPort;
    m_strTicket = request.ticket;
    m_nQoS = static_cast<int>(request.qos);
    m_nServiceKey = static_cast<int>(request.serviceKey);
    m_nSessionType = static_cast<int>(request.sessionType);
    if (!MakeSessions(kPortBase)) {
        ITEM_LOG("udp bind error!!, this=%p, m_usMyPublicUdpPort=%d", (void*)this, m_usMyPublicUdpPort);
        m_log.Flush(3);
        FrameWriter fail;
        fail.U16(3);
        SendFrame(fail.Frame(ZARIK_REQC_UDP_DIRECT_FAIL));
        Die();
        return;
    }
    m_state = 2;
    ITEM_LOG("MyInfo peer=%s", settings.network != nullptr ? settings.network->GetMyContactAddress() : "");
    if (SendStunCheck()) {
        m_hTimer_WaitStunCheckAck = ArmTimer(kStunWaitMs);
    } else {
        SendAnswer();
    }
    m_hTimer_SelfDestroy = ArmTimer(kSelfDestroyMs);
}

void UdpDirectAcceptItem::SendAnswer() {
    if (m_state != 2 && m_state != 3) {
        Vuq_Assert("m_state == 2 || m_state == 3", __FILE__, __LINE__);
        return;
    }
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    const bool observed = m_state == 3 && !m_strStunIp.empty() && m_usStunPort != 0;
    FrameWriter body;
    body.Text8(settings.privateIp);
    body.U16(m_usMyPrivateUdpPort);
    body.Text8(observed ? m_strStunIp : settings.publicIp);
    body.U16(observed ? m_usStunPort : m_usMyPublicUdpPort);
    body.U32(3);
    body.U8(observed ? 1 : 0);
    body.U16(static_cast<uint16_t>(m_pConnector->GetNetType()));
    m_state = 4;
    ITEM_LOG("send ZARIK_REQC_UDP_DIRECT_RES, my private=[%s:%d], my public=[%s:%d], stun addr=[%s:%d]",
             settings.privateIp.c_str(), m_usMyPrivateUdpPort, settings.publicIp.c_str(), m_usMyPublicUdpPort,
             m_strStunIp.c_str(), m_usStunPort);
    ITEM_LOG("SendToSignalingChannel( cmmd=0x%04x ), interval=%d", ZARIK_REQC_UDP_DIRECT_RES,
             static_cast<int>(SignalInterval()));
    SendFrame(body.Frame(ZARIK_REQC_UDP_DIRECT_RES));
    if (m_pPublicSession != nullptr) m_pPublicSession->ActiveListen(m_strHisPublicIP.c_str(), m_usHisPublicUdpPort);
    if (m_pPrivateSession != nullptr)
        m_pPrivateSession->ActiveListen(m_strHisPrivateIP.c_str(), m_usHisPrivateUdpPort);
}

void UdpDirectAcceptItem::Die() {
    m_bDead = true;
    if (m_pPublicSession != nullptr) m_pPublicSession->Close();
    if (m_pPrivateSession != nullptr) m_pPrivateSession->Close();
    if (m_pSChannel != nullptr) m_pSChannel->Close();
    KillTimer(m_hTimer_WaitStunCheckAck);
    KillTimer(m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(m_hTimer_SelfDestroy);
    m_pConnector->RemoveUdpDirectAcceptItem(this);
}

void UdpDirectAcceptItem::Stop() {
    Vuq_AutoLock lock(m_lock);
    Die();
}

void UdpDirectAcceptItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                                          uint32_t length) {
    Vuq_AutoLock lock(m_lock);
    if (channel != m_pSChannel) return;
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) {
        ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryScannerException(%d)", static_cast<int>(length));
        m_log.Flush(2);
        m_pSChannel->Close();
        return;
    }
    SignalInterval();
    if (command == ZARIK_REQC_UDP_DIRECT_CANCEL) {
        if (m_bDead) {
            m_pSChannel->Close();
            return;
        }
        ITEM_LOG("FAIL by ZARIK_REQC_UDP_DIRECT_CANCEL");
        m_log.Flush(1);
        Die();
        return;
    }
    ITEM_LOG("error : unexpected packet cmmd(0x%04x), usLength=%d, m_state=%d", command, declared, m_state);
    m_log.Flush(2);
    m_pSChannel->Close();
}

void UdpDirectAcceptItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason,
                                                         const char* text) {
    {
        Vuq_AutoLock lock(m_lock);
        if (channel != m_pSChannel) return;
        m_pSChannel = nullptr;
        if (!m_bDead) {
            if (m_pPublicSession != nullptr || m_pPrivateSession != nullptr) {
                if (m_hTimer_TimeOutAfterChannelClosed == nullptr)
                    m_hTimer_TimeOutAfterChannelClosed = ArmTimer(kAfterChannelClosedMs);
            } else {
                ITEM_LOG("FAIL by SChannel Closed(%d:%s)", reason, text != nullptr ? text : "");
                m_log.Flush(3);
                Die();
            }
        }
    }
    Release();  // the channel's
}

void UdpDirectAcceptItem::VuptOrbalSession_OnConnect(IVuptOrbalSession*, int) {
    Vuq_Assert("false", __FILE__, __LINE__);
}

bool UdpDirectAcceptItem::VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void* data, uint32_t length) {
    // Only the peer that holds this attempt's ticket may connect.
    Vuq_AutoLock lock(m_lock);
    const std::string key = DirectAuth::Key();
    if (!m_bDead && DirectAuth::SynFits(key, data, length, m_strTicket)) return true;
    const uint16_t keyRefusal = DirectAuth::SynKeyRefusal(key, data, length, m_strTicket);
    if (keyRefusal != 0) {
        ITEM_LOG("VuptOrbalSession_OnSynVerify() %s", keyRefusal == DirectAuth::kResultKeyWanted
                                                          ? "the peer has a key and this endpoint none"
                                                          : "no proof of the key");
        // The requester learns why, once, instead of waiting out its time.
        if (!m_bDead && !m_bKeyRefusalSent && m_pSChannel != nullptr) {
            m_bKeyRefusalSent = true;
            FrameWriter fail;
            fail.U16(keyRefusal == DirectAuth::kResultKeyWanted ? kFailKeyWanted : kFailKeyRefused);
            SendFrame(fail.Frame(ZARIK_REQC_UDP_DIRECT_FAIL));
        }
    } else {
        const std::string shown(static_cast<const char*>(data), std::min<uint32_t>(length, 63));
        ITEM_LOG("VuptOrbalSession_OnSynVerify() ticket mismatch(%s)", shown.c_str());
    }
    m_log.Flush(2);
    return false;
}

void UdpDirectAcceptItem::VuptOrbalSession_OnAccept(IVuptOrbalSession* session, int) {
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bDead) {
            if (session == m_pPublicSession) m_bPublicAccepted = true;
            if (session == m_pPrivateSession) m_bPrivateAccepted = true;
        }
    }
    session->RequestRecv();
}

void UdpDirectAcceptItem::OnData(IVuptOrbalSession* session, const void* data, uint32_t length) {
    const char* which = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (!m_bDead && ((session == m_pPublicSession && m_bPublicAccepted) ||
                         (session == m_pPrivateSession && m_bPrivateAccepted))) {
            which = session == m_pPublicSession ? "Public" : "Private";
            // The winner leaves its slot; its reference passes to the endpoint.
            SlotOf(session) = nullptr;
            Die();
        }
    }
    if (which == nullptr) {
        session->RequestRecv();
        return;
    }
    ITEM_LOG("SUCCESS %s session.", which);
    m_log.Flush(1);
    _IZarikConnectorEvents* events = m_pConnector->GetSettings().events;
    if (events != nullptr) {
        events->ZarikConnector_OnAcceptedUdpSession(m_pConnector, m_nServiceKey, m_nSessionType, session,
                                                    static_cast<const uint8_t*>(data), length, m_strPeerId.c_str(),
                                                    m_nQoS, m_strTicket.c_str());
    } else {
        session->SetEvents(nullptr);
        session->Close();
        session->Release();
    }
    Release();  // the winner's events
}

void UdpDirectAcceptItem::VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) {
    OnData(session, data, length);
}

void UdpDirectAcceptItem::VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* session, const void* data,
                                                            uint32_t length) {
    // A reliable session starts with reliable data only.
    if (m_nQoS == 2) return;
    OnData(session, data, length);
}

void UdpDirectAcceptItem::VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) {
    {
        Vuq_AutoLock lock(m_lock);
        if (SlotOf(session) == nullptr) {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
        if (!m_bDead) ITEM_LOG("%s session closed(%d)", session == m_pPrivateSession ? "Private" : "Public", reason);
        DropSession(session);
        if (!m_bDead && m_pPublicSession == nullptr && m_pPrivateSession == nullptr) {
            ITEM_LOG("FAIL by All session closed.");
            m_log.Flush(3);
            Die();
        }
    }
    Release();  // the session's events
}

void UdpDirectAcceptItem::VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession* session,
                                                               OrbalCore::_XMemory* datagram, uint32_t length,
                                                               const char* fromIp, uint16_t fromPort) {
    if (!TakeStunAnswer(session, datagram, length, fromIp, fromPort, 2, 3,
                        "VuptOrbalSession_OnReceiveFromRawUdp(), QuorReader : invalid payload size!",
                        "VuptOrbalSession_OnReceiveFromRawUdp(), recv not ZARIK_CHECK_STUN_ACK (0x%04x, body len=%d)",
                        "RECV_STUN_CHECK_ACK, hessian parse error 2!!, body len=%d",
                        "recv RECV_STUN_CHECK_ACK, addr=%s:%d"))
        return;
    Vuq_AutoLock lock(m_lock);
    if (!m_bDead && m_pSChannel != nullptr && m_state == 3) SendAnswer();
}

void UdpDirectAcceptItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    Vuq_AutoLock lock(m_lock);
    KillTimer(timer);
    if (timer == m_hTimer_TimeOutAfterChannelClosed) {
        if (m_bDead) return;
        Die();
        ITEM_LOG("FAIL by m_hTimer_TimeOutAfterChannelClosed timeout.");
        m_log.Flush(3);
    } else if (timer == m_hTimer_SelfDestroy) {
        if (m_bDead) return;
        Die();
        ITEM_LOG("FAIL by m_hTimer_SelfDestroy timeout.");
        m_log.Flush(3);
    } else if (timer == m_hTimer_WaitStunCheckAck) {
        if (!m_bDead && m_state == 2 && m_pSChannel != nullptr) SendAnswer();
    } else {
        Vuq_Assert("false", __FILE__, __LINE__);
    }
}

void UdpDirectAcceptItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            m_hTimer_TimeOutAfterChannelClosed = nullptr;
        } else if (timer == m_hTimer_SelfDestroy) {
            m_hTimer_SelfDestroy = nullptr;
        } else if (timer == m_hTimer_WaitStunCheckAck) {
            m_hTimer_WaitStunCheckAck = nullptr;
        } else {
            Vuq_Assert("false", __FILE__, __LINE__);
            return;
        }
        if (!m_bDead && !HasAnything() && m_hTimer_SelfDestroy == nullptr) {
            ITEM_LOG("FAIL by All timer killed and all session closed.");
            m_log.Flush(3);
            Die();
        }
    }
    Release();  // the timer's
}
