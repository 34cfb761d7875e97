// The two sides of a TCP connection between peers through a relay server
// (a Crestpeer).
//
// TcpRelayConnectItem (connecting side) opens a signaling channel to the
// peer and, at the same time, a connection to the relay server; it binds a
// relay session there (P2P_TCP_RELAY_BIND), sends the peer
// ZARIK_REQC_TCP_RELAY with the relay session ticket, and when the server
// reports the pair complete (P2P_TCP_RELAY_INIT_COMPLETE) hands its
// connection to the server, now joined with the peer's, to the result
// handler. From then on the server forwards bytes both ways.
//
// TcpRelayAcceptItem (accepting side) answers the request, connects to the
// named relay server, joins the relay session with the ticket
// (P2P_TCP_RELAY_JOIN) and hands the connection, with the first bytes the
// server forwards from the requester, to the endpoint.
//
// Relay server messages are Quor packets whose bodies are Hessian messages
// holding one map; every request names the sender's service id (text field
// 6) and "RELAY" (text field 7).
//
// Lifetime: reference counted as the direct items: the connector's list
// holds one reference, and the open channel, the relay connection and each
// armed timer one more. An item decides its outcome once (dead) and is
// destroyed when the last reference goes. The result handler and the
// endpoint are called with the item lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"
#include "zarikconnectorcore/SignalingFrame.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikConnectorMain;

namespace ZarikSignaling {

constexpr uint16_t ZARIK_REQC_TCP_RELAY_RES = 0x0112;
constexpr uint16_t ZARIK_REQC_TCP_RELAY_CANCEL = 0x0113;

// Result codes of ZARIK_REQC_TCP_RELAY_FAIL sent by the accepting item.
constexpr uint16_t kRelayFailConnectRefused = 41;    // the relay connect was refused at once
constexpr uint16_t kRelayFailConnectFailed = 0x1015;  // the relay connection could not be made
constexpr uint16_t kRelayFailClosed = 0x1016;         // the relay connection closed

// Relay server commands (Quor command words).
constexpr uint16_t P2P_TCP_RELAY_BIND = 0x1009;
constexpr uint16_t P2P_TCP_RELAY_BIND_ACK = 0x9009;
constexpr uint16_t P2P_TCP_RELAY_JOIN = 0x100A;
constexpr uint16_t P2P_TCP_RELAY_JOIN_ACK = 0x900A;
constexpr uint16_t P2P_TCP_RELAY_INIT_COMPLETE = 0x100B;

// ZARIK_REQC_TCP_RELAY as read by the accepting connector.
struct TcpRelayRequest {
    std::string ticket;  // the relay session ticket
    std::string relayHost;
    uint16_t relayPort = 0;
    uint32_t version = 1;
    uint32_t qos = 0;
    uint32_t serviceKey = 0;
    uint32_t sessionType = 0;
};

// Reads a TCP relay request's body; never throws. A QoS other than 0 and 1
// is kBadQos.
ScanResult ScanTcpRelayRequest(const uint8_t* body, uint32_t length, TcpRelayRequest* request);

// The body of ZARIK_REQC_TCP_RELAY (version 3).
std::string TcpRelayRequestBody(const std::string& ticket, const std::string& relayHost, uint16_t relayPort,
                                uint32_t qos, uint32_t serviceKey, uint32_t sessionType);

// A relay server request body: a Hessian message of kind 0 holding the map.
std::string RelayBindBody(const std::string& account, int qos);
std::string RelayJoinBody(const std::string& ticket);

// Reads a bind answer (`ticket` given) or a join answer (`ticket` null):
// true when it parsed into a map with "ResultCode" 0 (and, for a bind
// answer, a "RelaySessionTicket" string); otherwise false with the reason in
// `error`. `name` is the answer's name in the reasons.
bool ReadRelayAnswer(const uint8_t* body, uint32_t length, const char* name, std::string* ticket,
                     std::string* error);

// Splits "host:port" (the port may be followed by ',' or ' ' and more
// text); false when the host is empty or the port is absent, 0 or above
// 65535.
bool SplitRelayAddress(const char* text, std::string* host, uint16_t* port);

}  // namespace ZarikSignaling

class TcpRelayItemBase : public _IZarikSignalingChannelEvents,
                         public _IVuqQuorSessionEvents,
                         public ConnectorItem {
public:
    int GetVersion() override { return 1; }

protected:
    TcpRelayItemBase(ZarikConnectorMain* connector, const char* title);

    void SendFrame(const std::string& frame);
    // Connects the relay session to the relay server (one item reference for
    // its events); false when the connect was refused at once.
    bool ConnectRelay();
    // Sends a relay server request with the own service id and "RELAY".
    void SendRelay(uint16_t command, const std::string& body);
    // Forgets the relay session after its last event (its reference goes).
    void DropRelaySession();

    int m_state = 0;
    int m_nQoS = 0;
    int m_nServiceKey = 0;
    int m_nSessionType = 0;
    uint32_t m_uLastSignalingTick = 0;
    std::string m_strRelayHost;
    uint16_t m_usRelayPort = 0;
    std::string m_strRelayTicket;
    std::string m_strPeerId;  // the peer's service id (the channel's)
    IZarikSignalingChannel* m_pSChannel = nullptr;
    IVuqQuorSession* m_pRelaySession = nullptr;
};

class TcpRelayConnectItem final : public TcpRelayItemBase {
public:
    explicit TcpRelayConnectItem(ZarikConnectorMain* connector);

    // False with the thread's error 87 (bad relay address) or 51 (no
    // channel); the connector then drops the item.
    bool Start(const char* target, const char* relayAddress, _IZarikTcpConnectResultHandler* handler, int qos,
               const std::string& ticket, int serviceKey, int sessionType);
    // True when canceled now or before; false once the outcome is decided.
    bool Cancel(int type);

    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override;
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) override;
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    // The outcome, decided under the lock; reported after it is left.
    struct Outcome {
        bool report = false;
        int code = 0;
        std::string text;
    };
    void OnRelaySessionFail(IVuqQuorSession* session, bool connectFailed, int error);
    void SendRequest();
    // Closes the relay session and the channel and kills both timers (with
    // the item dead or canceled); true when anything was open.
    bool CloseAll();
    bool AllClosed() const;
    // Leaves the connector's list (once).
    void Remove();
    void Report(int code, IOrbalSession* session, const std::string& text);
    // The canceled form of a failure.
    Outcome Failure(int code, const std::string& text) const;

    _IZarikTcpConnectResultHandler* m_pResultHandler = nullptr;
    Vuq_CriticalSection m_handlerLock{2000};
    std::string m_strTicket;  // the connector's ticket of this item (log lines)
    std::string m_strTarget;
    bool m_bCanceled = false;
    int m_cancelType = 0;
    int m_nRetryCount = 0;
    bool m_bRemoved = false;
    // The relay server refused the connect at once: the item fails with 41
    // once its channel has closed.
    bool m_bRelayRefused = false;
    VUQ_TIMER_HANDLE m_hTimer_TimeOutAfterChannelClosed = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_WaitREQC_RES_TimeOut = nullptr;
};

class TcpRelayAcceptItem final : public TcpRelayItemBase {
public:
    explicit TcpRelayAcceptItem(ZarikConnectorMain* connector);

    void Start(IZarikSignalingChannel* channel, const ZarikSignaling::TcpRelayRequest& request);
    // The connector's shutdown: ends the item.
    void Stop();

    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override;
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) override;
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession* session, const uint8_t* bytes, uint32_t length) override;
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    void OnRelaySessionFail(IVuqQuorSession* session, bool connectFailed, int error);
    bool CloseAll();
    bool AllClosed() const;
    void Remove();

    bool m_bRemoved = false;
    VUQ_TIMER_HANDLE m_hTimer_TimeOutAfterChannelClosed = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_SelfDestroy = nullptr;
};
