// NatTypeCheckerEventHandler: the NAT type test. With the NetChecker the
// endpoint logged in to (NC1) and the one NC1 named (NC2), it probes from two
// local UDP ports and classifies the NAT: 50 UDP blocked, 40 the mapping
// depends on the destination, 10 a message from NC2 passed, 20 a message from
// NC1's second port passed, 30 none of these. It also tries the hairpin path
// and learns the TCP public address NC2 sees. Reference counted (1 at
// construction); armed timers and the pending connect hold one more each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"

class NetCheckerSession;

class NatTypeCheckerEventHandler final : public _IVuqQuorSessionEvents,
                                         public _IOrbalUdpSessionEvents,
                                         public _IVuqTimerHandler {
public:
    static constexpr uint32_t kUdpBlockMs = 3000;
    static constexpr uint32_t kCrossCheckMs = 3000;
    static constexpr uint32_t kHairpinMs = 1000;

    NatTypeCheckerEventHandler() = default;

    long AddRef() { return ++m_nRef; }
    long Release();
    // Runs once, under the lock.
    void Stop();
    bool IsStopped();

    // _IVuqQuorSessionEvents
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;
    // _IOrbalUdpSessionEvents
    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession* session, OrbalCore::_XMemory* block, uint32_t bytes,
                                    const char* fromIp, uint16_t fromPort) override;
    // _IVuqTimerHandler
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

    // The datagram entry with the payload as bytes (the UDP event and tests).
    void OnDatagram(IOrbalUdpSession* session, const uint8_t* data, uint32_t length, const char* fromIp,
                    uint16_t fromPort);

private:
    friend bool ZarikNATTYpeChecker(NatTypeCheckerEventHandler* handler, OrbalCore::ThreadPool::_THandle* source,
                                    const char* nc2Host, uint16_t nc2Port, IOrbalConnector* connector,
                                    NetCheckerSession* netChecker, IVuqTimer* timer, uint16_t localTcpPort);
    ~NatTypeCheckerEventHandler() override;

    void StartUdpPart();
    void StopLocked();
    // Under the lock: the code of the table, then the result to the session.
    void Classify();
    void TcpClosed();
    std::string Nc1UdpAddress() const;
    std::string Nc2UdpAddress() const;
    VUQ_TIMER_HANDLE Arm(uint32_t ms);
    bool NoTimerArmed() const {
        return m_hTimerUDPBlock == nullptr && m_hTimerNATTypeChecker == nullptr && m_hTimerHairpin1 == nullptr &&
               m_hTimerHairpin2 == nullptr;
    }

    std::atomic<long> m_nRef{1};
    Vuq_CriticalSection m_lock;
    NetCheckerSession* m_pNetChecker = nullptr;
    IVuqQuorSession* m_pSession = nullptr;
    IOrbalUdpSession* m_pPort1 = nullptr;
    IOrbalUdpSession* m_pPort2 = nullptr;
    VUQ_TIMER_HANDLE m_hTimerUDPBlock = nullptr;
    VUQ_TIMER_HANDLE m_hTimerNATTypeChecker = nullptr;
    VUQ_TIMER_HANDLE m_hTimerHairpin1 = nullptr;
    VUQ_TIMER_HANDLE m_hTimerHairpin2 = nullptr;
    IVuqTimer* m_pTimer = nullptr;
    uint16_t m_usNc2Reserved1 = 0;
    uint16_t m_usNc2Reserved2 = 0;
    std::string m_strNc2Host;
    bool m_bTcpClosed = true;
    uint32_t m_phase = 0;
    uint16_t m_usPort1 = 0;
    uint16_t m_usPort2 = 0;
    uint16_t m_usPublicPort1Nc1 = 0;
    uint16_t m_usPublicPort2Nc1 = 0;
    uint16_t m_usPublicPort2Nc2 = 0;
    char m_szPublicIP1Nc1[32] = {};
    char m_szPublicIP2Nc1[32] = {};
    char m_szPublicIP2Nc2[32] = {};
    bool m_bStop = false;
    bool m_bStopped = false;
    bool m_bNc1Message = false;
    bool m_bNc2Message = false;
    uint16_t m_hairpin = 0;
    bool m_bUdpBlocked = false;
    char m_szTcpPublicIPNc2[32] = {};
    uint16_t m_usTcpPublicPortNc2 = 0;
    std::string m_strNc2LocalIP;
    bool m_bFinishedTold = false;
};

// Starts the test; false when no UDP port pair binds or the connect to NC2
// cannot start.
bool ZarikNATTYpeChecker(NatTypeCheckerEventHandler* handler, OrbalCore::ThreadPool::_THandle* source,
                         const char* nc2Host, uint16_t nc2Port, IOrbalConnector* connector,
                         NetCheckerSession* netChecker, IVuqTimer* timer, uint16_t localTcpPort);
