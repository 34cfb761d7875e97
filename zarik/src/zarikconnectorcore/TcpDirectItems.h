// The two sides of a direct TCP connection between peers.
//
// TcpDirectConnectItem (connecting side) opens a signaling channel to the
// peer, sends ZARIK_REQC_TCP_DIRECT, and on the answer connects to the peer's
// public address (when reachable from outside and not shared) or, after the
// peer answered a ping on its private address, to that address. Every
// connection it opens authenticates with the ticket; the first one accepted,
// or the peer's own connection to this endpoint, is the result.
//
// TcpDirectAcceptItem (accepting side) answers the request, connects back
// the same way and collects the requester's authenticated connections; the
// connection on which the requester's first bytes arrive is handed to the
// endpoint as an accepted session.
//
// Lifetime: reference counted; the connector's container holds one
// reference, and each open channel, connection, armed timer and pending ping
// one more. An item decides its outcome once (dead) and is destroyed when
// the last reference goes. Handlers run with the item lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"
#include "zarik/NetCheckerGetAddressSession.h"
#include "zarik/ZarikAliveChecker.h"
#include "zarikconnectorcore/ConnectorItem.h"
#include "zarikconnectorcore/SignalingFrame.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikConnectorMain;

// The NetChecker connection an item opens for TCP hole punching: it learns
// the public port the NAT gave it and keeps that mapping (and its local
// port) reserved until closed. Owned by the item (Release).
class IZarikHolepunchAddress {
public:
    virtual bool Start(const char* host, uint16_t port, IOrbalConnector* connector) = 0;
    virtual void Close() = 0;
    virtual uint16_t GetPublicPort() = 0;
    virtual uint16_t GetLocalPort() = 0;
    virtual void Release() = 0;

protected:
    virtual ~IZarikHolepunchAddress() = default;
};

// The NetChecker address session as the items' hole-punching address.
IZarikHolepunchAddress* NewNetCheckerHolepunchAddress(_IZarikNetCheckerAddressSessionEvents* events);

class TcpDirectItemBase : public _IZarikSignalingChannelEvents,
                          public _IVuqQuorSessionEvents,
                          public ConnectorItem,
                          public _IZarikAliveChecker_ResultHandler,
                          public _IZarikNetCheckerAddressSessionEvents {
public:
    int GetVersion() override { return 1; }
    // Read without the item lock here.
    bool IsDead() { return m_bDead; }
    const std::string& GetTicket() const { return m_strTicket; }

protected:
    TcpDirectItemBase(ZarikConnectorMain* connector, const char* title);

    void SendFrame(const std::string& frame);
    // A new Quor session connecting to host:port (one reference); null when
    // the connect was refused.
    IVuqQuorSession* ConnectSession(const std::string& host, uint16_t port, int priority, uint16_t localPort = 0,
                                    bool reuse = false);
    // Opens the NetChecker connection for hole punching (one item reference
    // until its close); false when it could not start.
    bool StartNetChecker();
    // Forgets the NetChecker connection after its last event.
    void DropNetChecker();
    void SendPing(const std::string& peerId, const std::string& ip, uint16_t port);
    void CancelPing();
    // Forgets a session whose end was reported (its reference goes).
    void DropSession(IVuqQuorSession*& slot);
    // ZARIK_AUTH_TCP_DIRECT_SESSION on a connection this item opened (with
    // the key's proof and its nonce kept for the answer, DirectAuth); under
    // the item lock. A connection that cannot be authenticated is closed.
    void SendAuth(IVuqQuorSession* session, uint8_t isActive);
    // The answer to SendAuth on that connection: its result, or
    // DirectAuth::kUnproven. Under the item lock.
    int ReadAuthAnswer(IVuqQuorSession* session, _IQuorPacket* packet, uint8_t isActive);

    std::string m_strTicket;
    std::string m_strPeerId;
    IZarikSignalingChannel* m_pSChannel = nullptr;
    IVuqQuorSession* m_pPublicSession = nullptr;
    IVuqQuorSession* m_pPrivateSession = nullptr;
    IVuqQuorSession* m_pHolepunchingSession = nullptr;
    IZarikHolepunchAddress* m_pNetChecker = nullptr;
    uint16_t m_usPeerHolepunchingPort = 0;
    int m_nPingTrid = 0;
    Vuq_CriticalSection m_pingLock{2000};
    int m_nQoS = 0;
    // The nonce each connection's authentication carried (with a key).
    std::map<IVuqQuorSession*, std::string> m_authNonces;
};

class TcpDirectConnectItem final : public TcpDirectItemBase {
public:
    explicit TcpDirectConnectItem(ZarikConnectorMain* connector);

    bool Start(const char* target, _IZarikTcpConnectResultHandler* handler, const std::string& ticket, int qos,
               int serviceKey, int sessionType);
    // True when canceled now or before; false once the result was delivered.
    bool Cancel(int type);
    // The peer's own connection authenticated with this ticket: true when the
    // item takes it (answered 0, the item's result follows when sent).
    bool TakeIncoming(IVuqQuorSession* session);
    // The key stands between this endpoint and the peer (the peer refused
    // one of its connections for it, or connected back with a proof this
    // endpoint cannot take): the connect fails with DirectAuth's key code
    // and says why, instead of waiting until its time runs out or
    // succeeding on a connection the peer will drop.
    void FailForKey(bool peerHasKey);
    // The incoming session's answer was sent (win) or the session closed.
    void IncomingSent(IVuqQuorSession* session);
    void IncomingClosed(IVuqQuorSession* session);

    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override;
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) override;
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;
    void ZarikAliveChecker_OnReceivePong(int trid, const char* peerId, const char* ip, uint16_t port) override;
    void NetCheckerAddressSession_OnJobDone(int error) override;
    void NetCheckerAddressSession_OnClose() override;

private:
    // Decides the outcome (locked); the caller reports it after unlocking.
    void Fail(int code, const std::string& text, int line);
    void Report(int code, IOrbalSession* session, const std::string& text);
    void CloseAll();
    void SendRequest();
    // A new channel to the target with the request sent again; false when
    // none could be made.
    bool Resend();
    bool HasSessions() const {
        return m_pPublicSession != nullptr || m_pPrivateSession != nullptr || m_pHolepunchingSession != nullptr;
    }
    void RelayHint(int delayMs);

    _IZarikTcpConnectResultHandler* m_pResultHandler = nullptr;
    Vuq_CriticalSection m_handlerLock{2000};
    bool m_bCanceled = false;
    int m_nCancelType = 0;
    int m_state = 0;
    int m_nServiceKey = 0;
    int m_nSessionType = 0;
    int m_nRetryCount = 0;
    std::string m_strTarget;
    bool m_bPeerInbound = true;
    bool m_bPeerSymmetric = false;
    std::string m_strPeerPrivateIp;
    std::string m_strPeerPublicIp;
    uint16_t m_usPeerPort = 0;
    uint16_t m_usHolepunchingLocalPort = 0;
    IVuqQuorSession* m_pAcceptedSession = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_TimeOutAfterChannelClosed = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_WaitREQC_RES_TimeOut = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_AliveCheck = nullptr;
};

class TcpDirectAcceptItem final : public TcpDirectItemBase {
public:
    explicit TcpDirectAcceptItem(ZarikConnectorMain* connector) : TcpDirectItemBase(connector, "TCP_DIRECT_ACCEPT\n") {}

    void Start(IZarikSignalingChannel* channel, const ZarikSignaling::TcpDirectRequest& request);
    void ChangeTicket(const std::string& ticket);
    // One of the requester's connections authenticated with this ticket
    // (and the nonce of its key proof, empty without a key); false when the
    // item is dead or the nonce was used before (a recorded authentication).
    bool OnAcceptedSessionAuthComplete(IVuqQuorSession* session, const std::string& nonce);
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
    void ZarikAliveChecker_OnReceivePong(int trid, const char* peerId, const char* ip, uint16_t port) override;
    void NetCheckerAddressSession_OnJobDone(int error) override;
    void NetCheckerAddressSession_OnClose() override;

private:
    void CloseAll();
    void OnRecvHolepunchingAuth(IVuqQuorSession* session, _IQuorPacket* packet);

    ZarikSignaling::TcpDirectRequest m_request;
    bool m_bPublicAuth = false;
    bool m_bPrivateAuth = false;
    bool m_bHolepunchingAuth = false;
    std::list<IVuqQuorSession*> m_listAcceptedSession;
    std::set<std::string> m_usedNonces;
    VUQ_TIMER_HANDLE m_hTimer_TimeOutAfterChannelClosed = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_SelfDestroy = nullptr;
};
