#include "zarikconnectorcore/TcpRelayItems.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VuqBase/Vuq_BinaryScanner.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikModule.h"
#include "zarikconnectorcore/RelayMessageFields.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

using namespace ZarikSignaling;

#define ITEM_LOG(...) m_log.Add(__LINE__, __VA_ARGS__)

namespace ZarikSignaling {

ScanResult ScanTcpRelayRequest(const uint8_t* body, uint32_t length, TcpRelayRequest* request) {
    Vuq_BinaryScanner scanner;
    scanner.SetData(body, static_cast<int>(length));
    try {
        scanner.ReadString16(request->ticket);
        scanner.ReadString8(request->relayHost);
        request->relayPort = scanner.ReadU16();
        request->version = scanner.GetRemaining() >= 4 ? scanner.ReadU32() : 1;
        if (request->version >= 2) request->qos = scanner.ReadU32();
        if (request->version >= 3) {
            if (scanner.GetRemaining() < 8) Vuq_Assert("pScanner->GetRemaining() >= 8", __FILE__, __LINE__);
            request->serviceKey = scanner.ReadU32();
            request->sessionType = scanner.ReadU32();
        }
    } catch (const Vuq_BinaryScannerException& error) {
        VUQ_LOG(VUQ_LOG_ERROR, "ZARIK_REQC_TCP_RELAY shorter than its fields, refused (%d)", error.m_nErrorCode);
        return ScanResult::kShort;
    }
    if (request->qos != 0 && request->qos != 1) return ScanResult::kBadQos;
    return ScanResult::kOk;
}

std::string TcpRelayRequestBody(const std::string& ticket, const std::string& relayHost, uint16_t relayPort,
                                uint32_t qos, uint32_t serviceKey, uint32_t sessionType) {
    FrameWriter body;
    body.Text16(ticket);
    body.Text8(relayHost);
    body.U16(relayPort);
    body.U32(3);
    body.U32(qos);
    body.U32(serviceKey);
    body.U32(sessionType);
    return body.Body();
}

std::string RelayBindBody(const std::string& account, int qos) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("Account"), wisp::Variant(account.c_str()));
    map.Insert(wisp::Variant("AuthKey"), wisp::Variant(ZarikModule::GetAuthKey().c_str()));
    map.Insert(wisp::Variant("QoS"), wisp::Variant(static_cast<int32_t>(qos)));
    return wisp::MapMessageBody(map);
}

std::string RelayJoinBody(const std::string& ticket) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("RelaySessionTicket"), wisp::Variant(ticket.c_str()));
    return wisp::MapMessageBody(map);
}

bool ReadRelayAnswer(const uint8_t* body, uint32_t length, const char* name, std::string* ticket,
                     std::string* error) {
    wisp::VariantList values;
    wisp::MemoryReader reader(reinterpret_cast<const char*>(body), length);
    wisp::HessianMessage message;
    if (body == nullptr || length == 0 || !message.Read(values, reader)) {
        *error = FormatText("%s, hessian parse error!!, body len=%d", name, static_cast<int>(length));
        return false;
    }
    if (values.GetCount() < 1) {
        *error = FormatText("%s, var_list.size()=%d, body len=%d", name, static_cast<int>(values.GetCount()),
                        static_cast<int>(length));
        return false;
    }
    const wisp::VariantMap* map = values[0].GetMap();
    if (map == nullptr) {
        *error = FormatText("%s, var_list.at(0).type() is not MAP (%d)!!, body len=%d", name, values[0].GetType(),
                        static_cast<int>(length));
        return false;
    }
    wisp::Variant code;
    if (!TypedValue(*map, "ResultCode", wisp::Variant::TYPE_CHAR, &code, error)) return false;
    if (ticket != nullptr) {
        if (code.GetChar() != 0) {
            *error = FormatText("OnRecv_TCP_RELAY_BIND_ACK(), fail. server ResultCode=%d", code.GetChar());
            return false;
        }
        wisp::Variant text;
        if (!TypedValue(*map, "RelaySessionTicket", wisp::Variant::TYPE_STRING, &text, error)) return false;
        ticket->assign(text.GetString() != nullptr ? text.GetString() : "", text.GetString() != nullptr ? text.GetDataSize() : 0);
        return true;
    }
    if (code.GetChar() != 0) {
        *error = FormatText("relay bind fail, server ResultCode=%d", code.GetChar());
        return false;
    }
    return true;
}

bool SplitRelayAddress(const char* text, std::string* host, uint16_t* port) {
    const std::string address = text != nullptr ? text : "";
    const size_t colon = address.find(':');
    *host = address.substr(0, colon);
    *port = 0;
    if (colon == std::string::npos) return false;
    const size_t end = address.find_first_of(":, ", colon + 1);
    const std::string digits = address.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    // Digits only, and a port that fits: a longer number is no port at all
    // rather than one cut to 16 bits.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 0xFFFF) return false;
    *port = static_cast<uint16_t>(value);
    return !host->empty();
}

}  // namespace ZarikSignaling

// ---------------------------------------------------------------------------
// Shared parts

TcpRelayItemBase::TcpRelayItemBase(ZarikConnectorMain* connector, const char* title)
    : ConnectorItem(connector, title) {}

void TcpRelayItemBase::SendFrame(const std::string& frame) {
    m_uLastSignalingTick = plat::TickCount();
    if (m_pSChannel != nullptr) m_pSChannel->Send(frame.data(), static_cast<uint32_t>(frame.size()));
}

bool TcpRelayItemBase::ConnectRelay() {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    IVuqQuorSession* session = settings.newQuorSession ? settings.newQuorSession() : VuqQuorSession::Create();
    if (session == nullptr) return false;
    session->SetEvents(this);
    AddRef();  // the connection's events
    if (!session->Connect(m_strRelayHost.c_str(), m_usRelayPort, settings.connector, CONNECTABLE_PEER, 0, false,
                          -1)) {
        session->Release();
        Release();
        return false;
    }
    m_pRelaySession = session;
    return true;
}

void TcpRelayItemBase::SendRelay(uint16_t command, const std::string& body) {
    if (m_pRelaySession == nullptr) return;
    _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
    const char* own = network != nullptr ? network->GetMyServiceId() : "";
    m_pRelaySession->Send(command, body.data(), static_cast<uint32_t>(body.size()), own != nullptr ? own : "",
                          "RELAY");
}

void TcpRelayItemBase::DropRelaySession() {
    if (m_pRelaySession == nullptr) return;
    m_pRelaySession->Release();
    m_pRelaySession = nullptr;
    Release();  // the connection's events
}

// ---------------------------------------------------------------------------
// TcpRelayConnectItem

TcpRelayConnectItem::TcpRelayConnectItem(ZarikConnectorMain* connector)
    : TcpRelayItemBase(connector, "TCP_RELAY_CONNECT\n") {}

bool TcpRelayConnectItem::Start(const char* target, const char* relayAddress,
                                _IZarikTcpConnectResultHandler* handler, int qos, const std::string& ticket,
                                int serviceKey, int sessionType) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    Vuq_AutoLock lock(m_lock);
    m_uLastSignalingTick = plat::TickCount();
    ITEM_LOG("Start( target=%s, szRelayAddrs=%s, qos=%d )", target, relayAddress, qos);
    m_strTicket = ticket;
    if (!SplitRelayAddress(relayAddress, &m_strRelayHost, &m_usRelayPort)) {
        Zarik::SetError(87, "relay address is invalid. (%s:%d)", m_strRelayHost.c_str(), m_usRelayPort);
        m_bDead = true;
        return false;
    }
    m_pResultHandler = handler;
    m_strTarget = target;
    m_nQoS = qos;
    m_nServiceKey = serviceKey;
    m_nSessionType = sessionType;
    IZarikSignalingChannel* channel = settings.network->CreateChannel(target);
    if (channel == nullptr) {
        Zarik::SetError(51, "SChannel create fail. target=[%s], SignalingNetwork error code=%d, msg=%s", target,
                        settings.network->GetLastErrorCode(), settings.network->GetErrorMsg());
        m_bDead = true;
        return false;
    }
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    m_strPeerId = channel->GetPeerId() != nullptr ? channel->GetPeerId() : "";
    ITEM_LOG("MyInfo peer=%s", settings.network->GetMyContactAddress());
    m_state = 1;
    if (ConnectRelay()) {
        ITEM_LOG("connect to relay(%s:%d)", m_strRelayHost.c_str(), m_usRelayPort);
    } else {
        // The channel's closing event reports the failure.
        ITEM_LOG("connect to relay(%s:%d) fail!. ", m_strRelayHost.c_str(), m_usRelayPort);
        m_bRelayRefused = true;
        m_pSChannel->Close();
    }
    return true;
}

bool TcpRelayConnectItem::AllClosed() const {
    return m_pSChannel == nullptr && m_pRelaySession == nullptr && m_hTimer_TimeOutAfterChannelClosed == nullptr &&
           m_hTimer_WaitREQC_RES_TimeOut == nullptr;
}

bool TcpRelayConnectItem::CloseAll() {
    const bool any = !AllClosed();
    if (m_pRelaySession != nullptr) m_pRelaySession->Close();
    if (m_pSChannel != nullptr) m_pSChannel->Close();
    KillTimer(&m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(&m_hTimer_WaitREQC_RES_TimeOut);
    return any;
}

void TcpRelayConnectItem::Remove() {
    if (m_bRemoved) return;
    m_bRemoved = true;
    m_pConnector->RemoveTcpRelayConnectItem(this);
}

void TcpRelayConnectItem::Report(int code, IOrbalSession* session, const std::string& text) {
    _IZarikTcpConnectResultHandler* handler = nullptr;
    Vuq_AutoLock lock(m_handlerLock);
    handler = m_pResultHandler;
    m_pResultHandler = nullptr;
    if (handler != nullptr) {
        handler->OnRelayConnectResult(m_pConnector, this, code, session, m_strPeerId.c_str(), text.c_str());
    } else if (session != nullptr) {
        session->Close();
    }
}

TcpRelayConnectItem::Outcome TcpRelayConnectItem::Failure(int code, const std::string& text) const {
    Outcome outcome;
    outcome.report = true;
    outcome.code = m_bCanceled ? 2 : code;
    outcome.text = m_bCanceled ? "user canceled" : text;
    return outcome;
}

bool TcpRelayConnectItem::Cancel(int type) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    if (m_bCanceled) return true;
    if (m_bDead) return false;
    m_cancelType = type;
    m_bCanceled = true;
    ITEM_LOG("Cancel. m_pSChannel=%p, m_state=%d, m_cancelType=%d", (void*)m_pSChannel, m_state, type);
    if (m_pSChannel != nullptr && m_state > 3) {
        FrameWriter empty;
        SendFrame(empty.Frame(ZARIK_REQC_TCP_RELAY_CANCEL));
    }
    // The closing events report the cancel.
    CloseAll();
    return true;
}

void TcpRelayConnectItem::SendRequest() {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    ITEM_LOG("Send_REQC_TCP_RELAY, relay addr=[%s:%d],btcpsymmetric=%d, bInboundable=%d, nettype=%d, sessiontype=%d",
             m_strRelayHost.c_str(), m_usRelayPort, m_pConnector->GetTcpSymmetric() ? 1 : 0,
             settings.tcpInboundable ? 1 : 0, m_pConnector->GetNetType(), m_nSessionType);
    m_state = 4;
    FrameWriter frame;
    const std::string body =
        TcpRelayRequestBody(m_strRelayTicket, m_strRelayHost, m_usRelayPort, static_cast<uint32_t>(m_nQoS),
                            static_cast<uint32_t>(m_nServiceKey), static_cast<uint32_t>(m_nSessionType));
    for (char c : body) frame.U8(static_cast<uint8_t>(c));
    SendFrame(frame.Frame(ZARIK_REQC_TCP_RELAY));
    if (m_hTimer_WaitREQC_RES_TimeOut == nullptr ||
        !m_pConnector->GetSettings().timer->ResetTimer(m_hTimer_WaitREQC_RES_TimeOut, 15000)) {
        m_hTimer_WaitREQC_RES_TimeOut = ArmTimer(15000);
    }
}

void TcpRelayConnectItem::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    KeepAlive keep(this);
    if (error != 0) {
        OnRelaySessionFail(session, true, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (session != m_pRelaySession || m_bDead || m_bCanceled) return;
    if (m_nQoS == 1 && session->GetOrbalSession() != nullptr) session->GetOrbalSession()->SetNoDelay(true);
    m_state = 2;
    _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
    const char* own = network != nullptr ? network->GetMyServiceId() : "";
    SendRelay(P2P_TCP_RELAY_BIND, RelayBindBody(own != nullptr ? own : "", m_nQoS));
}

void TcpRelayConnectItem::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    KeepAlive keep(this);
    const uint16_t command = packet->GetCMMD();
    IOrbalSession* won = nullptr;
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        ITEM_LOG("VuqQuorSession_OnRecvPacket( usCMMD=0x%04x ) m_state=%d, m_bDead=%d", command, m_state,
                 m_bDead ? 1 : 0);
        if (m_bDead || session != m_pRelaySession) return;
        if (command == P2P_TCP_RELAY_INIT_COMPLETE) {
            // A canceled item hands nothing over: its closing events report
            // the cancel, and the connection is being closed already.
            if (m_bCanceled) return;
            if (m_state != 4 && m_state != 5) {
                ITEM_LOG("%s", "\"ERROR : invalid state\" && false");
                return;
            }
            m_bDead = true;
            ITEM_LOG("SUCCESS.");
            m_log.Flush(1);
            won = session->Detach();
            // The connection leaves with its transport: no close event follows.
            m_pRelaySession = nullptr;
            CloseAll();
            Remove();
        } else if (command == P2P_TCP_RELAY_BIND_ACK) {
            if (m_state != 2) {
                ITEM_LOG("recv P2P_TCP_RELAY_BIND_ACK at invalid state, m_state=%d", m_state);
                m_log.Flush(3);
                return;
            }
            m_state = 3;
            std::string error;
            if (!ReadRelayAnswer(packet->GetBody(), packet->GetBodyDataLen(), "P2P_TCP_RELAY_BIND_ACK",
                                 &m_strRelayTicket, &error)) {
                m_bDead = true;
                CloseAll();
                ITEM_LOG("FAIL on parsing TCP_RELAY_BIND_ACK, err msg=[%s], m_cancelType=%d", error.c_str(),
                         m_cancelType);
                m_log.Flush(3);
                outcome = Failure(42, error);
                Remove();
            } else {
                ITEM_LOG("recv  TCP_RELAY_BIND_ACK, parse ok. relay ticket=%s,", m_strRelayTicket.c_str());
                SendRequest();
                return;
            }
        } else {
            return;
        }
    }
    if (command == P2P_TCP_RELAY_INIT_COMPLETE) {
        Report(won != nullptr ? 0 : 43, won, won != nullptr ? "success" : "relay session closed(0)");
        session->Release();  // ours, after the handler took the transport over
        Release();           // the connection's events
        return;
    }
    if (outcome.report) Report(outcome.code, nullptr, outcome.text);
}

void TcpRelayConnectItem::VuqQuorSession_OnClose(IVuqQuorSession* session, int error) {
    OnRelaySessionFail(session, false, error);
}

void TcpRelayConnectItem::OnRelaySessionFail(IVuqQuorSession* session, bool connectFailed, int error) {
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (session != m_pRelaySession) return;
        DropRelaySession();
        if (m_bDead) {
            if (AllClosed()) Remove();
            return;
        }
        m_bDead = true;
        ITEM_LOG("OnRelaySessionFail( bConnectFail=%d, nErrorCode=%d), m_state=%d, m_bCanceled=%d",
                 connectFailed ? 1 : 0, error, m_state, m_bCanceled ? 1 : 0);
        if (m_pSChannel != nullptr && m_state >= 4 && !m_bCanceled) {
            ITEM_LOG("Send ZARIK_REQC_TCP_RELAY_CANCEL");
            FrameWriter empty;
            SendFrame(empty.Frame(ZARIK_REQC_TCP_RELAY_CANCEL));
        }
        char reason[64];
        std::snprintf(reason, sizeof(reason), connectFailed ? "relay connect fail(%d)" : "relay session closed(%d)",
                      error);
        ITEM_LOG("FAIL by %s, m_cancelType=%d", m_bCanceled ? "User Cancel." : reason, m_cancelType);
        m_log.Flush(3);
        outcome = Failure(connectFailed ? 41 : 43, reason);
        CloseAll();
        Remove();
    }
    Report(outcome.code, nullptr, outcome.text);
}

void TcpRelayConnectItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data,
                                                          uint32_t length) {
    KeepAlive keep(this);
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) return;
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        const uint32_t now = plat::TickCount();
        const int interval = static_cast<int>(now - m_uLastSignalingTick);
        m_uLastSignalingTick = now;
        if (m_bDead) return;
        if (command == ZARIK_REQC_TCP_RELAY_RES) {
            ITEM_LOG("recv RECV_REQC_TCP_RELAY_RES, interval=%d, m_state=%d", interval, m_state);
            if (m_state == 4) {
                m_state = 5;
                KillTimer(&m_hTimer_WaitREQC_RES_TimeOut);
            }
            return;
        }
        if (command == ZARIK_REQC_TCP_RELAY_FAIL) {
            uint16_t code = 0;
            try {
                Vuq_BinaryScanner scanner;
                scanner.SetData(body, static_cast<int>(bodyLength));
                code = scanner.ReadU16();
            } catch (const Vuq_BinaryScannerException& error) {
                ITEM_LOG("ZarikSignalingChannel_OnReceive() Vuq_BinaryScannerException(%d)", error.m_nErrorCode);
                m_log.Flush(3);
                if (m_pSChannel != nullptr) m_pSChannel->Close();
                return;
            }
            ITEM_LOG("recv ZARIK_REQC_TCP_RELAY_FAIL(%d), m_bCancel=%d, interval=%d, m_state=%d, m_cancelType=%d", code,
                     m_bCanceled ? 1 : 0, interval, m_state, m_cancelType);
            m_log.Flush(3);
            m_bDead = true;
            CloseAll();
            char text[96];
            std::snprintf(text, sizeof(text), "recv ZARIK_REQC_TCP_RELAY_FAIL, usResCode=%d", code);
            outcome = Failure(3, text);
            Remove();
        } else {
            ITEM_LOG("recv unexpected packet cmmd=0x%04x, state=%d", command, m_state);
            m_log.Flush(3);
            return;
        }
    }
    if (outcome.report) Report(outcome.code, nullptr, outcome.text);
}

void TcpRelayConnectItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason,
                                                         const char* text) {
    KeepAlive keep(this);
    const std::string closeText = text != nullptr ? text : "";
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (channel != m_pSChannel) return;  // not ours (a replaced one reported already)
        m_pSChannel = nullptr;
        Release();  // the channel's; the list's reference keeps the item
        if (m_bDead) {
            if (AllClosed()) Remove();
            return;
        }
        ITEM_LOG("ZarikSignalingChannel_OnClosed(nErrorCode=%d, szErrMsg=%s) m_state=%d, m_bCanceled=%d, "
                 "m_nRetryCount=%d",
                 reason, closeText.c_str(), m_state, m_bCanceled ? 1 : 0, m_nRetryCount);
        if (m_bCanceled) {
            m_bDead = true;
            ITEM_LOG("FAIL by user cancel. m_cancelType=%d", m_cancelType);
            m_log.Flush(3);
            outcome = Failure(2, "user canceled");
            CloseAll();
            Remove();
        } else if (m_bRelayRefused) {
            // Without a relay connection a new channel would lead nowhere.
            m_bDead = true;
            ITEM_LOG("FAIL by relay connect fail(0)");
            m_log.Flush(3);
            outcome = Failure(41, "relay connect fail(0)");
            CloseAll();
            Remove();
        } else if (m_state == 5 || (m_state == 4 && (reason < 11 || reason > 15))) {
            ITEM_LOG("TcpRelayConnectItem[%s] m_hTimer_TimeOutAfterChannelClosed start by SChannel Closed(%d:%s), "
                     "m_state=%d",
                     m_strTicket.c_str(), reason, closeText.c_str(), m_state);
            if (m_hTimer_TimeOutAfterChannelClosed == nullptr) m_hTimer_TimeOutAfterChannelClosed = ArmTimer(1000);
            return;
        } else if (m_state < 4 || reason == 14) {
            if (m_nRetryCount < 2) {
                ++m_nRetryCount;
                ITEM_LOG("SChannel Create Retry(retry count=%d) by SChannel Closed, m_state=%d", m_nRetryCount,
                         m_state);
                _IZarikSignalingNetwork* network = m_pConnector->GetSettings().network;
                IZarikSignalingChannel* fresh = network->CreateChannel(m_strTarget.c_str());
                if (fresh != nullptr) {
                    AddRef();  // the channel's
                    m_pSChannel = fresh;
                    fresh->SetEvents(this);
                    if (m_state == 4) SendRequest();
                    return;
                }
                ITEM_LOG("channel create fail. error=%d, msg=[%s]", network->GetLastErrorCode(),
                         network->GetErrorMsg());
            } else {
                ITEM_LOG("SChannel Closed(%d:%s) - Retry count over(m_nRetryCount=%d), m_state=%d", reason,
                         closeText.c_str(), m_nRetryCount, m_state);
            }
            m_bDead = true;
            ITEM_LOG("FAIL by SChannel Closed.");
            m_log.Flush(3);
            outcome = Failure(reason, closeText);
            CloseAll();
            Remove();
        } else {
            m_bDead = true;
            ITEM_LOG("FAIL by SChannel Closed.");
            m_log.Flush(3);
            outcome = Failure(reason, closeText);
            CloseAll();
            Remove();
        }
    }
    if (outcome.report) Report(outcome.code, nullptr, outcome.text);
}

void TcpRelayConnectItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        m_pConnector->GetSettings().timer->KillTimer(timer);
        if (m_bDead) return;
        if (timer == m_hTimer_TimeOutAfterChannelClosed) {
            m_bDead = true;
            CloseAll();
            ITEM_LOG("FAIL by m_hTimer_TimeOutAfterChannelClosed Timeout. m_bCanceled=%d, m_state=%d, "
                     "m_cancelType=%d",
                     m_bCanceled ? 1 : 0, m_state, m_cancelType);
            m_log.Flush(3);
            outcome = Failure(34, "time out after channel closed");
            Remove();
        } else if (timer == m_hTimer_WaitREQC_RES_TimeOut && m_state == 4) {
            m_bDead = true;
            CloseAll();
            ITEM_LOG("FAIL by m_hTimer_WaitREQC_RES_TimeOut Timeout. m_bCanceled=%d, m_state=%d, m_cancelType=%d",
                     m_bCanceled ? 1 : 0, m_state, m_cancelType);
            m_log.Flush(3);
            outcome = Failure(35, "time out : recv REQC_RES");
            Remove();
        }
    }
    if (outcome.report) Report(outcome.code, nullptr, outcome.text);
}

void TcpRelayConnectItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    Outcome outcome;
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) m_hTimer_TimeOutAfterChannelClosed = nullptr;
        if (timer == m_hTimer_WaitREQC_RES_TimeOut) m_hTimer_WaitREQC_RES_TimeOut = nullptr;
        if (AllClosed()) {
            if (!m_bDead) {
                ITEM_LOG("FAIL at TimerKilled. m_bCanceled=%d, m_state=%d, m_cancelType=%d", m_bCanceled ? 1 : 0,
                         m_state, m_cancelType);
                m_bDead = true;
                m_log.Flush(3);
                outcome = Failure(31, "all connecting session fail");
            }
            Remove();
        }
    }
    if (outcome.report) Report(outcome.code, nullptr, outcome.text);
    Release();  // the timer's
}

// ---------------------------------------------------------------------------
// TcpRelayAcceptItem

TcpRelayAcceptItem::TcpRelayAcceptItem(ZarikConnectorMain* connector)
    : TcpRelayItemBase(connector, "TCP_RELAY_ACCEPT\n") {}

void TcpRelayAcceptItem::Start(IZarikSignalingChannel* channel, const TcpRelayRequest& request) {
    const ZarikConnectorMain::Settings& settings = m_pConnector->GetSettings();
    Vuq_AutoLock lock(m_lock);
    m_uLastSignalingTick = plat::TickCount();
    ITEM_LOG("Start( from=%s, relay=%s:%d, ticket=%s, qos=%d )", channel->GetPeerId(), request.relayHost.c_str(),
             request.relayPort, request.ticket.c_str(), static_cast<int>(request.qos));
    m_strRelayTicket = request.ticket;
    m_strPeerId = channel->GetPeerId() != nullptr ? channel->GetPeerId() : "";
    AddRef();  // the channel's
    m_pSChannel = channel;
    channel->SetEvents(this);
    m_strRelayHost = request.relayHost.substr(0, 31);
    m_usRelayPort = request.relayPort;
    m_nQoS = static_cast<int>(request.qos);
    m_nServiceKey = static_cast<int>(request.serviceKey);
    m_nSessionType = static_cast<int>(request.sessionType);
    FrameWriter empty;
    SendFrame(empty.Frame(ZARIK_REQC_TCP_RELAY_RES));
    ITEM_LOG("MyInfo peer=%s", settings.network != nullptr ? settings.network->GetMyContactAddress() : "");
    m_state = 3;
    // The requester names the server: only one of this endpoint's own relay
    // servers is connected to, so a peer cannot aim this endpoint at any
    // address it likes. With no list to check against, none is known.
    const bool known = settings.isKnownRelay && settings.isKnownRelay(m_strRelayHost, m_usRelayPort);
    if (!known) ITEM_LOG("relay(%s:%d) is not a known relay server", m_strRelayHost.c_str(), m_usRelayPort);
    if (known && m_usRelayPort != 0 && ConnectRelay()) {
        ITEM_LOG("connect to relay(%s:%d)", m_strRelayHost.c_str(), m_usRelayPort);
        m_hTimer_SelfDestroy = ArmTimer(60000);
    } else {
        ITEM_LOG("connect to relay(%s:%d) fail!. ", m_strRelayHost.c_str(), m_usRelayPort);
        FrameWriter fail;
        fail.U16(kRelayFailConnectRefused);
        SendFrame(fail.Frame(ZARIK_REQC_TCP_RELAY_FAIL));
        // The refusal ends the item now: a requester that keeps its channel
        // open must not keep an item per request alive here.
        m_bDead = true;
        m_log.Flush(3);
        if (!CloseAll()) Remove();
    }
}

void TcpRelayAcceptItem::Stop() {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    if (m_bDead) return;
    m_bDead = true;
    if (!CloseAll()) Remove();
}

bool TcpRelayAcceptItem::AllClosed() const {
    return m_pSChannel == nullptr && m_pRelaySession == nullptr && m_hTimer_TimeOutAfterChannelClosed == nullptr &&
           m_hTimer_SelfDestroy == nullptr;
}

bool TcpRelayAcceptItem::CloseAll() {
    const bool any = !AllClosed();
    if (m_pRelaySession != nullptr) m_pRelaySession->Close();
    if (m_pSChannel != nullptr) m_pSChannel->Close();
    KillTimer(&m_hTimer_TimeOutAfterChannelClosed);
    KillTimer(&m_hTimer_SelfDestroy);
    return any;
}

void TcpRelayAcceptItem::Remove() {
    if (m_bRemoved) return;
    m_bRemoved = true;
    m_pConnector->RemoveTcpRelayAcceptItem(this);
}

void TcpRelayAcceptItem::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    KeepAlive keep(this);
    if (error != 0) {
        OnRelaySessionFail(session, true, error);
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (session != m_pRelaySession || m_bDead) return;
    m_state = 4;
    SendRelay(P2P_TCP_RELAY_JOIN, RelayJoinBody(m_strRelayTicket));
    ITEM_LOG("VuqQuorSession_OnConnected() OK. send P2P_TCP_RELAY_JOIN");
}

void TcpRelayAcceptItem::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    ITEM_LOG("VuqQuorSession_OnRecvPacket(), usCMMD=0x%04x, m_state=%d", packet->GetCMMD(), m_state);
    if (packet->GetCMMD() != P2P_TCP_RELAY_JOIN_ACK || m_bDead || m_state != 4 || session != m_pRelaySession) return;
    m_state = 5;
    std::string error;
    if (ReadRelayAnswer(packet->GetBody(), packet->GetBodyDataLen(), "TCP_RELAY_JOIN_ACK", nullptr, &error)) {
        ITEM_LOG("recv  P2P_TCP_RELAY_JOIN_ACK, parse ok.");
        return;
    }
    ITEM_LOG("parse P2P_TCP_RELAY_JOIN_ACK fail. err msg=[%s]", error.c_str());
    m_log.Flush(3);
    m_bDead = true;
    CloseAll();
}

uint32_t TcpRelayAcceptItem::VuqQuorSession_OnRecvRawData(IVuqQuorSession* session, const uint8_t* bytes,
                                                          uint32_t length) {
    KeepAlive keep(this);
    IOrbalSession* won = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (m_bDead || m_state != 5 || session != m_pRelaySession) return 0;
        m_bDead = true;
        ITEM_LOG("SUCCESS VuqQuorSession_OnRecvRawData(uRawDataLen=%d)", static_cast<int>(length));
        m_log.Flush(1);
        won = session->Detach();
        // The connection leaves with its transport: no close event follows.
        m_pRelaySession = nullptr;
        CloseAll();
        Remove();
    }
    if (won != nullptr) {
        if (m_nQoS == 1) won->SetNoDelay(true);
        _IZarikConnectorEvents* events = m_pConnector->GetSettings().events;
        if (events != nullptr) {
            events->ZarikConnector_OnAcceptedRelayTcpSession(m_pConnector, m_nServiceKey, m_nSessionType, won, bytes,
                                                             length, m_strPeerId.c_str(), m_nQoS);
        } else {
            won->Close();
        }
    }
    session->Release();  // ours, after the endpoint took the transport over
    Release();           // the connection's events
    return length;
}

void TcpRelayAcceptItem::VuqQuorSession_OnClose(IVuqQuorSession* session, int error) {
    OnRelaySessionFail(session, false, error);
}

void TcpRelayAcceptItem::OnRelaySessionFail(IVuqQuorSession* session, bool connectFailed, int error) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    ITEM_LOG("OnRelaySessionFail( bConnectFail=%d, error=%d )", connectFailed ? 1 : 0, error);
    if (session != m_pRelaySession) return;
    DropRelaySession();
    if (m_bDead) {
        if (AllClosed()) Remove();
        return;
    }
    if (m_pSChannel != nullptr) {
        FrameWriter fail;
        fail.U16(connectFailed ? kRelayFailConnectFailed : kRelayFailClosed);
        SendFrame(fail.Frame(ZARIK_REQC_TCP_RELAY_FAIL));
    }
    m_bDead = true;
    m_log.Flush(3);
    if (!CloseAll()) Remove();
}

void TcpRelayAcceptItem::ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data,
                                                         uint32_t length) {
    KeepAlive keep(this);
    uint16_t command = 0;
    uint16_t declared = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!SplitFrame(data, length, &command, &declared, &body, &bodyLength)) return;
    Vuq_AutoLock lock(m_lock);
    const uint32_t now = plat::TickCount();
    ITEM_LOG("ZarikSignalingChannel_OnReceive( cmmd=0x%04x, body len=%d ), interval=%d", command,
             static_cast<int>(bodyLength), static_cast<int>(now - m_uLastSignalingTick));
    m_uLastSignalingTick = now;
    if (command != ZARIK_REQC_TCP_RELAY_CANCEL || m_bDead) return;
    m_bDead = true;
    m_log.Flush(3);
    if (!CloseAll()) Remove();
}

void TcpRelayAcceptItem::ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason,
                                                        const char* text) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    if (channel != m_pSChannel) return;
    m_pSChannel = nullptr;
    Release();  // the channel's; the list's reference keeps the item
    if (m_bDead) {
        if (AllClosed()) Remove();
        return;
    }
    ITEM_LOG("ZarikSignalingChannel_OnClosed(nErrorCode=%d, szErrMsg=%s) m_state=%d", reason,
             text != nullptr ? text : "", m_state);
    if (m_hTimer_TimeOutAfterChannelClosed == nullptr) m_hTimer_TimeOutAfterChannelClosed = ArmTimer(60000);
    if (AllClosed()) {
        // No timer service: nothing would ever end the item.
        m_bDead = true;
        m_log.Flush(3);
        Remove();
    }
}

void TcpRelayAcceptItem::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    Vuq_AutoLock lock(m_lock);
    m_pConnector->GetSettings().timer->KillTimer(timer);
    if (m_bDead) return;
    if (timer == m_hTimer_TimeOutAfterChannelClosed) {
        ITEM_LOG("m_hTimer_TimeOutAfterChannelClosed time out-- TcpRelayAcceptItem FAIL, m_state=%d", m_state);
    } else if (timer == m_hTimer_SelfDestroy) {
        ITEM_LOG("m_hTimer_SelfDestroy time out-- TcpRelayAcceptItem FAIL, m_state=%d", m_state);
    } else {
        ITEM_LOG("%s", "false");
        return;
    }
    m_bDead = true;
    m_log.Flush(3);
    CloseAll();
}

void TcpRelayAcceptItem::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    KeepAlive keep(this);
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimer_TimeOutAfterChannelClosed) m_hTimer_TimeOutAfterChannelClosed = nullptr;
        if (timer == m_hTimer_SelfDestroy) m_hTimer_SelfDestroy = nullptr;
        if (AllClosed()) {
            if (!m_bDead) {
                ITEM_LOG("VuqTimer_OnKilled() and AllClosed. ");
                m_bDead = true;
                m_log.Flush(3);
            }
            Remove();
        }
    }
    Release();  // the timer's
}
