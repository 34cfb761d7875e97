// NetCheckerSession: the endpoint's client of the NetChecker. It logs in over
// a Quor session, learns the endpoint's private, public and gateway
// addresses and the addresses of the other services, asks the NetChecker to
// connect back to the listen port (TCP inbound), then runs the NAT type test
// on request. Reference counted (1 at construction); every armed timer and
// pending connect holds one more.
//
// One lock guards the state; the owner's events are called outside it.
// Lock order: the dispatcher's receivers lock, then this session's lock (the
// dispatcher hands over accepted sessions with its lock held), so the
// dispatcher is called with this session's lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "zarik/NetCheckerCmd.h"
#include "zarik/ZarikAcceptedSessionDispatcher.h"

class NetCheckerSession;
class NatTypeCheckerEventHandler;

class _INetCheckerSessionEvents {
public:
    virtual void NetChecker_OnJobDone(NetCheckerSession* session, int error) = 0;
    virtual void NetChecker_OnNatTypeResult(int natType, int hairpin, bool tcpSymmetric, const char* page) = 0;
    virtual void NetChecker_OnClose(NetCheckerSession* session) = 0;
    virtual uint16_t NetChecker_OnRequestUPnP(bool advised) = 0;

protected:
    virtual ~_INetCheckerSessionEvents() = default;
};

class NetCheckerSession final : public _IZarikAcceptedSessionReceiver,
                                public _IVuqQuorSessionEvents,
                                public _IVuqTimerHandler {
public:
    static constexpr uint32_t kTcpMessageWaitMs = 1000;

    explicit NetCheckerSession(_INetCheckerSessionEvents* owner);

    bool Start(_IZarikAcceptedSessionDispatcher* dispatcher, uint16_t listenPort, IOrbalConnector* connector,
               IVuqTimer* timer, const char* netCheckerAddr, uint32_t maxRetry);
    // Runs once; true when nothing was left to close.
    bool Stop();
    void StartNatTypeCheck(OrbalCore::ThreadPool::_THandle* udpSource);

    const char* GetPublicIP() const { return m_szPublicIP; }
    const char* GetPrivateIP() const { return m_szPrivateIP; }
    uint16_t GetPrivatePort() const { return m_usPrivatePort; }
    uint16_t GetPublicPort() const { return m_usPublicPort; }
    const char* GetDefaultGW() const { return m_szDefaultGW; }
    bool GetTcpInboundable() const { return m_bTcpInboundable; }
    uint32_t GetRetriedNumber() const { return m_nRetried; }
    const NetCheckerInfo& GetInfo() const { return m_info; }
    const wisp::Variant& GetTicket() const { return m_ticket; }
    std::string GetUdpAddress() const;
    uint16_t GetUdpPort() const { return m_info.usReservedPort1; }
    IVuqQuorSession* GetQuorSession() const { return m_pSession; }
    bool IsClosedAll();

    long AddRef() { return ++m_nRef; }
    long Release();

    // Called by the NAT test.
    void OnNatTestResult(int natType, int hairpin, const char* tcpIp, uint16_t tcpPort);
    void OnNatTestFinished();

    // _IZarikAcceptedSessionReceiver
    void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) override;
    // _IVuqQuorSessionEvents
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    // _IVuqTimerHandler
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    ~NetCheckerSession() override;

    bool Connect(bool reuse);
    void SendTcpMsgRequestLocked();
    // Under the lock with m_bStop set; true when nothing was pending. The
    // registration with the dispatcher is left apart, by LeaveDispatcher.
    bool StopSteps();
    // Without the lock: removes the registration with the dispatcher, once.
    // NetChecker_OnClose waits for it, so the dispatcher is never called
    // after the owner heard that everything is closed.
    void LeaveDispatcher();
    bool ClosedAllLocked() const;
    void JobDone(int error);
    // NetChecker_OnClose, once, when everything is closed.
    void TellCloseIfAll();
    void HandleMainPacket(_IQuorPacket* packet);

    std::atomic<long> m_nRef{1};
    Vuq_CriticalSection m_lock;
    _INetCheckerSessionEvents* m_pOwner;
    IVuqQuorSession* m_pSession = nullptr;
    bool m_bClosed = true;
    IVuqTimer* m_pTimer = nullptr;
    IOrbalConnector* m_pConnector = nullptr;
    _IZarikAcceptedSessionDispatcher* m_pDispatcher = nullptr;
    NatTypeCheckerEventHandler* m_pNatTypeCheckerHandler = nullptr;
    std::list<IVuqQuorSession*> m_acceptedSessions;
    wisp::Variant m_ticket;
    uint32_t m_nMaxRetry = 0;
    uint32_t m_nRetried = 0;
    int m_state = 0;
    bool m_bNatTestFinished = true;
    bool m_bStop = false;
    bool m_bTcpInboundable = false;
    bool m_bOldLogin = false;
    bool m_bStopped = false;  // Stop ran
    bool m_bCloseTold = false;
    enum Registration { kUnregistered, kRegistered, kLeaving };
    Registration m_registration = kUnregistered;
    char m_szNetCheckerHost[32] = {};
    char m_szNetCheckerIP[32] = {};  // the host in dotted form: connect-backs must come from it
    uint16_t m_usNetCheckerPort = 0;
    char m_szPrivateIP[32] = {};
    uint16_t m_usPrivatePort = 0;
    char m_szPublicIP[32] = {};
    uint16_t m_usPublicPort = 0;
    char m_szDefaultGW[32] = {};
    NetCheckerInfo m_info;
    uint16_t m_usPortToTest = 0;
    VUQ_TIMER_HANDLE m_hTimer = nullptr;
    VUQ_TIMER_HANDLE m_hTimerUPnP = nullptr;
};

// The default gateway of the adapter that holds `localIp` (empty when none).
std::string ZarikDefaultGatewayFor(const char* localIp);
