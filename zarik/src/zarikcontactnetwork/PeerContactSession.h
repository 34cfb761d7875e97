// PeerContactSession: one TCP connection carrying the contact protocol, to a
// contact broker, to another endpoint that accepts bindings, or from a peer
// that bound to this endpoint. Signaling channels (ContactSessionSChannel) run
// over it as P2P_Route messages.
//
// Lifetime: reference counted. The contact network holds the life reference
// while the session is its main session or listed; each Quor event and each
// armed timer hold one more. The session's end (connect failure or close)
// tells the network, closes every channel and drops the life reference.
//
// Locks: the session lock guards the channel list and the flags; the pending
// list has its own; a channel's lock serialises its events. Channel events
// run outside the session lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"

class ZarikContactNetworkMain;
class PeerContactSession;

class ContactSessionSChannel final : public IZarikSignalingChannel {
public:
    ContactSessionSChannel(PeerContactSession* session, std::string key, std::string peerId);
    ~ContactSessionSChannel() override = default;

    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* events) override;
    bool Send(const void* data, uint32_t length) override;
    void Close() override;
    const char* GetPeerId() override { return m_strPeerId.c_str(); }

    const std::string& GetKey() const { return m_strKey; }
    bool IsClosed();
    bool HasEvents() { return m_pEvents.load() != nullptr; }
    // Session side: one delivery at a time (the delivery lock), never under
    // the lock that Send and Close take.
    void DeliverReceive(const uint8_t* data, uint32_t length);
    void DeliverClosed(int reason, const char* text);
    // The session is going: sends nothing more.
    void Detach();

private:
    Vuq_CriticalSection m_deliverLock{2000};
    Vuq_CriticalSection m_lock{2000};
    const std::string m_strKey;
    const std::string m_strPeerId;
    PeerContactSession* m_pSession;
    std::atomic<_IZarikSignalingChannelEvents*> m_pEvents{nullptr};
    bool m_bClosed = false;
};

class PeerContactSession final : public _IVuqQuorSessionEvents, public _IVuqTimerHandler {
public:
    static constexpr int kMarkConnectFail = 'G';
    static constexpr int kMarkClosed = 'H';
    static constexpr int kMarkKicked = '?';
    // A bound session pings after this long without traffic.
    static constexpr int64_t kKeepAliveSeconds = 300;

    explicit PeerContactSession(ZarikContactNetworkMain* owner);

    long AddRef();
    long Release();

    // False when a Quor session exists already, or the connect could not
    // start (the code and text are then the session's error).
    bool Connect(uint16_t port, const char* host);
    // Takes a session a peer opened (its own reference, becomes its sink);
    // the peer's id is set when its Bind is accepted.
    void AttachAccepted(IVuqQuorSession* quor) { Attach(quor, true); }
    // The same for a session of either side (`accepted` false: this side
    // binds, as to a broker).
    void Attach(IVuqQuorSession* quor, bool accepted);
    // Accepted binding: this peer id, bound, the acceptance sent as BindAck.
    void AcceptBind(const char* peerId, uint32_t trid);
    // Once: P2P_Unbind, then the connection closes.
    void Close();
    // Closes the connection without an Unbind (a refused binding).
    void CloseConnection();
    // Refuses a binding because the key stands in the way: a BindAck that
    // says so, then the connection closes.
    void RefuseBindForKey(uint32_t trid);
    ContactSessionSChannel* CreateChannel(const char* peerId);
    void SendRoute(uint8_t sub, const void* data, uint32_t length, const char* destination, const char* key);
    // P2P_Ping when bound and idle for kKeepAliveSeconds.
    void KeepAlive();
    // A channel's own Close: its close event follows from the 1 ms timer.
    void OnChannelClosing();

    bool IsClosed();
    bool IsBound();
    bool IsAccepted() const { return m_bAccepted; }
    bool HasChannels();
    size_t GetChannelCount();
    // The peer's address: the one connected to, replaced by the connection's
    // remote address once it is up (on the connect's thread).
    std::string GetHost();
    uint16_t GetPort();
    bool IsAddress(const std::string& host, uint16_t port);
    const char* GetPeerId() const { return m_strPeerId.c_str(); }
    int GetErrorMark() const { return m_nErrorMark; }
    int GetErrorCode() const { return m_nErrorCode; }
    const char* GetErrorText() const { return m_strErrorText.c_str(); }
    int GetLocalPeerId() const { return m_nLocalPeerId; }

    // One received packet (also the fuzz target's entry).
    void HandlePacket(uint16_t command, uint32_t trid, const char* field6, const char* field7, const uint8_t* body,
                      uint32_t length);

    // _IVuqQuorSessionEvents
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession* session, const uint8_t* bytes, uint32_t length) override;
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    // _IVuqTimerHandler
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

    // Sessions alive in this process (tests wait on it).
    static long GetLiveCount();

private:
    ~PeerContactSession() override;

    struct Pending {
        std::string destination;
        uint16_t command;
        std::string body;
    };

    void Touch();
    void SetAddress(const char* host, uint16_t port);
    uint32_t NextTrid() { return ++m_uTrid; }
    void SendPacket(uint16_t command, uint32_t trid, const std::string& body, const char* field7);
    void FlushPending();
    // Closes after a refused message.
    void Refuse();
    bool OnBindAck(const uint8_t* body, uint32_t length);
    bool OnRoute(const uint8_t* body, uint32_t length, const char* sender);
    bool OnRouteFail(const uint8_t* body, uint32_t length, const char* sender);
    // The session's end (connect error or close): once.
    void End(bool connectError, int code);
    ContactSessionSChannel* TakeChannel(const std::string& key);

    std::atomic<long> m_nRef{1};
    ZarikContactNetworkMain* const m_pOwner;
    IVuqQuorSession* m_pQuor = nullptr;
    bool m_bAccepted = false;
    std::string m_strPeerId;
    char m_szHost[32] = {};  // with the port, under the session lock
    uint16_t m_usPort = 0;
    std::atomic<bool> m_bBound{false};
    std::atomic<bool> m_bClosed{false};
    std::atomic<bool> m_bEnded{false};
    int m_nErrorMark = 0;
    int m_nErrorCode = 0;
    std::atomic<bool> m_bKeyRefused{false};  // the peer refused our binding for the key
    std::string m_strErrorText;
    std::atomic<int64_t> m_lastActivity{0};
    std::atomic<uint32_t> m_uTrid{0};
    uint32_t m_uChannelKey = 0;
    int m_nLocalPeerId = 0;
    Vuq_CriticalSection m_lock{2000};
    std::list<ContactSessionSChannel*> m_listChannel;
    Vuq_CriticalSection m_pendingLock{2000};
    std::list<Pending> m_listPending;
    VUQ_TIMER_HANDLE m_hTimer = nullptr;      // the channel-close timer while armed
    VUQ_TIMER_HANDLE m_hTimerDead = nullptr;  // killed, its end not yet reported
};
