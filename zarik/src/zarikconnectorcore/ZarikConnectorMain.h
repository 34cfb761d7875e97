// ZarikConnectorMain: opens peer-to-peer sessions and takes the ones peers
// open. It listens on the signaling network for channels that peers open,
// reads their first request and starts the matching accept item; it
// authenticates the TCP sessions peers open straight to the listen port
// (the second leg of a direct connect) against the waiting items.
//
// Locks: the connector lock guards the settings; each item container has its
// own; the list of held sessions has its own. None is held while an item or
// the endpoint is called, except a container lock where noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"
#include "zarik/ZarikAcceptedSessionDispatcher.h"
#include "zarikconnectorcore/DirectAuth.h"
#include "zarikconnectorcore/SignalingFrame.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikAliveChecker;
class TcpDirectConnectItem;
class TcpDirectAcceptItem;
class TcpRelayConnectItem;
class TcpRelayAcceptItem;
namespace ZarikSignaling {
struct TcpRelayRequest;
}
class UdpDirectConnectItem;
class UdpDirectAcceptItem;
class UdpRelayConnectItem;
class UdpRelayAcceptItem;
class IVuptOrbalSession2;
class IZarikHolepunchAddress;
class _IZarikNetCheckerAddressSessionEvents;

class ZarikConnectorMain final : public IZarikConnector,
                                 public _IZarikSignalingNetworkEvents,
                                 public _IZarikAcceptedSessionReceiver,
                                 public _IVuqQuorSessionEvents2 {
public:
    // Listen type bits.
    static constexpr int kAcceptTcp = 1;
    static constexpr int kAcceptUdp = 2;

    ZarikConnectorMain() = default;
    ~ZarikConnectorMain() override;

    struct Settings {
        _IZarikConnectorEvents* events = nullptr;
        _IZarikSignalingNetwork* network = nullptr;
        _IZarikAcceptedSessionDispatcher* dispatcher = nullptr;
        IOrbalConnector* connector = nullptr;
        std::string privateIp;
        std::string publicIp;
        uint16_t listenPort = 0;
        IVuqTimer* timer = nullptr;
        int listenType = 0;
        bool tcpInboundable = false;
        int netType = ZarikSignaling::kNetTypeUnknown;
        ZarikAliveChecker* aliveChecker = nullptr;
        // Where the items get their connections and NetChecker address
        // sessions (null: the real ones). Replaceable (tests).
        std::function<IVuqQuorSession*()> newQuorSession;
        std::function<IZarikHolepunchAddress*(_IZarikNetCheckerAddressSessionEvents*)> newHolepunchAddress;
        // Whether a relay server a peer names is one this endpoint uses
        // (null: none is, every relay accept is refused).
        std::function<bool(const std::string& host, uint16_t port)> isKnownRelay;
        // Whether a relay host a peer names for relayed UDP is one of this
        // endpoint's relay servers (null: none is, every relay accept is
        // refused). The port there is one the server chose for the pair, so
        // only the host can be checked.
        std::function<bool(const std::string& host)> isKnownRelayHost;
        // Where the UDP items get their reliable-UDP sessions (null: over the
        // connector's thread pool). Replaceable (tests).
        std::function<IVuptOrbalSession2*()> newVuptSession;
    };
    bool Init(const Settings& settings);

    // IZarikConnector (GetVersion is shared with the listener and receiver: 1)
    int GetVersion() override { return 2; }
    void Uninit() override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;
    void SetMyListenAddress(const char* netCheckerUdpAddr, uint16_t netCheckerTcpPort,
                            uint16_t netCheckerUdpPort) override;
    // The NetChecker the items punch holes through (host text, TCP port).
    std::string GetNetCheckerHost();
    uint16_t GetNetCheckerTcpPort();
    uint16_t GetNetCheckerUdpPort();
    bool GetTcpSymmetric() override;
    void SetTcpSymmetric(bool on) override;
    void SetNetType(int type) override;
    int GetNetType() override;

    // A new connect ticket: "%d:%d:" and the own service id, the numbers
    // drawn from the system's random source (the ticket is the only
    // credential of a direct session's authentication). Empty, with the
    // thread's error 31, when the source gives nothing: never a guessable one.
    std::string MakeTicket();

    // _IZarikSignalingNetworkEvents: the first message of a channel a peer opened.
    bool OnNewChannel(_IZarikSignalingNetwork* network, IZarikSignalingChannel* channel, const uint8_t* data,
                      uint32_t length) override;
    // _IZarikAcceptedSessionReceiver: ZARIK_AUTH_TCP_DIRECT_SESSION on the
    // listen port. With a key (DirectAuth), one that does not prove it is
    // refused like one whose ticket matches no item.
    void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void OnAuthPacket(IVuqQuorSession* session, uint16_t command, const uint8_t* body, uint32_t length);

    // _IVuqQuorSessionEvents2 for the sessions it holds.
    void VuqQuorSession_OnConnected(IVuqQuorSession*, int) override {}
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession*, _IQuorPacket*) override {}
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    void VuqQuorSession_OnSent(IVuqQuorSession* session) override;

    // Starts a TCP direct accept item for a read request; true when it took
    // the channel. Replaceable (tests).
    using AcceptStarter = std::function<bool(IZarikSignalingChannel*, const ZarikSignaling::TcpDirectRequest&)>;
    void SetTcpDirectAcceptStarter(AcceptStarter starter) { m_tcpDirectAcceptStarter = std::move(starter); }
    // Starts a TCP relay accept item for a read request (null: the real
    // item). Replaceable (tests).
    using RelayAcceptStarter = std::function<bool(IZarikSignalingChannel*, const ZarikSignaling::TcpRelayRequest&)>;
    void SetTcpRelayAcceptStarter(RelayAcceptStarter starter) { m_tcpRelayAcceptStarter = std::move(starter); }
    // Matches an authenticated connection to a waiting item; true when one
    // took it (and the answer was sent). Replaceable (tests).
    using AuthMatcher = std::function<bool(IVuqQuorSession*, const DirectAuth::Open& open)>;
    void SetAuthMatcher(AuthMatcher matcher) { m_authMatcher = std::move(matcher); }
    // The connect attempt of this ticket fails: the key stands in the way.
    void FailConnectForKey(const std::string& ticket, bool peerHasKey);

    // A direct TCP connect to the peer with that contact address; null with
    // the thread's error when it could not start.
    TcpDirectConnectItem* CreateTcpDirectConnectItem(int serviceKey, int secure, const char* target,
                                                     _IZarikTcpConnectResultHandler* handler, int qos);
    // Cancel types: 1 session closed, 2 time-out, 3 the other item won, 4 shutdown.
    bool CancelTcpDirectConnectItem(TcpDirectConnectItem* item, int type);
    // The item leaves its container (once; the container's reference goes).
    void RemoveConnectItem(TcpDirectConnectItem* item);
    void RemoveAcceptItem(TcpDirectAcceptItem* item);
    // A relayed TCP connect to the peer through the relay server at
    // `relayAddress` ("host:port"); null with the thread's error when it
    // could not start.
    TcpRelayConnectItem* CreateTcpRelayConnectItem(int serviceKey, int secure, const char* target,
                                                   const char* relayAddress, _IZarikTcpConnectResultHandler* handler,
                                                   int qos);
    bool CancelTcpRelayConnectItem(TcpRelayConnectItem* item, int type);
    void RemoveTcpRelayConnectItem(TcpRelayConnectItem* item);
    void RemoveTcpRelayAcceptItem(TcpRelayAcceptItem* item);
    // A direct UDP connect to the peer with that contact address; null with
    // the thread's error when it could not start.
    UdpDirectConnectItem* CreateUdpDirectConnectItem(int serviceKey, int secure, const char* target,
                                                     _IZarikUdpConnectResultHandler* handler, int qos);
    // False when the item is not waiting any more (its result is decided).
    bool CancelUdpDirectConnectItem(UdpDirectConnectItem* item, int type);
    void RemoveUdpDirectConnectItem(UdpDirectConnectItem* item);
    void RemoveUdpDirectAcceptItem(UdpDirectAcceptItem* item);
    // A relayed UDP connect to the peer through the relay server at
    // `relayAddress` ("host:port"); null with the thread's error when it
    // could not start.
    UdpRelayConnectItem* CreateUdpRelayConnectItem(int serviceKey, int secure, const char* target,
                                                   const char* relayAddress, _IZarikUdpConnectResultHandler* handler,
                                                   int qos);
    // False when the item is not waiting any more (its result is decided).
    bool CancelUdpRelayConnectItem(UdpRelayConnectItem* item, int type);
    void RemoveUdpRelayConnectItem(UdpRelayConnectItem* item);
    void RemoveUdpRelayAcceptItem(UdpRelayAcceptItem* item);
    void ItemBorn() { ++m_nItemsAlive; }
    void ItemGone() { --m_nItemsAlive; }
    int GetItemsAlive() const { return m_nItemsAlive.load(); }

    const Settings& GetSettings() const { return m_settings; }
    size_t GetHeldSessionCount();
    // Sends a FAIL frame with a result code on a channel.
    static void SendFail(IZarikSignalingChannel* channel, uint16_t command, uint16_t code);

private:
    void Hold(IVuqQuorSession* session);
    // Whether a relayed connect may start: a relay address is given and the
    // connector runs; false with the thread's error otherwise.
    bool RelayItemMayStart(const char* relayAddress);
    bool StartTcpDirectAccept(IZarikSignalingChannel* channel, const ZarikSignaling::TcpDirectRequest& request);
    bool StartTcpRelayAccept(IZarikSignalingChannel* channel, const ZarikSignaling::TcpRelayRequest& request);
    // Reads a relay request on a new channel and starts its accept item.
    bool OnTcpRelayRequest(IZarikSignalingChannel* channel, const uint8_t* body, uint32_t length);
    // The connector's shutdown of the relay items: connects canceled,
    // accepts stopped, then waited for until their lists are empty.
    void StopTcpRelayItems();
    bool MatchAuth(IVuqQuorSession* session, const DirectAuth::Open& open);
    // The UDP direct kind (its own file): a peer's request, and the items'
    // end at shutdown.
    bool StartUdpDirectAccept(IZarikSignalingChannel* channel, const uint8_t* body, uint32_t length);
    void StopUdpDirectItems();
    // The UDP relay kind (its own file).
    bool StartUdpRelayAccept(IZarikSignalingChannel* channel, const uint8_t* body, uint32_t length);
    void StopUdpRelayItems();

    Settings m_settings;
    bool m_bStarted = false;
    std::string m_strNetCheckerUdpAddr;
    uint16_t m_usNetCheckerTcpPort = 0;
    uint16_t m_usNetCheckerUdpPort = 0;
    bool m_bTcpSymmetric = false;
    AcceptStarter m_tcpDirectAcceptStarter;
    AuthMatcher m_authMatcher;
    RelayAcceptStarter m_tcpRelayAcceptStarter;
    Vuq_CriticalSection m_lock{2000};
    Vuq_CriticalSection m_sessionsLock{2000};
    std::list<IVuqQuorSession*> m_listSession;  // one reference each
    Vuq_CriticalSection m_connectMapLock{2000};
    std::map<std::string, TcpDirectConnectItem*> m_mapTcpDirectConnectItem;  // one reference each
    Vuq_CriticalSection m_acceptMapLock{2000};
    std::map<std::string, TcpDirectAcceptItem*> m_mapTcpDirectAcceptItem;  // one reference each
    Vuq_CriticalSection m_tcpRelayConnectLock{2000};
    std::list<TcpRelayConnectItem*> m_listTcpRelayConnectItem;  // one reference each
    Vuq_CriticalSection m_tcpRelayAcceptLock{2000};
    std::list<TcpRelayAcceptItem*> m_listTcpRelayAcceptItem;  // one reference each
    // Incoming sessions that won a connect item, until their answer is sent.
    std::map<IVuqQuorSession*, TcpDirectConnectItem*> m_incoming;
    Vuq_CriticalSection m_udpDirectConnectLock{2000};
    std::list<UdpDirectConnectItem*> m_listUdpDirectConnectItem;  // one reference each
    Vuq_CriticalSection m_udpDirectAcceptLock{2000};
    std::list<UdpDirectAcceptItem*> m_listUdpDirectAcceptItem;  // one reference each
    Vuq_CriticalSection m_udpRelayConnectLock{2000};
    std::list<UdpRelayConnectItem*> m_listUdpRelayConnectItem;  // one reference each
    Vuq_CriticalSection m_udpRelayAcceptLock{2000};
    std::list<UdpRelayAcceptItem*> m_listUdpRelayAcceptItem;  // one reference each
    std::atomic<int> m_nItemsAlive{0};
};
