// The UDP adapter interface of the P2P base layer: one UDP endpoint behind
// IOrbalUdpSession, received datagrams delivered to an _IOrbalUdpSessionEvents
// sink. The reliable-UDP session and the connection library's NAT test and
// alive checker run on it.
#pragma once

#include <cstdint>

#include "OrbalCore/MemoryPool.h"

namespace OrbalWire::UDPListener {
struct _THandle;
}

class IOrbalUdpSession;

class _IOrbalUdpSessionEvents {
public:
    // One received datagram. The block and the text are valid only during the
    // call (a receiver that keeps the block takes its own reference with
    // OrbalCore::MemoryPool::Copy). Calls may run on several threads at once.
    // A datagram longer than the receive size arrives cut to it, with the
    // thread's last error (plat::GetLastError) 234, "more data"; it is 0
    // for one that came whole.
    virtual void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession* session, OrbalCore::_XMemory* block, uint32_t bytes,
                                            const char* fromIp, uint16_t fromPort) = 0;

protected:
    virtual ~_IOrbalUdpSessionEvents() = default;
};

class IOrbalUdpSession {
public:
    // Set before the first Bind; not owned, must outlive StopAndWait.
    virtual void SetEvents(_IOrbalUdpSessionEvents* events) = 0;
    // Binds the first free port of a pseudo-random run in [1024, 20046].
    virtual bool BindAnyPort() = 0;
    // `unused` is accepted for callers that pass it (null).
    virtual bool Bind(uint16_t port, const char* unused, bool portReuse) = 0;
    // Filters incoming datagrams to this host and port and makes it the
    // target of Send. Always true.
    virtual bool SetConnectAddress(const char* host, uint16_t port) = 0;
    virtual bool Stop() = 0;
    virtual bool Send(OrbalCore::_XMemory* block) = 0;
    virtual bool Send(const void* data, uint32_t length) = 0;
    virtual bool SendTo(OrbalCore::_XMemory* block, const char* host, uint16_t port) = 0;
    virtual bool SendTo(const void* data, uint32_t length, const char* host, uint16_t port) = 0;
    virtual OrbalWire::UDPListener::_THandle* GetListener() = 0;
    virtual bool SetSendBufferSize(int size) = 0;
    virtual int GetSendBufferSize() = 0;
    virtual bool SetRecvBufferSize(int size) = 0;
    virtual int GetRecvBufferSize() = 0;
    // Stop, then wait until no OrbalUdpSession_OnRecvFrom call is running.
    // Never call it (nor Release) from inside that event.
    virtual void StopAndWait() = 0;
    virtual void Release() = 0;
    // Length of each receive the session posts by itself.
    virtual void SetRecvSize(int size) = 0;
    virtual void GetRecvSize(int* size) = 0;
    // Posts one receive of `size` bytes (taken modulo 65536).
    virtual int Recv(int size) = 0;
    virtual uint16_t GetPort() = 0;

protected:
    virtual ~IOrbalUdpSession() = default;
};
