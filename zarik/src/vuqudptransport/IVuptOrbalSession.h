// The reliable-UDP session interface (Vupt) and its event interface.
//
// Error codes left in Vuq::GetLastError by failing calls:
//   20001 Bind when not CLOSED          20002 Connect/Listen/ActiveListen when not BOUND
//   20003 the UDP bind failed           10040 message too long (8192, or GetMaxDataSize)
//   10057 send when not ESTABLISHED     10058 segment to be sent in CLOSED/CLOSE_PENDING
//   10035 send buffer full now (VuptOrbalSession_OnSendable follows)
// Reasons of VuptOrbalSession_OnConnect / VuptOrbalSession_OnClose:
//   0 connected / closed locally        10060 not acknowledged before connected
//   10062 not acknowledged after        10061 nothing received for 10 s (heartbeats on)
//   10065 closed by the peer            other: the reason the peer's FIN carried
#pragma once

#include <cstdint>
#include <string>

#include "OrbalCore/MemoryPool.h"

namespace VuptError {
inline constexpr int kBindWrongState = 20001;
inline constexpr int kWrongState = 20002;
inline constexpr int kUdpBindFailed = 20003;
inline constexpr int kMessageSize = 10040;
inline constexpr int kNotConnected = 10057;
inline constexpr int kShutdown = 10058;
inline constexpr int kWouldBlock = 10035;
inline constexpr int kConnectTimeout = 10060;
inline constexpr int kHeartbeatTimeout = 10061;
inline constexpr int kTimeout = 10062;
inline constexpr int kClosedByPeer = 10065;
}  // namespace VuptError

// Counters of GetPerformanceInfo; `first` is left as the caller set it.
struct VuptPerformanceInfo {
    uint32_t first;
    uint32_t retransmissions;  // #RTO
    uint32_t duplicates;       // #DUP
    uint32_t outOfWindow;      // #INV
    uint32_t sendBuffered;     // #SBUF
    uint32_t outOfOrder;       // #RBUF
    uint32_t minRtt;           // mRTT, ms (0xFFFFFFFF before the first sample)
    uint32_t maxRtt;           // MRTT, ms
    uint32_t avgRtt;           // aRTT, ms (0 without samples)
};

class IVuptOrbalSession;

// Every event is called with the session's events lock held and its session
// lock released, so a handler may call any operation of the session.
class _IVuptOrbalSessionEvents {
public:
    virtual int GetVersion() = 0;
    virtual void VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) = 0;
    // A SYN reached a listening session with these bytes (possibly none);
    // false drops the SYN.
    virtual bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession* session, const void* data, uint32_t length) = 0;
    virtual void VuptOrbalSession_OnAccept(IVuptOrbalSession* session, int error) = 0;
    virtual void VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) = 0;
    // Reliable data, in order. Valid only during the call.
    virtual void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) = 0;
    virtual void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* session, const void* data, uint32_t length) = 0;
    // A datagram that is no segment (first byte not 'i').
    virtual void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession* session, OrbalCore::_XMemory* datagram,
                                                      uint32_t length, const char* fromIp, uint16_t fromPort) = 0;
    // Room in the send buffer again after a Send refused with 10035.
    virtual void VuptOrbalSession_OnSendable(IVuptOrbalSession* session) = 0;

protected:
    virtual ~_IVuptOrbalSessionEvents() = default;
};

class IVuptOrbalSession {
public:
    virtual int GetVersion() = 0;
    virtual void SetEvents(_IVuptOrbalSessionEvents* events) = 0;
    // port 0 binds any free port; `value` is passed on to the UDP bind.
    virtual bool Bind(uint16_t port, const char* value) = 0;
    // `relay` (the fast mode) starts the retransmission time-out at 50 ms.
    virtual bool Connect(const char* host, uint16_t port, bool relay) = 0;
    virtual bool Listen() = 0;
    // Listens for a SYN from this peer only, sending it punch probes meanwhile.
    virtual bool ActiveListen(const char* host, uint16_t port) = 0;
    // One more delivery credit: one more VuptOrbalSession_OnRecv may run.
    virtual void RequestRecv() = 0;
    virtual bool Send(const void* data, uint32_t length) = 0;
    virtual bool SendUnreliable(const void* data, uint32_t length) = 0;
    virtual bool SendRaw(const void* data, uint32_t length, const char* host, uint16_t port) = 0;
    virtual void Close() = 0;
    virtual void SetTmpRelayMode(bool useTmpRelay, bool reliable) = 0;
    virtual bool SetMaxDataSize(int size) = 0;
    virtual void GetMaxDataSize(int* size) = 0;
    virtual bool GetPerformanceInfo(VuptPerformanceInfo* info) = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual uint16_t GetPort() = 0;

protected:
    virtual ~IVuptOrbalSession() = default;
};

class IVuptOrbalSession2 : public IVuptOrbalSession {
public:
    virtual void SetUseHeartBeat(bool use) = 0;
    virtual std::string GetStateLog() = 0;
    // Bytes the SYN of the next Connect carries (and its repeats), which the
    // peer's listener sees in VuptOrbalSession_OnSynVerify; at most
    // kMaxSynData bytes (false otherwise, nothing kept).
    static constexpr uint32_t kMaxSynData = 1024;
    virtual bool SetSynData(const void* data, uint32_t length) = 0;
};
