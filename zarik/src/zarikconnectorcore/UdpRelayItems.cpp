#include "zarikconnectorcore/UdpRelayItems.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_BinaryScanner.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/RelayMessageFields.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

#define ITEM_LOG(...) m_log.Add(__LINE__, __VA_ARGS__)

namespace {

std::string TextOf(const wisp::Variant& value) {
    return value.GetString() != nullptr ? std::string(value.GetString(), value.GetDataSize()) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

namespace ZarikSignaling {

ScanResult ScanUdpRelayRequest(const uint8_t* body, uint32_t length, UdpRelayRequest* request) {
    try {
        Vuq_BinaryScanner scanner;
        scanner.SetData(body, static_cast<int>(length));
        scanner.ReadString16(request->ticket);
        scanner.ReadString8(request->relayHost);
        request->relayPort = scanner.ReadU16();
        request->version = scanner.GetRemaining() >= 4 ? scanner.ReadU32() : 1;
        if (request->version >= 2) request->qos = scanner.ReadU32();
        if (request->version >= 3) {
            request->serviceKey = scanner.ReadU32();
            request->sessionType = scanner.ReadU32();
        }
    } catch (const Vuq_BinaryScannerException& error) {
        VUQ_LOG(VUQ_LOG_ERROR, "ZARIK_REQC_UDP_RELAY shorter than its fields, refused (%d)", error.m_nErrorCode);
        return ScanResult::kShort;
    }
    if (request->qos > 2) return ScanResult::kBadQos;
    return ScanResult::kOk;
}

std::string UdpRelayRequestBody(const std::string& ticket, const std::string& relayHost, uint16_t hisRelayPort,
                                uint32_t qos, uint32_t serviceKey, uint32_t sessionType) {
    FrameWriter body;
    body.Text16(ticket);
    body.Text8(relayHost);
    body.U16(hisRelayPort);
    body.U32(3);
    body.U32(qos);
    body.U32(serviceKey);
    body.U32(sessionType);
    return body.Body();
}

bool ReadUdpRelayAnswer(const uint8_t* body, uint32_t length, UdpRelayAnswer* answer, std::string* error) {
    const char* name = "P2P_REQUEST_UDP_RELAY_ACK";
    wisp::VariantList values;
    wisp::MemoryReader reader(reinterpret_cast<const char*>(body), length);
    wisp::HessianMessage message;
    if (body == nullptr || length == 0 || !message.Read(values, reader)) {
        *error = FormatText("%s, hessian parse error!!, body len=%d", name, static_cast<int>(length));
        VUQ_LOG(VUQ_LOG_ERROR, "%s", error->c_str());
        VUQ_LOG(VUQ_LOG_INFO, "%s", ConnectorItems::HexDump(body, body != nullptr ? length : 0).c_str());
        return false;
    }
    if (values.GetCount() < 1) {
        *error = FormatText("%s, var_list.size()=%d, body len=%d", name, static_cast<int>(values.GetCount()),
                        static_cast<int>(length));
        VUQ_LOG(VUQ_LOG_ERROR, "%s", error->c_str());
        return false;
    }
    const wisp::VariantMap* map = values[0].GetMap();
    if (map == nullptr) {
        *error = FormatText("%s, var_list.at(0).type() is not MAP (%d)!!, body len=%d", name, values[0].GetType(),
                        static_cast<int>(length));
        VUQ_LOG(VUQ_LOG_ERROR, "%s", error->c_str());
        return false;
    }
    wisp::Variant code;
    wisp::Variant ticket;
    wisp::Variant mine;
    wisp::Variant his;
    bool ok = TypedValue(*map, "ResultCode", wisp::Variant::TYPE_CHAR, &code, error);
    if (ok && code.GetChar() != 0) {
        *error = FormatText("relay bind fail, server ResultCode=%d", code.GetChar());
        ok = false;
    }
    ok = ok && TypedValue(*map, "RelaySessionTicket", wisp::Variant::TYPE_STRING, &ticket, error) &&
         TypedValue(*map, "RelaySessionAddress", wisp::Variant::TYPE_STRING, &mine, error) &&
         TypedValue(*map, "PairRelaySessionAddress", wisp::Variant::TYPE_STRING, &his, error);
    if (!ok) {
        VUQ_LOG(VUQ_LOG_ERROR, "%s", error->c_str());
        return false;
    }
    answer->ticket = TextOf(ticket);
    answer->myPort = RelayPortOf(TextOf(mine));
    answer->hisPort = RelayPortOf(TextOf(his));
    return true;
}

uint16_t RelayPortOf(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;
    bool any = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        any = true;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // A number past 16 bits is no port at all rather than one cut short.
        if (value > 0xFFFF) return 0;
    }
    if (!any || negative) return 0;
    return static_cast<uint16_t>(value);
}

std::string UdpRelayPacket(uint16_t command, const std::string& ownServiceId, const std::string& body) {
    QuorWriter writer;
    writer.Build(command, ownServiceId.c_str(), "relay", 0, static_cast<uint32_t>(body.size()), false);
    std::string packet(writer.GetData(), writer.GetLength());
    packet += body;
    return packet;
}

}  // namespace ZarikSignaling

// A receiver of accepted sessions that takes no relayed UDP ones: the
// transport is closed and let go.
void _IZarikConnectorEvents::ZarikConnector_OnAcceptedRelayUdpSession(IZarikConnector*, int, int,
                                                                      IVuptOrbalSession* session, const uint8_t*,
                                                                      uint32_t, const char*, int, const char*) {
    if (session == nullptr) return;
    session->SetEvents(nullptr);
    session->Close();
    session->Release();
}

// ---------------------------------------------------------------------------
// Shared parts

UdpRelayItemBase::UdpRelayItemBase(ZarikConnectorMain* connector, const char* title)
    : ConnectorItem(connector, title) {}

UdpRelayItemBase::~UdpRelayItemBase() {
    if (m_pSChannel != nullptr) Vuq_Assert("m_pSChannel == NULL", __FILE__, __LINE__);
    if (m_pVuptRelaySession != nullptr) Vuq_Assert("m_pVuptRelaySession == NULL", __FILE__, __LINE__);
}

std::string UdpRelayItemBase::OwnServiceId() {
    _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
    const char* own = network != nullptr ? network->GetMyServiceId() : nullptr;
    return own != nullptr ? own : "";
}

void UdpRelayItemBase::SendFrame(const std::string& frame) {
    if (m_pSChannel == nullptr || m_bChannelClosing) return;
    m_uLastSignalingTick = plat::TickCount();
    m_pSChannel->Send(frame.data(), static_cast<uint32_t>(frame.size()));
}

void UdpRelayItemBase::CloseChannel() {
    if (m_pSChannel == nullptr) return;
    m_bChannelClosing = true;
    m_pSChannel->Close();
}

void UdpRelayItemBase::TakeChannel(IZarikSignalingChannel* channel) {
    AddRef();  // the channel's
    m_pSChannel = channel;
    m_bChannelClosing = false;
    channel->SetEvents(this);
}

bool UdpRelayItemBase::ConnectRelaySession(uint16_t port) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    IVuptOrbalSession2* session = nullptr;
    if (settings.newVuptSession) {
        session = settings.newVuptSession();
    } else {
        OrbalCore::ThreadPool::_THandle* pool =
            settings.connector != nullptr ? settings.connector->GetThreadPool() : nullptr;
        if (pool != nullptr) session = VuptOrbalSession::Create(pool);
    }
    if (session == nullptr) return false;
    session->SetUseHeartBeat(true);
    session->SetEvents(this);
    if (!session->Bind(0, nullptr)) {
        // Never bound: no close will follow.
        session->SetEvents(nullptr);
        session->Release();
        return false;
    }
    AddRef();  // the session's events
    m_pVuptRelaySession = session;
    if (port == 0 || m_strRelayHost.empty() || !session->Connect(m_strRelayHost.c_str(), port, false)) {
        // Bound: its close event lets go of it.
        session->Close();
        return false;
    }
    return true;
}

void UdpRelayItemBase::SendOnRelaySession(uint16_t command, const std::string& body) {
    if (m_pVuptRelaySession == nullptr) return;
    const std::string packet = UdpRelayPacket(command, OwnServiceId(), body);
    m_pVuptRelaySession->Send(packet.data(), static_cast<uint32_t>(packet.size()));
}

void UdpRelayItemBase::DropRelaySession() {
    if (m_pVuptRelaySession == nullptr) return;
    m_pVuptRelaySession->Release();
    m_pVuptRelaySession = nullptr;
    Release();  // the session's events; the caller's KeepAlive holds the item
}

void UdpRelayItemBase::LogTrace() {
    if (m_pVuptRelaySession == nullptr || m_pVuptRelaySession->GetVersion() < 2) return;
    const std::string trace = static_cast<IVuptOrbalSession2*>(m_pVuptRelaySession)->GetStateLog();
    if (!trace.empty()) ITEM_LOG("%s", trace.c_str());
}

// ---------------------------------------------------------------------------
// UdpRelayConnectItem

UdpRelayConnectItem::UdpRelayConnectItem(ZarikConnectorMain* connector)
    : UdpRelayItemBase(connector, "UDP_RELAY_CONNECT\n") {}

bool UdpRelayConnectItem::Start(const char* target, const char* relayAddress,
                                _IZarikUdpConnectResultHandler* handler, int qos, const std::string& ticket,
                                int serviceKey, int sessionType) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    m_uStartTick = plat::TickCount();
    ITEM_LOG("Start( target=%s, szRelayAddrs=%s, qos=%d, mypublicip=%s, myprivateip=%s )", target, relayAddress, qos,
             settings.publicIp.c_str(), settings.privateIp.c_str());
    Vuq_AutoLock lock(m_lock);
    m_uLastSignalingTick = m_uStartTick;
    m_strTicket = ticket;
    if (!SplitRelayAddress(relayAddress, &m_strRelayHost, &m_usRelayPort)) {
        Zarik::SetError(87, "relay address is invalid. (%s:%d)", m_strRelayHost.c_str(), m_usRelayPort);
        m_bDead = true;
        return false;
    }
    m_pResultHandler = handler;
    m_nQoS = qos;
    m_strTarget = target;
    m_nServiceKey = serviceKey;
    m_nSessionType = sessionType;
    IZarikSignalingChannel* channel = settings.network != nullptr ? settings.network->CreateChannel(target) : nullptr;
    if (channel == nullptr) {
        Zarik::SetError(51, "SignalingNetwork error code=%d",
                        settings.network != nullptr ? settings.network->GetLastErrorCode() : 0);
        ITEM_LOG("SChannel Create Fail. [%s]", Zarik::GetErrorMessage());
        m_log.Flush(3);
        m_bDead = true;
        m_pResultHandler = nullptr;
        return false;
    }
    TakeChannel(channel);
    m_strPeerId = channel->GetPeerId() != nullptr ? channel->GetPeerId() : "";
    ITEM_LOG("MyInfo peer=%s", settings.network->GetMyContactAddress());
    IVuqQuorSession* session = settings.newQuorSession ? settings.newQuorSession() : VuqQuorSession::Create();
    if (session != nullptr) {
        session->SetEvents(this);
        AddRef();  // the connection's events
        m_pRelayTcpSession = session;
    }
    m_state = 1;
    if (session == nullptr || !session->Connect(m_strRelayHost.c_str(), m_usRelayPort, settings.connector,
                                                CONNECTABLE_PEER, 0, false, -1)) {
        // Refused at once: no connect event will come. The channel's close
        // reports the failure (the handler learns of the item first).
        ITEM_LOG("relay tcp connect fail!. (%s:%d)", m_strRelayHost.c_str(), m_usRelayPort);
        DropTcpSession();
        m_bRelayRefused = true;
        CloseChannel();
    }
    return true;
}

void UdpRelayConnectItem::DropTcpSession() {
    if (m_pRelayTcpSession == nullptr) return;
    m_pRelayTcpSession->Release();
    m_pRelayTcpSession = nullptr;
    Release();  // the connection's events
}

bool UdpRelayConnectItem::AllClosed() const {
    return m_pSChannel == nullptr && m_pRelayTcpSession == nullptr && m_pVuptRelaySession == nullptr &&
           m_hTimer_TimeOutAfterChannelClosed == nullptr && m_hTimer_WaitREQC_RES_TimeOut == nullptr;
}

bool UdpRelayConnectItem::CloseAll() {
    if (!m_bDead && !m_bCanceled) Vuq_Assert("m_bDead || m_bCanceled", __FILE__, __LINE__);
    const bool any = !AllClosed();
    if (m_pVuptRelaySession != nullptr) m_pVuptRelaySession->Close();
    if (m_pRelayTcpSession != nullptr) m_pRelayTcpSession->Close();
    CloseChannel();
    KillTimer(m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(m_hTimer_WaitREQC_RES_TimeOut);
    return any;
}

void UdpRelayConnectItem::Remove() {
    if (m_bRemoved) return;
    m_bRemoved = true;
    m_pConnector->RemoveUdpRelayConnectItem(this);
}

UdpRelayConnectItem::Outcome UdpRelayConnectItem::Fail(int code, const std::string& text) {
    m_bDead = true;
    CloseAll();
    Remove();
    Outcome outcome;
    outcome.report = true;
    outcome.code = m_bCanceled ? 2 : code;
    outcome.text = m_bCanceled ? "user canceled" : text;
    return outcome;
}

void UdpRelayConnectItem::Report(const Outcome& outcome) {
    if (!outcome.report) return;
    Vuq_AutoLock lock(m_handlerLock);
    _IZarikUdpConnectResultHandler* handler = m_pResultHandler;
    m_pResultHandler = nullptr;
    if (handler != nullptr) {
        handler->OnRelayConnectResult(m_pConnector, this, outcome.code, outcome.session, m_strPeerId.c_str(),
                                      outcome.text.c_str(), m_strRelayTicket.c_str());
    } else if (outcome.session != nullptr) {
        outcome.session->SetEvents(nullptr);
        outcome.session->Close();
        outcome.session->Release();
    }
}

bool UdpRelayConnectItem::Cancel(int type) {
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bCanceled) return true;
        if (m_bDead) return false;
        m_cancelType = type;
        m_bCanceled = true;
        ITEM_LOG("Cancel. m_pSChannel=%p, m_state=%d, m_cancelType=%d", (void*)m_pSChannel, m_state, type);
        if (m_pSChannel != nullptr && m_state > 6) {
            FrameWriter empty;
            SendFrame(empty.Frame(ZARIK_REQC_UDP_RELAY_CANCEL));
        }
        // The closing events report the cancel; with nothing open the item
        // reports it now.
        if (!CloseAll()) {
            ITEM_LOG("FAIL by User Cancel. m_state=%d, m_cancelType=%d", m_state, m_cancelType);
            m_log.Flush(1);
            outcome = Fail(2, "user canceled");
        }
    }
    Report(outcome);
    return true;
}

void UdpRelayConnectItem::SendRequest() {
    if (m_state != 6 && m_state != 7) {
        Vuq_Assert("m_state == 6 || m_state == 7", __FILE__, __LINE__);
        return;
    }
    ITEM_LOG("send ZARIK_REQC_UDP_RELAY, addr=[%s:%d], my port=%d", m_strRelayHost.c_str(), m_usHisRelayUdpPort,
             m_usMyRelayUdpPort);
    m_state = 7;
    FrameWriter frame;
    const std::string body =
        UdpRelayRequestBody(m_strRelayTicket, m_strRelayHost, m_usHisRelayUdpPort, static_cast<uint32_t>(m_nQoS),
                            static_cast<uint32_t>(m_nServiceKey), static_cast<uint32_t>(m_nSessionType));
    for (char c : body) frame.U8(static_cast<uint8_t>(c));
    SendFrame(frame.Frame(ZARIK_REQC_UDP_RELAY));
    if (m_hTimer_WaitREQC_RES_TimeOut != nullptr &&
        m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_WaitREQC_RES_TimeOut, kWaitResMs)) {
        return;
    }
    m_hTimer_WaitREQC_RES_TimeOut = ArmTimer(kWaitResMs);
}

void UdpRelayConnectItem::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    KeepAlive keep(this);
    if (error != 0) {
        ITEM_LOG("relay tcp connect fail (%d)", error);
        OnTcpEnd(session, true, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (session != m_pRelayTcpSession || m_bDead || m_bCanceled) return;
    if (m_state != 1) Vuq_Assert("m_state == TCP_CONNECTING_TO_RELAY", __FILE__, __LINE__);
    const std::string body = RelayBindBody(OwnServiceId(), m_nQoS);
    ITEM_LOG("relay tcp connect success. send Protocol::P2P_REQUEST_UDP_RELAY");
    m_state = 2;
    session->Send(P2P_REQUEST_UDP_RELAY, body.data(), static_cast<uint32_t>(body.size()));
}

void UdpRelayConnectItem::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    if (packet->GetCMMD() != P2P_REQUEST_UDP_RELAY_ACK) return;
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bDead || session != m_pRelayTcpSession) return;
        if (m_state != 2) {
            ITEM_LOG("recv P2P_REQUEST_UDP_RELAY_ACK at m_state=%d", m_state);
            m_log.Flush(2);
            session->Close();
            return;
        }
        m_state = 3;
        UdpRelayAnswer answer;
        std::string error;
        if (!ReadUdpRelayAnswer(packet->GetBody(), packet->GetBodyDataLen(), &answer, &error)) {
            ITEM_LOG("FAIL on parsing P2P_REQUEST_UDP_RELAY_ACK, errmsg=[%s], m_cancelType=%d", error.c_str(),
                     m_cancelType);
            m_log.Flush(3);
            outcome = Fail(42, error);
        } else if (m_bCanceled) {
            return;  // the closing events report the cancel
        } else {
            m_strRelayTicket = answer.ticket;
            m_usMyRelayUdpPort = answer.myPort;
            m_usHisRelayUdpPort = answer.hisPort;
            ITEM_LOG("recv P2P_REQUEST_UDP_RELAY_ACK, parse success (relay ticket=%s, my port=%d, his port=%d)",
                     m_strRelayTicket.c_str(), m_usMyRelayUdpPort, m_usHisRelayUdpPort);
            if (m_pVuptRelaySession != nullptr) Vuq_Assert("m_pVuptRelaySession == NULL", __FILE__, __LINE__);
            m_state = 4;
            if (ConnectRelaySession(m_usMyRelayUdpPort)) return;
            // No session to the relay: nothing would ever come of the item.
            const std::string text = FormatText("relay vupt connect fail(%d)", 0);
            ITEM_LOG("FAIL by %s", text.c_str());
            m_log.Flush(3);
            outcome = Fail(41, text);
        }
    }
    Report(outcome);
}

void UdpRelayConnectItem::VuqQuorSession_OnClose(IVuqQuorSession* session, int error) {
    KeepAlive keep(this);
    ITEM_LOG("tcp connect closed. (%d)", error);
    OnTcpEnd(session, false, error);
}

void UdpRelayConnectItem::OnTcpEnd(IVuqQuorSession* session, bool connectFailed, int error) {
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (session == nullptr || session != m_pRelayTcpSession) return;
        if (m_bDead) {
            DropTcpSession();
            return;
        }
        if (!connectFailed && m_state > 2) {
            // The relay has answered: the item goes on over UDP.
            DropTcpSession();
            return;
        }
        const std::string text =
            FormatText(connectFailed ? "relay tcp connect fail(%d)" : "relay tcp session closed(%d)", error);
        LogTrace();
        if (m_bCanceled) {
            ITEM_LOG("FAIL by User Cancel. (%s), m_cancelType=%d", text.c_str(), m_cancelType);
            m_log.Flush(1);
        } else {
            ITEM_LOG("FAIL by %s", text.c_str());
            m_log.Flush(3);
        }
        DropTcpSession();
        outcome = Fail(connectFailed ? 41 : 43, text);
    }
    Report(outcome);
}

void UdpRelayConnectItem::VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) {
    KeepAlive keep(this);
    if (error != 0) {
        ITEM_LOG("relay VuptOrbalSession connect Fail. code=%d", error);
        OnRelaySessionEnd(session, true, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (session != m_pVuptRelaySession || m_bDead || m_bCanceled) return;
    ITEM_LOG("relay VuptOrbalSession connect OK. send Protocol::P2P_UDP_RELAY_BIND");
    if (m_state != 4) Vuq_Assert("m_state == UDP_CONNECTING_TO_RELAY", __FILE__, __LINE__);
    m_state = 5;
    SendOnRelaySession(P2P_UDP_RELAY_BIND, RelayJoinBody(m_strRelayTicket));
    session->RequestRecv();
}

void UdpRelayConnectItem::VuptOrbalSession_OnAccept(IVuptOrbalSession*, int) {
    Vuq_Assert("false", __FILE__, __LINE__);
}

void UdpRelayConnectItem::VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) {
    KeepAlive keep(this);
    QuorReader reader;
    const int header = reader.Parse(data, length);
    if (header <= 0 || static_cast<uint64_t>(header) + reader.GetPayloadSize() > length) {
        ITEM_LOG("protocol invalid. quorReader fail. uDataLen=%d", static_cast<int>(length));
        m_log.Flush(3);
        session->Close();
        return;
    }
    const uint16_t command = reader.GetCmmd();
    const auto* body = static_cast<const uint8_t*>(data) + header;
    const uint32_t bodyLength = reader.GetPayloadSize();
    Outcome outcome;
    bool handedOver = false;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bDead || session != m_pVuptRelaySession) return;
        if (m_state < 6 && command == P2P_UDP_RELAY_BIND_ACK) {
            m_state = 6;
            std::string error;
            if (ReadRelayAnswer(body, bodyLength, "P2P_UDP_RELAY_BIND_ACK", nullptr, &error)) {
                if (!m_bCanceled) SendRequest();
                session->RequestRecv();
                return;
            }
            const std::string text = FormatText("FAIL on parsing OnRecv_UDP_RELAY_BIND_ACK, errmsg=[%s]", error.c_str());
            ITEM_LOG("%s", text.c_str());
            m_log.Flush(3);
            // Everything goes, not the relay session alone: the channel, the
            // relay connection and the timers would otherwise outlive the
            // reported failure.
            outcome = Fail(42, text);
        } else if (m_state >= 7 && command == P2P_UDP_RELAY_INIT_COMPLETE) {
            // A canceled item hands nothing over: its closing events report
            // the cancel, and the session is being closed already.
            if (m_bCanceled) return;
            m_state = 9;
            m_bDead = true;
            ITEM_LOG("SUCCESS");
            m_log.Flush(1);
            // The session's reference passes to the handler.
            outcome.report = true;
            outcome.session = m_pVuptRelaySession;
            m_pVuptRelaySession = nullptr;
            CloseAll();
            Remove();
            handedOver = true;
        } else {
            ITEM_LOG("recv unexpected packet, m_state=%d, quorReader.GetCmmd()=0x%04x, "
                     "quorReader.GetTransportSize()=%d, quorReader.GetPayloadSize()=%d",
                     m_state, command, header, static_cast<int>(bodyLength));
            m_log.Flush(2);
            // The session stays and may deliver the next message.
            session->RequestRecv();
            return;
        }
    }
    if (outcome.code == 42) Zarik::SetError(42, "%s", outcome.text.c_str());
    Report(outcome);
    if (handedOver) Release();  // the session's events, now the handler's
}

void UdpRelayConnectItem::VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) {
    KeepAlive keep(this);
    OnRelaySessionEnd(session, false, reason);
}

void UdpRelayConnectItem::OnRelaySessionEnd(IVuptOrbalSession* session, bool connectFailed, int error) {
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (session == nullptr || session != m_pVuptRelaySession) return;
        if (m_bDead) {
            DropRelaySession();
            return;
        }
        const std::string text =
            FormatText(connectFailed ? "relay vupt connect fail(%d)" : "relay vupt session closed(%d)", error);
        LogTrace();
        if (m_bCanceled) {
            ITEM_LOG("FAIL by User Cancel. (%s), m_cancelType=%d", text.c_str(), m_cancelType);
            m_log.Flush(1);
        } else {
            ITEM_LOG("FAIL by %s", text.c_str());
            m_log.Flush(3);
        }
        DropRelaySession();
        outcome = Fail(connectFailed ? 41 : 43, text);
    }
    Report(outcome);
}

void UdpRelayConnectItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                                          uint32_t length) {
    KeepAlive keep(this);
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (channel != m_pSChannel) return;
        if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) {
            ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryScannerException(%d), m_state=%d",
                     static_cast<int>(length), m_state);
            m_log.Flush(2);
            CloseChannel();
            return;
        }
        const uint32_t now = plat::TickCount();
        const int interval = static_cast<int>(now - m_uLastSignalingTick);
        m_uLastSignalingTick = now;
        if (m_bDead) return;
        if (command == ZARIK_REQC_UDP_RELAY_RES) {
            ITEM_LOG("recv ZARIK_REQC_UDP_RELAY_RES, interval=%d, m_state=%d", interval, m_state);
            if (m_state == 7) {
                m_state = 8;
                KillTimer(m_hTimer_WaitREQC_RES_TimeOut);
            }
            return;
        }
        if (command != ZARIK_REQC_UDP_RELAY_FAIL) {
            ITEM_LOG("recv unexpected packet cmmd=0x%04x, state=%d", command, m_state);
            m_log.Flush(2);
            CloseChannel();
            return;
        }
        uint16_t code = 0;
        try {
            Vuq_BinaryScanner scanner;
            scanner.SetData(body, static_cast<int>(bodyLength));
            code = scanner.ReadU16();
        } catch (const Vuq_BinaryScannerException& error) {
            ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryScannerException(%d), m_state=%d",
                     error.m_nErrorCode, m_state);
            m_log.Flush(2);
            CloseChannel();
            return;
        }
        ITEM_LOG("FAIL by recv ZARIK_REQC_UDP_RELAY_FAIL(%d), interval=%d, m_state=%d", code, interval, m_state);
        m_log.Flush(3);
        outcome = Fail(3, FormatText("recv ZARIK_REQC_UDP_RELAY_FAIL, usResCode=%d", code));
    }
    if (outcome.code == 3) Zarik::SetError(3, "%s", outcome.text.c_str());
    Report(outcome);
}

void UdpRelayConnectItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason,
                                                         const char* text) {
    KeepAlive keep(this);
    const std::string closeText = text != nullptr ? text : "";
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (channel != m_pSChannel) return;  // not ours (a replaced one reported already)
        m_pSChannel = nullptr;
        Release();  // the channel's; the KeepAlive holds the item
        if (m_bDead) return;
        bool fail = false;
        if (m_bCanceled) {
            LogTrace();
            ITEM_LOG("FAIL by User Cancel. event by SChannel Closed(%d:%s). m_state=%d, m_cancelType=%d", reason,
                     closeText.c_str(), m_state, m_cancelType);
            m_log.Flush(1);
            outcome = Fail(2, "user canceled");
        } else if (m_bRelayRefused) {
            // Without a relay connection a new channel would lead nowhere.
            const std::string failText = FormatText("relay tcp connect fail(%d)", 0);
            ITEM_LOG("FAIL by %s", failText.c_str());
            m_log.Flush(3);
            outcome = Fail(41, failText);
        } else if (m_state < 7 || (m_state == 7 && reason == 14)) {
            if (m_nRetryCount >= 2) {
                ITEM_LOG("SChannel Closed(%d:%s) - Retry count over(m_nRetryCount=%d), m_state=%d", reason,
                         closeText.c_str(), m_nRetryCount, m_state);
                fail = true;
            } else {
                ++m_nRetryCount;
                ITEM_LOG("SChannel Create Retry(retry count=%d) by SChannel Closed(%d:%s), m_state=%d",
                         m_nRetryCount, reason, closeText.c_str(), m_state);
                _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
                IZarikSignalingChannel* fresh = network->CreateChannel(m_strTarget.c_str());
                if (fresh == nullptr) {
                    ITEM_LOG("channel create fail. error=%d, msg=[%s]", network->GetLastErrorCode(),
                             network->GetErrorMsg());
                    fail = true;
                } else {
                    TakeChannel(fresh);
                    if (m_state == 7) SendRequest();
                }
            }
        } else if (m_state == 7 && reason >= 11 && reason <= 15) {
            fail = true;
        } else {
            ITEM_LOG("m_hTimer_TimeOutAfterChannelClosed start by SChannel Closed(%d:%s), m_state=%d", reason,
                     closeText.c_str(), m_state);
            if (m_hTimer_TimeOutAfterChannelClosed != nullptr)
                Vuq_Assert("m_hTimer_TimeOutAfterChannelClosed == NULL", __FILE__, __LINE__);
            if (m_hTimer_TimeOutAfterChannelClosed == nullptr)
                m_hTimer_TimeOutAfterChannelClosed = ArmTimer(kAfterChannelClosedMs);
            if (m_hTimer_TimeOutAfterChannelClosed == nullptr) fail = true;  // nothing would end the wait
        }
        if (fail) {
            LogTrace();
            ITEM_LOG("FAIL by SChannel Closed(%d:%s), m_state=%d", reason, closeText.c_str(), m_state);
            m_log.Flush(3);
            outcome = Fail(reason, closeText);
        }
    }
    Report(outcome);
}

void UdpRelayConnectItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        KillTimer(timer);
        if (m_bDead) return;
        if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            if (m_pSChannel != nullptr) Vuq_Assert("m_pSChannel == NULL", __FILE__, __LINE__);
            LogTrace();
            ITEM_LOG("FAIL by m_hTimer_TimeOutAfterChannelClosed Timeout. m_bCanceled=%d, m_state=%d, "
                     "m_cancelType=%d",
                     m_bCanceled ? 1 : 0, m_state, m_cancelType);
            m_log.Flush(3);
            outcome = Fail(34, "time out after channel closed");
        } else if (timer == m_hTimer_WaitREQC_RES_TimeOut) {
            if (m_state > 7) return;
            LogTrace();
            ITEM_LOG("FAIL by m_hTimer_WaitREQC_RES_TimeOut Timeout. m_bCanceled=%d, m_state=%d, m_cancelType=%d",
                     m_bCanceled ? 1 : 0, m_state, m_cancelType);
            m_log.Flush(3);
            outcome = Fail(35, "time out : recv REQC_RES");
        } else {
            ITEM_LOG("%s", "false");
            return;
        }
    }
    Report(outcome);
}

void UdpRelayConnectItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) m_hTimer_TimeOutAfterChannelClosed = nullptr;
        if (timer == m_hTimer_WaitREQC_RES_TimeOut) m_hTimer_WaitREQC_RES_TimeOut = nullptr;
        if (AllClosed() && !m_bDead) {
            ITEM_LOG("FAIL at TimerKilled. m_bCanceled=%d, m_state=%d, m_cancelType=%d", m_bCanceled ? 1 : 0, m_state,
                     m_cancelType);
            m_log.Flush(3);
            outcome = Fail(31, "all connecting session fail");
        }
    }
    Report(outcome);
    Release();  // the timer's
}

// ---------------------------------------------------------------------------
// UdpRelayAcceptItem

UdpRelayAcceptItem::UdpRelayAcceptItem(ZarikConnectorMain* connector)
    : UdpRelayItemBase(connector, "UDP_RELAY_ACCEPT\n") {}

void UdpRelayAcceptItem::Start(IZarikSignalingChannel* channel, const UdpRelayRequest& request) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    ITEM_LOG("Start( from=%s, ticket=%s, relay=%s:%d, qos=%d, mypublicip=%s, myprivateip=%s )", channel->GetPeerId(),
             request.ticket.c_str(), request.relayHost.c_str(), request.relayPort, static_cast<int>(request.qos),
             settings.publicIp.c_str(), settings.privateIp.c_str());
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    m_uStartTick = plat::TickCount();
    m_uLastSignalingTick = m_uStartTick;
    if (m_state != 0 || m_pSChannel != nullptr || m_pVuptRelaySession != nullptr)
        Vuq_Assert("m_state == READY", __FILE__, __LINE__);
    m_state = 1;
    TakeChannel(channel);
    m_strPeerId = channel->GetPeerId() != nullptr ? channel->GetPeerId() : "";
    m_strRelayHost = request.relayHost.substr(0, 31);
    m_usRelayPort = request.relayPort;
    m_nQoS = static_cast<int>(request.qos);
    m_nServiceKey = static_cast<int>(request.serviceKey);
    m_nSessionType = static_cast<int>(request.sessionType);
    m_strRelayTicket = request.ticket;
    ITEM_LOG("MyInfo peer=%s", settings.network != nullptr ? settings.network->GetMyContactAddress() : "");
    // The requester names the relay: datagrams go only to a relay server of
    // this endpoint's own list, so a peer cannot aim this endpoint's UDP
    // traffic at any address it likes. With no list to check against, none
    // is known.
    const bool known = settings.isKnownRelayHost && settings.isKnownRelayHost(m_strRelayHost);
    if (!known) ITEM_LOG("relay(%s:%d) is not a known relay server", m_strRelayHost.c_str(), m_usRelayPort);
    bool connected = false;
    if (known) {
        m_state = 2;
        ITEM_LOG("SendToSignalingChannel( cmmd=0x%04x ), interval=%d", ZARIK_REQC_UDP_RELAY_RES,
                 static_cast<int>(plat::TickCount() - m_uLastSignalingTick));
        FrameWriter empty;
        SendFrame(empty.Frame(ZARIK_REQC_UDP_RELAY_RES));
        m_state = 3;
        connected = ConnectRelaySession(m_usRelayPort);
        if (!connected) {
            LogTrace();
            ITEM_LOG("vupt connect fail!");
            m_log.Flush(3);
        }
    }
    if (!connected) {
        // Refused, or no session to the relay: the peer learns it now rather
        // than after its own time-outs.
        FrameWriter fail;
        fail.U16(kUdpRelayFailRefused);
        SendFrame(fail.Frame(ZARIK_REQC_UDP_RELAY_FAIL));
        m_log.Flush(3);
        m_bDead = true;
        CloseAll();
        Remove();
        return;
    }
    if (m_hTimer_SelfDestroy != nullptr) Vuq_Assert("m_hTimer_SelfDestroy == NULL", __FILE__, __LINE__);
    m_hTimer_SelfDestroy = ArmTimer(kSelfDestroyMs);
}

void UdpRelayAcceptItem::Stop() {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    if (m_bDead) return;
    m_bDead = true;
    CloseAll();
    Remove();
}

bool UdpRelayAcceptItem::AllClosed() const {
    return m_pSChannel == nullptr && m_pVuptRelaySession == nullptr && m_hTimer_TimeOutAfterChannelClosed == nullptr &&
           m_hTimer_SelfDestroy == nullptr;
}

bool UdpRelayAcceptItem::CloseAll() {
    if (!m_bDead) Vuq_Assert("m_bDead", __FILE__, __LINE__);
    const bool any = !AllClosed();
    if (m_pVuptRelaySession != nullptr) m_pVuptRelaySession->Close();
    CloseChannel();
    KillTimer(m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(m_hTimer_SelfDestroy);
    return any;
}

void UdpRelayAcceptItem::Remove() {
    if (m_bRemoved) return;
    m_bRemoved = true;
    m_pConnector->RemoveUdpRelayAcceptItem(this);
}

void UdpRelayAcceptItem::VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) {
    KeepAlive keep(this);
    if (error != 0) {
        ITEM_LOG("VuptOrbalSession connect fail(%d)", error);
        OnRelaySessionEnd(session, true, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (session != m_pVuptRelaySession || m_bDead) return;
    if (m_state != 3) Vuq_Assert("m_state == UDP_CONNECTING_TO_RELAY", __FILE__, __LINE__);
    m_state = 4;
    SendOnRelaySession(P2P_UDP_RELAY_JOIN, RelayJoinBody(m_strRelayTicket));
    ITEM_LOG("VuptOrbalSession connect ok. send P2P_UDP_RELAY_JOIN");
    session->RequestRecv();
}

void UdpRelayAcceptItem::VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) {
    KeepAlive keep(this);
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pVuptRelaySession) return;
        if (m_bDead) {
            session->Close();
            return;
        }
        if (m_state < 5) {
            QuorReader reader;
            const int header = reader.Parse(data, length);
            if (header <= 0) {
                ITEM_LOG("quor parse error!, fail quorReader.ReadTransport(), total len=%d)", static_cast<int>(length));
            } else if (static_cast<uint64_t>(header) + reader.GetPayloadSize() > length) {
                ITEM_LOG("quor parse error!, body legnth invalid (0x%04x, body len=%d, total len=%d)",
                         reader.GetCmmd(), static_cast<int>(reader.GetPayloadSize()), static_cast<int>(length));
            } else if (reader.GetCmmd() == P2P_UDP_RELAY_JOIN_ACK) {
                m_state = 5;
                session->RequestRecv();
                ITEM_LOG("recv RECV_UDP_RELAY_JOIN_ACK");
                return;
            } else {
                ITEM_LOG("recv not RECV_UDP_RELAY_JOIN_ACK (0x%04x, body len=%d)", reader.GetCmmd(),
                         static_cast<int>(reader.GetPayloadSize()));
            }
            m_log.Flush(2);
            session->Close();
            return;
        }
    }
    HandOver(session, data, length);
}

void UdpRelayAcceptItem::VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* session, const void* data,
                                                           uint32_t length) {
    KeepAlive keep(this);
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pVuptRelaySession) return;
        if (m_bDead) {
            session->Close();
            return;
        }
        if (m_state != 5) return;
    }
    HandOver(session, data, length);
}

void UdpRelayAcceptItem::HandOver(IVuptOrbalSession* session, const void* data, uint32_t length) {
    {
        Vuq_AutoLock lock(m_lock);
        // Another delivery thread may have won meanwhile.
        if (m_bDead || session != m_pVuptRelaySession || m_state != 5) return;
        m_bDead = true;
        // The session's reference passes to the endpoint.
        m_pVuptRelaySession = nullptr;
        CloseAll();
        Remove();
    }
    ITEM_LOG("SUCCESS packet len=%d", static_cast<int>(length));
    m_log.Flush(1);
    _IZarikConnectorEvents* events = m_pConnector->GetSettings().events;
    if (events != nullptr) {
        events->ZarikConnector_OnAcceptedRelayUdpSession(m_pConnector, m_nServiceKey, m_nSessionType, session,
                                                         static_cast<const uint8_t*>(data), length,
                                                         m_strPeerId.c_str(), m_nQoS, m_strRelayTicket.c_str());
    } else {
        session->SetEvents(nullptr);
        session->Close();
        session->Release();
    }
    Release();  // the session's events, now the endpoint's
}

void UdpRelayAcceptItem::VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) {
    KeepAlive keep(this);
    OnRelaySessionEnd(session, false, reason);
}

void UdpRelayAcceptItem::OnRelaySessionEnd(IVuptOrbalSession* session, bool connectFailed, int error) {
    Vuq_AutoLock lock(m_lock);
    if (session == nullptr || session != m_pVuptRelaySession) return;
    if (m_bDead) {
        DropRelaySession();
        return;
    }
    m_bDead = true;
    const std::string text =
        FormatText(connectFailed ? "relay vupt connect fail(%d)" : "relay vupt session closed(%d)", error);
    LogTrace();
    ITEM_LOG("FAIL by %s", text.c_str());
    m_log.Flush(3);
    DropRelaySession();
    CloseAll();
    Remove();
}

void UdpRelayAcceptItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                                         uint32_t length) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    if (channel != m_pSChannel) return;
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) {
        ITEM_LOG("ZarikSignalingChannel_OnReceive(), Vuq_BinaryScannerException(%d)", static_cast<int>(length));
        m_log.Flush(2);
        CloseChannel();
        return;
    }
    m_uLastSignalingTick = plat::TickCount();
    if (command == ZARIK_REQC_UDP_RELAY_CANCEL) {
        if (m_bDead) return;
        ITEM_LOG("FAIL by ZARIK_REQC_UDP_RELAY_CANCEL, m_state=%d", m_state);
        m_log.Flush(1);
        m_bDead = true;
        if (!CloseAll()) Vuq_Assert("CloseAll()", __FILE__, __LINE__);
        Remove();
        return;
    }
    ITEM_LOG("error : unexpected packet cmmd(0x%04x), usLength=%d, m_state=%d", command, declared, m_state);
    m_log.Flush(2);
}

void UdpRelayAcceptItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason,
                                                        const char* text) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    if (channel != m_pSChannel) return;
    m_pSChannel = nullptr;
    Release();  // the channel's; the KeepAlive holds the item
    if (m_bDead) return;
    ITEM_LOG("ZarikSignalingChannel_OnClosed( %d:%s ), SetTimer - m_hTimer_TimeOutAfterChannelClosed ", reason,
             text != nullptr ? text : "");
    if (m_hTimer_TimeOutAfterChannelClosed != nullptr)
        Vuq_Assert("m_hTimer_TimeOutAfterChannelClosed == NULL", __FILE__, __LINE__);
    if (m_hTimer_TimeOutAfterChannelClosed == nullptr)
        m_hTimer_TimeOutAfterChannelClosed = ArmTimer(kAfterChannelClosedMs);
    if (m_hTimer_TimeOutAfterChannelClosed == nullptr) {
        // No timer service: nothing would ever end the wait.
        m_bDead = true;
        m_log.Flush(3);
        CloseAll();
        Remove();
    }
}

void UdpRelayAcceptItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    KillTimer(timer);
    if (m_bDead) return;
    LogTrace();
    if (timer == m_hTimer_TimeOutAfterChannelClosed) {
        ITEM_LOG("FAIL by m_hTimer_TimeOutAfterChannelClosed Timeout. m_state=%d", m_state);
        if (m_pSChannel != nullptr) Vuq_Assert("m_pSChannel == NULL", __FILE__, __LINE__);
    } else if (timer == m_hTimer_SelfDestroy) {
        ITEM_LOG("FAIL by m_hTimer_SelfDestroy Timeout. m_state=%d", m_state);
    } else {
        ITEM_LOG("%s", "false");
        return;
    }
    m_log.Flush(3);
    m_bDead = true;
    if (!CloseAll()) Vuq_Assert("CloseAll()", __FILE__, __LINE__);
    Remove();
}

void UdpRelayAcceptItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) m_hTimer_TimeOutAfterChannelClosed = nullptr;
        if (timer == m_hTimer_SelfDestroy) m_hTimer_SelfDestroy = nullptr;
        if (AllClosed()) {
            if (!m_bDead) {
                m_bDead = true;
                ITEM_LOG("FAIL at TimerKilled. m_state=%d", m_state);
                m_log.Flush(3);
            }
            Remove();
        }
    }
    Release();  // the timer's
}
