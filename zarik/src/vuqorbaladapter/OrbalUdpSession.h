// OrbalUdpSession: the base layer's UDP adapter (IOrbalUdpSession) over one
// OrbalWire::UDPListener. It binds a given port or the first free one of a
// pseudo-random run, keeps receives in flight by itself, can filter incoming
// datagrams down to one peer, and sends to that peer or to any host and port.
//
// Events run on workers of the thread pool given to Create; with two
// receives in flight two of them may run at once. Failures leave the
// network library's code in OrbalHost::GetLastError.
//
// The connect-address lock is held for a pointer copy only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "OrbalCore/ThreadPool.h"
#include "OrbalWire/Address.h"
#include "OrbalWire/UDPListener.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"

class OrbalUdpSession final : public IOrbalUdpSession {
public:
    static constexpr int kDefaultRecvSize = 2048;

    // Null when the session or its listener cannot be made (a null pool
    // among others).
    static OrbalUdpSession* Create(OrbalCore::ThreadPool::_THandle* pool);

    // Test hooks (process-wide). A drop hook sees every outgoing datagram with
    // the sending session's bound port and returns true to lose it silently
    // (the send still reports success). A fixed start for BindAnyPort's run
    // (0: the usual pseudo-random one).
    using DropHook = bool (*)(uint16_t localPort, const void* data, uint32_t length, void* context);
    static void SetDropHookForTest(DropHook hook, void* context);
    static void SetAnyPortStartForTest(uint16_t start);

    void SetEvents(_IOrbalUdpSessionEvents* events) override { m_pEvents = events; }
    bool BindAnyPort() override;
    bool Bind(uint16_t port, const char* unused, bool portReuse) override;
    bool SetConnectAddress(const char* host, uint16_t port) override;
    bool Stop() override;
    bool Send(OrbalCore::_XMemory* block) override;
    bool Send(const void* data, uint32_t length) override;
    bool SendTo(OrbalCore::_XMemory* block, const char* host, uint16_t port) override;
    bool SendTo(const void* data, uint32_t length, const char* host, uint16_t port) override;
    OrbalWire::UDPListener::_THandle* GetListener() override { return m_hListener; }
    bool SetSendBufferSize(int size) override;
    int GetSendBufferSize() override;
    bool SetRecvBufferSize(int size) override;
    int GetRecvBufferSize() override;
    void StopAndWait() override;
    void Release() override;
    void SetRecvSize(int size) override { m_nRecvSize = size; }
    void GetRecvSize(int* size) override { *size = m_nRecvSize; }
    int Recv(int size) override;
    uint16_t GetPort() override { return m_usPort; }

private:
    explicit OrbalUdpSession(OrbalWire::UDPListener::_THandle* listener) : m_hListener(listener) {}
    ~OrbalUdpSession() = default;
    static void OnReceivedFrom(OrbalWire::UDPListener::_THandle* listener, OrbalWire::Address::_THandle* sender,
                               OrbalCore::_XMemory* block, uint32_t bytes, void* user);
    // True when the test hook loses this datagram.
    bool DroppedForTest(const void* data, uint32_t length);
    // One datagram to `to`: the block when given, else the bytes.
    bool SendThrough(OrbalWire::Address::_THandle* to, OrbalCore::_XMemory* block, const void* data, uint32_t length);
    bool SendToHost(OrbalCore::_XMemory* block, const void* data, uint32_t length, const char* host, uint16_t port);
    bool SendToConnected(OrbalCore::_XMemory* block, const void* data, uint32_t length);

    _IOrbalUdpSessionEvents* m_pEvents = nullptr;
    OrbalWire::UDPListener::_THandle* const m_hListener;  // owned
    // The reliable-UDP session replaces the connect address from inside an
    // event while other threads send to it or filter receives by it: a send
    // takes its own reference under the lock and sends without it (the
    // lock is never held across a system call), and the filter reads the
    // packed copy below without any lock.
    std::mutex m_connectLock;
    std::shared_ptr<OrbalWire::Address::_THandle> m_hAddr_Connect;  // null: no filter
    // The connect address as kConnectSet | port << 32 | IPv4 address (both
    // in network order), 0 without one.
    static constexpr uint64_t kConnectSet = uint64_t{1} << 48;
    std::atomic<uint64_t> m_connectKey{0};
    std::atomic<int> m_nCallbacks{0};
    std::atomic<bool> m_bStopping{false};  // StopAndWait ran; Bind clears it
    const bool m_bAutoRecv = true;
    std::atomic<int> m_nRecvSize{kDefaultRecvSize};
    std::atomic<uint16_t> m_usPort{0};
};
