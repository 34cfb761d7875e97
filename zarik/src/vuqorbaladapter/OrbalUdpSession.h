// OrbalUdpSession: the base layer's UDP adapter (IOrbalUdpSession). It binds
// a given port or the first free one of a pseudo-random run, keeps receives
// in flight by itself, can filter incoming datagrams down to one peer, and
// sends to that peer or to any host and port.
//
// It runs on UdpListenerShim, a socket of the platform layer with a receive
// thread of its own; events therefore come on that thread, not on the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"
#include "vuqorbaladapter/UdpListenerShim.h"

class OrbalUdpSession final : public IOrbalUdpSession {
public:
    static constexpr int kDefaultRecvSize = 2048;

    // Null when it cannot be allocated. The pool is kept for the network
    // library's listener; the shim does not use it.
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
    // Null: the shim is no network-library listener.
    OrbalWire::UDPListener::_THandle* GetListener() override { return nullptr; }
    bool SetSendBufferSize(int size) override { return m_listener.SetBufferSize(false, size); }
    int GetSendBufferSize() override { return m_listener.GetBufferSize(false); }
    bool SetRecvBufferSize(int size) override { return m_listener.SetBufferSize(true, size); }
    int GetRecvBufferSize() override { return m_listener.GetBufferSize(true); }
    void StopAndWait() override;
    void Release() override;
    void SetRecvSize(int size) override { m_nRecvSize = size; }
    void GetRecvSize(int* size) override { *size = m_nRecvSize; }
    int Recv(int size) override;
    uint16_t GetPort() override { return m_usPort; }

private:
    OrbalUdpSession() = default;
    ~OrbalUdpSession() = default;
    static void OnReceivedFrom(const char* fromIp, uint16_t fromPort, OrbalCore::_XMemory* block, uint32_t bytes,
                               void* user);
    bool SendBytes(const void* data, uint32_t length, const char* host, uint16_t port);

    _IOrbalUdpSessionEvents* m_pEvents = nullptr;
    UdpListenerShim m_listener;
    std::mutex m_connectLock;  // the connect address
    std::string m_connectIp;   // empty: no connect address
    uint16_t m_connectPort = 0;
    std::atomic<int> m_nCallbacks{0};
    bool m_bAutoRecv = true;
    std::atomic<int> m_nRecvSize{kDefaultRecvSize};
    std::atomic<uint16_t> m_usPort{0};
};
