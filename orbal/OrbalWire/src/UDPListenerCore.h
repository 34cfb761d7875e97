// The object behind both UDP listener handles. The extended listener adds a
// connected peer, a read stream and port-unreachable reports; everything
// else is shared.
//
// Lock order: the listener's lock, then the engine's; the read-stream lock
// alone. Completions run on the pool without the listener's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Address.h"
#include "AsyncIOThread.h"
#include "ConnectorCommon.h"
#include "Heap.h"
#include "OrbalCore/MemoryPool.h"
#include "OrbalCore/Threading.h"
#include "OrbalWire/UDPListener.h"

namespace OrbalWire::Impl {

class UDPEndpoint : public HeapObject {
public:
    UDPEndpoint(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel, bool extended);
    ~UDPEndpoint();
    UDPEndpoint(const UDPEndpoint&) = delete;
    UDPEndpoint& operator=(const UDPEndpoint&) = delete;

    bool Start(bool portReuse, bool reuseGiven);
    bool Stop();
    bool WaitForStopComplete(uint32_t timeoutMs);
    bool SetDefaultPort(uint16_t port);
    uint16_t GetDefaultPort();
    bool SetFlag(plat::SockOption option, bool on);
    bool SetBufferSize(bool send, int size);
    int GetBufferSize(bool send);
    bool Connect(const char* host, uint16_t port);

    // `to` null: the connected peer. 0 or -1 (extended synchronous Send: the
    // bytes sent).
    int Send(const plat::SockAddrIn* to, OrbalCore::_XMemory* block, int length);
    int SendBytes(const plat::SockAddrIn* to, const void* bytes, int length);
    // connected: receive from the peer (extended Recv); `target` the caller's
    // address to fill (extended RecvFrom).
    int Recv(int length, bool connected, Address* target);

    OrbalFlow::_THandle* LockReadStream();
    void UnlockReadStream();

    CallbackPair<UDPListener::ReceivedFromCallback> onReceivedFrom;
    CallbackPair<UDPListenerEx::ReceivedFromCallback> onReceivedFromEx;
    CallbackPair<UDPListenerEx::ICMPPortUnreachableCallback> onUnreachable;
    OrbalCore::Threading::CriticalSection& Lock() { return lock_; }

    // Completions (pool workers).
    void CompleteRecv(Address& sender, Address* target, OrbalCore::_XMemory* block, uint32_t bytes, uint32_t error);
    void ReportUnreachable(Address& address, int32_t error);

    OutcomeCount& Records() { return records_; }
    AsyncIOContext& Context() { return *context_; }

    UDPListener::_THandle* BasicHandle() { return reinterpret_cast<UDPListener::_THandle*>(this); }
    UDPListenerEx::_THandle* ExHandle() { return reinterpret_cast<UDPListenerEx::_THandle*>(this); }

private:
    enum class SendNowResult { kSent, kFailed, kQueue };
    // Sends the datagram at once when it can go so, with no copy kept and no
    // completion to come (kSent, or kFailed with the code set; also when the
    // listener is stopped); kQueue when it must go as a queued operation.
    // The system call runs without the lock (see sendsNow_).
    SendNowResult SendNow(const plat::SockAddrIn* to, const void* bytes, uint32_t length);
    // A send that keeps a reference to the block until it has gone.
    int SendQueued(const plat::SockAddrIn* to, OrbalCore::_XMemory* block, uint32_t length);
    int SendSync(const plat::SockAddrIn* to, OrbalCore::_XMemory* block, uint32_t length);
    int RecvSync(int length, bool connected, Address* target);
    // Posts a port-unreachable record for `address` with `error`.
    void QueueUnreachable(const plat::SockAddrIn& address, int32_t error);
    // Takes the socket's queued ICMP reports; the last unreachable target
    // goes to *target when one was there.
    bool TakeReports(plat::SockAddrIn* target);
    void Deliver(Address& sender, OrbalCore::_XMemory* block, uint32_t bytes);

    std::unique_ptr<AsyncIOContext> context_;
    const bool extended_;
    const IOModel::Type ioModel_;
    int socket_ = -1;
    bool attached_ = false;
    uint16_t defaultPort_ = 0;
    OutcomeCount records_;
    OrbalCore::Threading::CriticalSection lock_{4000};
    // Sends under way on socket_ outside the lock: raised under the lock
    // while the socket is open; Stop waits for 0 before it closes it.
    std::atomic<int> sendsNow_{0};
    Address connectAddress_;
    OrbalFlow::_THandle* readStream_;
    OrbalCore::Threading::CriticalSection readStreamLock_{4000};
};

}  // namespace OrbalWire::Impl
