// The two sides of a direct UDP connection between peers.
//
// UdpDirectConnectItem (connecting side) opens a signaling channel to the
// peer, binds two reliable-UDP sessions on nearby ports (public and
// private), asks the NetChecker which public address the NAT gave the public
// one, sends ZARIK_REQC_UDP_DIRECT and, on the answer, connects the private
// session to the peer's private address and the public one to its public
// address at once. The first that connects is the result. Its SYN carries
// the ticket, which the accepting side checks.
//
// UdpDirectAcceptItem (accepting side) does the same binding and address
// check, answers ZARIK_REQC_UDP_DIRECT_RES and lets both sessions listen
// towards the peer; the first session accepted that delivers data is handed
// to the endpoint with that data as an accepted session.
//
// Lifetime: reference counted; the connector's list holds one reference,
// and each open channel, bound session and armed timer one more, released
// by its close or kill event. A session that never bound reports no close:
// it is released at once. An item decides its outcome once (dead), leaves
// the connector's list then, and is destroyed when the last reference goes.
// Result handlers and the endpoint are called with the item lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"
#include "vuqudptransport/IVuptOrbalSession.h"
#include "zarikconnectorcore/SignalingFrame.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikConnectorMain;

namespace ZarikSignaling {

// ZARIK_REQC_UDP_DIRECT as read by the accepting connector.
struct UdpDirectRequest {
    std::string ticket;
    std::string privateIp;
    uint16_t privatePort = 0;
    std::string publicIp;
    uint16_t publicPort = 0;
    uint32_t version = 1;
    uint32_t qos = 0;
    uint32_t serviceKey = 0;
    uint32_t sessionType = 0;
};

// Reads the request's body; never throws. QoS 0 to 2 are allowed.
ScanResult ScanUdpDirectRequest(const uint8_t* body, uint32_t length, UdpDirectRequest* request);

// The public UDP address check sent to the NetChecker (a whole Quor packet).
std::string MakePublicAddressCheck();

// What a datagram from the NetChecker's address said about the public UDP
// address.
enum class StunAnswer {
    kOk,
    kNotPacket,       // not a Quor packet: ignored
    kBadSize,         // header and payload do not add up to the datagram
    kOtherCommand,    // another command word or transaction id
    kBadBody,         // the body is no Hessian message
    kTypeMismatch,    // fewer than two values, or not (string, int)
};
StunAnswer ReadPublicAddressAnswer(const uint8_t* data, uint32_t length, std::string* ip, uint16_t* port,
                                   uint16_t* command, uint32_t* trid, uint32_t* bodyLength);

}  // namespace ZarikSignaling

// What the two UDP direct items share.
class UdpDirectItemBase : public _IZarikSignalingChannelEvents,
                          public _IVuptOrbalSessionEvents,
                          public ConnectorItem {
public:
    static constexpr uint32_t kStunWaitMs = 1000;
    static constexpr int kBindTries = 100;

    int GetVersion() override { return 1; }
    const std::string& GetTicket() const { return m_strTicket; }

protected:
    UdpDirectItemBase(ZarikConnectorMain* connector, const char* title);
    ~UdpDirectItemBase() override;

    // Both sessions made and bound on nearby ports from `base` on; false when
    // no public port could be bound (the unbound sessions are gone then).
    // A private session that could not bind is dropped: the connect goes on
    // with the public one.
    bool MakeSessions(uint16_t base);
    // Sends the public UDP address check when the NetChecker's UDP address
    // is known; false when it is not.
    bool SendStunCheck();
    // A datagram from the NetChecker: true when it was the answer (the
    // observed address is then set, or left empty when it did not read).
    // `levelTwoBadSize`/`levelTwoOther` are the log texts for the mismatches.
    bool TakeStunAnswer(IVuptOrbalSession* session, OrbalCore::_XMemory* datagram, uint32_t length,
                        const char* fromIp, uint16_t fromPort, int expectedState, int nextState,
                        const char* badSizeText, const char* otherText, const char* typeText,
                        const char* goodText);
    void SendFrame(const std::string& frame);
    // Forgets a session after its close (its reference and the event
    // reference go).
    void DropSession(IVuptOrbalSession* session);
    // Forgets a session without releasing it (handed over) or detached.
    IVuptOrbalSession*& SlotOf(IVuptOrbalSession* session);
    bool HasAnything() const;
    void NoteSignal();
    uint32_t SignalInterval();

    int m_state = 0;
    std::string m_strTicket;
    std::string m_strPeerId;
    IZarikSignalingChannel* m_pSChannel = nullptr;
    IVuptOrbalSession* m_pPublicSession = nullptr;
    IVuptOrbalSession* m_pPrivateSession = nullptr;
    uint16_t m_usMyPublicUdpPort = 0;
    uint16_t m_usMyPrivateUdpPort = 0;
    std::string m_strStunIp;  // the observed public address (at most 31 characters)
    uint16_t m_usStunPort = 0;
    int m_nQoS = 0;
    int m_nServiceKey = 0;
    int m_nSessionType = 0;
    VUQ_TIMER_HANDLE m_hTimer_WaitStunCheckAck = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_TimeOutAfterChannelClosed = nullptr;
    uint64_t m_lastSignalTick = 0;
};

class UdpDirectConnectItem final : public UdpDirectItemBase {
public:
    static constexpr uint32_t kWaitResMs = 15000;
    static constexpr uint32_t kAfterChannelClosedMs = 500;
    static constexpr uint16_t kPortBase = 20000;

    explicit UdpDirectConnectItem(ZarikConnectorMain* connector);

    // False when the item failed before anything was sent (the thread's
    // error set); it has then let go of everything it made.
    bool Start(const char* target, _IZarikUdpConnectResultHandler* handler, const std::string& ticket, int qos,
               int serviceKey, int sessionType);
    // True when canceled now or before; false once the outcome is decided.
    bool Cancel(int type);

    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override;
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) override;
    void VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) override;
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnAccept(IVuptOrbalSession* session, int error) override;
    void VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) override;
    void VuptOrbalSession_OnRecv(IVuptOrbalSession*, const void*, uint32_t) override {}
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void*, uint32_t) override {}
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession* session, OrbalCore::_XMemory* datagram,
                                              uint32_t length, const char* fromIp, uint16_t fromPort) override;
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override {}
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    void SendRequest();
    void CloseAll();
    // Decides the outcome (locked): dead, out of the connector's list,
    // everything closed. The caller reports after unlocking.
    void Die();
    void Report(int code, IVuptOrbalSession* session, const std::string& text);
    bool RecreateChannel();

    _IZarikUdpConnectResultHandler* m_pResultHandler = nullptr;
    Vuq_CriticalSection m_handlerLock{2000};
    bool m_bCanceled = false;
    int m_nCancelType = 0;
    int m_nRetryCount = 0;
    std::string m_strTarget;
    std::string m_strHisPrivateIP;
    std::string m_strHisPublicIP;
    uint16_t m_usHisPrivateUdpPort = 0;
    uint16_t m_usHisPublicUdpPort = 0;
    VUQ_TIMER_HANDLE m_hTimer_WaitREQC_RES_TimeOut = nullptr;
};

class UdpDirectAcceptItem final : public UdpDirectItemBase {
public:
    static constexpr uint32_t kSelfDestroyMs = 60000;
    static constexpr uint32_t kAfterChannelClosedMs = 60000;
    static constexpr uint16_t kPortBase = 21000;

    explicit UdpDirectAcceptItem(ZarikConnectorMain* connector);

    void Start(IZarikSignalingChannel* channel, const ZarikSignaling::UdpDirectRequest& request);
    // The connector's shutdown: ends the item.
    void Stop();

    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override;
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) override;
    void VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) override;
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnAccept(IVuptOrbalSession* session, int error) override;
    void VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) override;
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession* session, OrbalCore::_XMemory* datagram,
                                              uint32_t length, const char* fromIp, uint16_t fromPort) override;
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override {}
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    void SendAnswer();
    // Ends the item (locked): dead, out of the connector's list, everything
    // closed.
    void Die();
    void OnData(IVuptOrbalSession* session, const void* data, uint32_t length);

    bool m_bPublicAccepted = false;
    bool m_bPrivateAccepted = false;
    bool m_bKeyRefusalSent = false;  // the requester was told the key stands in the way
    std::string m_strHisPrivateIP;
    std::string m_strHisPublicIP;
    uint16_t m_usHisPrivateUdpPort = 0;
    uint16_t m_usHisPublicUdpPort = 0;
    VUQ_TIMER_HANDLE m_hTimer_SelfDestroy = nullptr;
};
