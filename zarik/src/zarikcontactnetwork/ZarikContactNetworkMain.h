// ZarikContactNetworkMain: the contact network. It keeps this endpoint bound
// to a contact broker (the main contact broker session, with one fail-over
// to the next Crestpeer during start-up and endless reconnects afterwards,
// also after a kick, then never at once),
// keeps its contact sessions alive, accepts bindings from peers on the
// endpoint's listen port, and opens signaling channels to peers by contact
// address. It is the library's built-in signaling network.
//
// Contact address: "host:port serviceCode serviceId".
//
// Locks: the session-list lock (main session, other sessions, reconnect
// fields) may be held while a session's lock is taken, never the other way;
// the state lock is separate; listeners are called under their read lock.
// Events to the owner run without any of these locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <random>
#include <string>

#include "OrbalCore/Threading.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "zarikcontactnetwork/PeerContactSession.h"
#include "zarikcontactnetwork/ZarikContactNetwork.h"

class ZarikContactNetworkMain final : public IZarikContactNetwork,
                                      public _IZarikSignalingNetwork,
                                      public _IZarikAcceptedSessionReceiver,
                                      public _IVuqTimerHandler {
public:
    enum State { kReady = 0, kStarting = 1, kRunning = 2, kStopping = 3, kKicked = 4 };
    static constexpr uint32_t kKeepAliveMs = 5000;

    ZarikContactNetworkMain();

    // IZarikContactNetwork (GetVersion is shared with the signaling network: 1)
    int GetVersion() override { return 1; }
    bool Init(const char* serviceId, const char* serviceCode, _IZarikAcceptedSessionDispatcher* dispatcher,
              IOrbalConnector* connector, const char* localListenAddr, bool useBroker, const char* publicListenAddr,
              IVuqTimer* timer) override;
    void Uninit() override;
    void SelfDelete() override;
    _IZarikSignalingNetwork* Get_IZarikSignalingNetwork() override { return this; }
    void SetEvents(_IZarikContactNetworkEvents* events) override { m_pEvents = events; }
    bool GetCurrentCrestpeer(uint16_t* port, char* host, uint32_t size) override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;

    // _IZarikSignalingNetwork
    bool RegisterListener(_IZarikSignalingNetworkEvents* listener) override;
    bool UnregisterListener(_IZarikSignalingNetworkEvents* listener) override;
    IZarikSignalingChannel* CreateChannel(const char* peer) override;
    const char* GetMyServiceId() override { return m_strServiceId.c_str(); }
    const char* GetMyContactAddress() override;

    // _IZarikAcceptedSessionReceiver: a peer's Bind on the listen port.
    void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) override;
    // The same with the first packet's parts (also the fuzz target's entry).
    void OnAcceptedBind(IVuqQuorSession* session, uint16_t command, uint32_t trid, const uint8_t* body,
                        uint32_t length);

    // _IVuqTimerHandler
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

    // From the contact sessions.
    void OnInitComplete_MainContactBrokerSession(PeerContactSession* session);
    // A session ended; false when the network no longer held it.
    bool OnSessionEnded(PeerContactSession* session);
    // A Route of an unknown channel key: offered to the listeners; false when
    // none took the channel.
    bool OfferNewChannel(IZarikSignalingChannel* channel, const uint8_t* data, uint32_t length);

    IOrbalConnector* GetConnector() { return m_pOrbalConnector; }
    IVuqTimer* GetTimer() { return m_pTimer; }
    const char* GetServiceId() const { return m_strServiceId.c_str(); }
    int GetState();
    uint32_t GetReconnectCount();
    size_t GetSessionCount();
    // The wait armed for the next reconnect (0 when none yet): for tests.
    uint32_t GetLastReconnectWaitMs() const { return m_uLastReconnectWaitMs; }
    bool IsReconnectWaitArmed() const { return m_hReconnectTimer.load() != nullptr; }
    void SessionBorn() { ++m_nSessionsAlive; }
    void SessionGone() { --m_nSessionsAlive; }
    // Only for the fuzz target: the own id and code without Init.
    void SetIdentityForTest(const char* serviceId, const char* serviceCode);
    // For tests: the reconnects counted so far, and how long a binding must
    // hold before they are forgotten (kSteadyBindingMs).
    void SetReconnectCountForTest(uint32_t count);
    void SetSteadyBindingMsForTest(uint64_t ms) { m_u64SteadyBindingMs = ms; }

    // The outages counted (one each, however many tries it takes) make the
    // waits grow (about 30 s from the third on); a binding that held this long shows the broker reachable
    // again, and the count starts over, so that a process whose broker was
    // lost three times in its life does not wait 30 s for every later
    // rebind. Longer than a few reconnect rounds, shorter than the
    // endpoint's keep-alive period.
    static constexpr uint64_t kSteadyBindingMs = 120000;
    // An outage that lasted this long is waited for in long steps.
    static constexpr uint64_t kLongOutageMs = 30000;
    // The wait before the next try: outages counted (each once), how long
    // this one has lasted, a random number for the jitter.
    static uint32_t ReconnectWaitMs(uint32_t outages, uint64_t outageMs, uint32_t random);
    // The random number for the jitter of the next reconnect wait, from
    // this network's own generator: seeded from the system's random source,
    // so that endpoints started in the same second (in one process or in
    // several) draw apart, and the process-wide rand() of the host is left
    // as the host seeded it.
    uint32_t NextJitterRandom();

private:
    ~ZarikContactNetworkMain() override;

    // A new main session connected to the current Crestpeer (list lock held);
    // false with the session's error as last error.
    // fromList: the current entry of the Crestpeer list, else the same
    // host and port as before.
    bool ConnectMainSession(bool fromList);
    void ArmReconnectTimer();
    // The main session's binding ended (list lock held): when it had held
    // long enough, the reconnects counted before it are forgotten.
    void ForgetReconnectsAfterSteadyBinding();
    void KillTimerAndWait(std::atomic<VUQ_TIMER_HANDLE>* handle);
    void SetContactAddress(const std::string& address);

    std::atomic<int> m_state{kReady};
    bool m_bStartRetryUsed = false;
    bool m_bStartReported = false;  // the owner heard of the start (a kick may come before)
    std::string m_strServiceId;
    std::string m_strServiceCode;
    std::string m_strLocalListenAddr;
    char m_szContactAddr[320] = {};
    char m_szCrestpeerHost[32] = {};
    uint16_t m_usCrestpeerPort = 0;
    PeerContactSession* m_pMainContactBrokerSession = nullptr;
    bool m_bMainContactBrokerSession_Reconnecting = false;
    uint32_t m_uReconnectCount = 0;  // outages; reset once a binding held kSteadyBindingMs
    bool m_bOutageCounted = false;   // the present outage is in m_uReconnectCount
    uint64_t m_u64OutageSince = 0;   // when the present outage began
    uint64_t m_u64BoundSince = 0;    // when the main session was last bound (0: not bound)
    std::atomic<uint64_t> m_u64SteadyBindingMs{kSteadyBindingMs};
    std::atomic<uint32_t> m_uLastReconnectWaitMs{0};  // read by tests without the lock
    std::mutex m_randomLock;
    std::mt19937 m_random;  // the reconnect jitter
    std::list<PeerContactSession*> m_listSession;
    OrbalCore::Threading::RWCriticalSection m_listenerLock;
    std::list<_IZarikSignalingNetworkEvents*> m_listListener;
    IOrbalConnector* m_pOrbalConnector = nullptr;
    _IZarikAcceptedSessionDispatcher* m_pDispatcher = nullptr;
    IVuqTimer* m_pTimer = nullptr;
    std::atomic<VUQ_TIMER_HANDLE> m_hKeepAliveTimer{nullptr};
    std::atomic<VUQ_TIMER_HANDLE> m_hReconnectTimer{nullptr};
    std::atomic<int> m_nTimersAlive{0};     // armed, their end not yet reported
    std::atomic<int> m_nSessionsAlive{0};   // sessions of this network not yet destroyed
    _IZarikContactNetworkEvents* m_pEvents = nullptr;
    Vuq_CriticalSection m_listLock{2000};
    Vuq_CriticalSection m_stateLock{2000};
    Vuq_CriticalSection m_addressLock{2000};
};
