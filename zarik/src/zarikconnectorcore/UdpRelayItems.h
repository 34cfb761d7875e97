// The two sides of a UDP connection between peers through a relay server
// (a Crestpeer).
//
// UdpRelayConnectItem (connecting side) opens a signaling channel to the
// peer and a Quor connection to the relay server, and asks there for a relay
// pair (P2P_REQUEST_UDP_RELAY). The answer names a ticket and two relay UDP
// ports, one per side. The item connects a reliable-UDP session to its own
// port, binds it to the ticket (P2P_UDP_RELAY_BIND), tells the peer the other
// port (ZARIK_REQC_UDP_RELAY) and, when the relay reports the pair complete
// (P2P_UDP_RELAY_INIT_COMPLETE), hands the reliable-UDP session to the
// result handler. From then on the relay forwards datagrams both ways.
//
// UdpRelayAcceptItem (accepting side) answers the request, connects a
// reliable-UDP session to the port the peer named, joins the pair
// (P2P_UDP_RELAY_JOIN) and, once the relay acknowledged it, hands the session
// with the peer's first datagram to the endpoint.
//
//   relay answer   {"ResultCode": char, "RelaySessionTicket": string,
//                   "RelaySessionAddress": string (my port, decimal),
//                   "PairRelaySessionAddress": string (his port, decimal)}
//   bind / join    {"RelaySessionTicket": string}; bind answer {"ResultCode": char}
//
// Messages on a reliable-UDP session are whole Quor packets in one reliable
// send (text field 6 the own service id, 7 "relay", transaction id 0).
//
// Lifetime: reference counted as the other items: the connector's list holds
// one reference, and the open channel, the relay TCP connection, the
// reliable-UDP session and each armed timer one more, released by its close
// or kill event. An item decides its outcome once (dead) and is destroyed
// when the last reference goes. The result handler and the endpoint are
// called with the item lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"
#include "vuqudptransport/IVuptOrbalSession.h"
#include "zarikconnectorcore/SignalingFrame.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikConnectorMain;

namespace ZarikSignaling {

constexpr uint16_t ZARIK_REQC_UDP_RELAY_RES = 0x0132;
constexpr uint16_t ZARIK_REQC_UDP_RELAY_CANCEL = 0x0133;

// The accepting item refuses a relay it may not send to, or cannot reach.
constexpr uint16_t kUdpRelayFailRefused = 41;

// Relay server commands (Quor command words).
constexpr uint16_t P2P_REQUEST_UDP_RELAY = 0x100C;
constexpr uint16_t P2P_REQUEST_UDP_RELAY_ACK = 0x900C;
constexpr uint16_t P2P_UDP_RELAY_BIND = 0x100D;
constexpr uint16_t P2P_UDP_RELAY_BIND_ACK = 0x900D;
constexpr uint16_t P2P_UDP_RELAY_JOIN = 0x100E;
constexpr uint16_t P2P_UDP_RELAY_JOIN_ACK = 0x900E;
constexpr uint16_t P2P_UDP_RELAY_INIT_COMPLETE = 0x100F;

// ZARIK_REQC_UDP_RELAY as read by the accepting connector.
struct UdpRelayRequest {
    std::string ticket;  // the relay's pair ticket
    std::string relayHost;
    uint16_t relayPort = 0;  // the relay UDP port of the accepting side
    uint32_t version = 1;
    uint32_t qos = 0;
    uint32_t serviceKey = 0;
    uint32_t sessionType = 0;
};

// Reads the request's body; never throws. QoS 0 to 2 are allowed.
ScanResult ScanUdpRelayRequest(const uint8_t* body, uint32_t length, UdpRelayRequest* request);

// The body of ZARIK_REQC_UDP_RELAY (version 3).
std::string UdpRelayRequestBody(const std::string& ticket, const std::string& relayHost, uint16_t hisRelayPort,
                                uint32_t qos, uint32_t serviceKey, uint32_t sessionType);

// The relay's answer to P2P_REQUEST_UDP_RELAY.
struct UdpRelayAnswer {
    std::string ticket;
    uint16_t myPort = 0;
    uint16_t hisPort = 0;
};

// True when the body is a map with "ResultCode" 0 and the three texts;
// otherwise false with the reason in `error`.
bool ReadUdpRelayAnswer(const uint8_t* body, uint32_t length, UdpRelayAnswer* answer, std::string* error);

// A port text: the decimal number at its start (after white space and an
// optional sign); 0 when no digit comes first or the number is no port.
uint16_t RelayPortOf(const std::string& text);

// A whole Quor packet for a reliable-UDP session to the relay.
std::string UdpRelayPacket(uint16_t command, const std::string& ownServiceId, const std::string& body);

}  // namespace ZarikSignaling

// What the two UDP relay items share.
class UdpRelayItemBase : public _IZarikSignalingChannelEvents,
                         public _IVuptOrbalSessionEvents,
                         public ConnectorItem {
public:
    int GetVersion() override { return 1; }

    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void*, uint32_t) override { return true; }
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession*, OrbalCore::_XMemory*, uint32_t, const char*,
                                              uint16_t) override {}
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override {}

protected:
    UdpRelayItemBase(ZarikConnectorMain* connector, const char* title);
    ~UdpRelayItemBase() override;

    // Sends on the channel unless the item closed it already (its close
    // event may come later; nothing more goes out on it meanwhile).
    void SendFrame(const std::string& frame);
    void CloseChannel();
    // A channel the item now holds (one item reference for its events).
    void TakeChannel(IZarikSignalingChannel* channel);
    // Makes the reliable-UDP session to the relay, bound to any port, with
    // the item as its event receiver and connecting to host and port; false
    // when it could not be made, bound or connected (nothing is kept then).
    bool ConnectRelaySession(uint16_t port);
    // Sends a relay message on the reliable-UDP session.
    void SendOnRelaySession(uint16_t command, const std::string& body);
    // Forgets the reliable-UDP session after its last event (its reference
    // and the events' reference go).
    void DropRelaySession();
    // The session's state text for the log, when it has one.
    void LogTrace();
    std::string OwnServiceId();

    int m_state = 0;
    bool m_bRemoved = false;
    int m_nQoS = 0;
    int m_nServiceKey = 0;
    int m_nSessionType = 0;
    uint32_t m_uLastSignalingTick = 0;
    uint32_t m_uStartTick = 0;
    std::string m_strRelayHost;
    std::string m_strRelayTicket;
    std::string m_strPeerId;  // the peer's service id (the channel's)
    IZarikSignalingChannel* m_pSChannel = nullptr;
    bool m_bChannelClosing = false;
    IVuptOrbalSession* m_pVuptRelaySession = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_TimeOutAfterChannelClosed = nullptr;
};

class UdpRelayConnectItem final : public UdpRelayItemBase, public _IVuqQuorSessionEvents {
public:
    static constexpr uint32_t kWaitResMs = 15000;
    static constexpr uint32_t kAfterChannelClosedMs = 1000;

    explicit UdpRelayConnectItem(ZarikConnectorMain* connector);

    int GetVersion() override { return 1; }
    // False with the thread's error 87 (bad relay address) or 51 (no
    // channel); the connector then drops the item.
    bool Start(const char* target, const char* relayAddress, _IZarikUdpConnectResultHandler* handler, int qos,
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
    void VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) override;
    void VuptOrbalSession_OnAccept(IVuptOrbalSession* session, int error) override;
    void VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) override;
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void*, uint32_t) override {}
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    // The outcome, decided under the lock; reported after it is left.
    struct Outcome {
        bool report = false;
        int code = 0;
        std::string text;
        IVuptOrbalSession* session = nullptr;
    };
    void OnTcpEnd(IVuqQuorSession* session, bool connectFailed, int error);
    void OnRelaySessionEnd(IVuptOrbalSession* session, bool connectFailed, int error);
    void SendRequest();
    // Closes the relay sessions and the channel and kills both timers (with
    // the item dead or canceled); true when anything was open.
    bool CloseAll();
    bool AllClosed() const;
    void Remove();
    // Decides a failure (locked): dead, everything closed, out of the list.
    Outcome Fail(int code, const std::string& text);
    void Report(const Outcome& outcome);
    void DropTcpSession();

    _IZarikUdpConnectResultHandler* m_pResultHandler = nullptr;
    Vuq_CriticalSection m_handlerLock{2000};
    std::string m_strTicket;  // the connector's ticket of this item (log lines)
    std::string m_strTarget;
    bool m_bCanceled = false;
    int m_cancelType = 0;
    int m_nRetryCount = 0;
    // The relay connection was refused at once: the item fails with 41 once
    // its channel has closed.
    bool m_bRelayRefused = false;
    IVuqQuorSession* m_pRelayTcpSession = nullptr;
    uint16_t m_usRelayPort = 0;
    uint16_t m_usMyRelayUdpPort = 0;
    uint16_t m_usHisRelayUdpPort = 0;
    VUQ_TIMER_HANDLE m_hTimer_WaitREQC_RES_TimeOut = nullptr;
};

class UdpRelayAcceptItem final : public UdpRelayItemBase {
public:
    static constexpr uint32_t kSelfDestroyMs = 60000;
    static constexpr uint32_t kAfterChannelClosedMs = 60000;

    explicit UdpRelayAcceptItem(ZarikConnectorMain* connector);

    void Start(IZarikSignalingChannel* channel, const ZarikSignaling::UdpRelayRequest& request);
    // The connector's shutdown: ends the item.
    void Stop();

    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override;
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) override;
    void VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) override;
    void VuptOrbalSession_OnAccept(IVuptOrbalSession*, int) override {}
    void VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) override;
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    void OnRelaySessionEnd(IVuptOrbalSession* session, bool connectFailed, int error);
    // The peer's first datagram after the join acknowledgement: the session
    // goes to the endpoint.
    void HandOver(IVuptOrbalSession* session, const void* data, uint32_t length);
    bool CloseAll();
    bool AllClosed() const;
    void Remove();

    uint16_t m_usRelayPort = 0;
    VUQ_TIMER_HANDLE m_hTimer_SelfDestroy = nullptr;
};
