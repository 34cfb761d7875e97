// A stand-in for the network library's UDP listener: one datagram socket of
// the platform layer with a receive thread that serves posted receives, so
// the Orbal UDP session can run before that listener exists. Only the calls
// the session makes are offered.
//
// Receive callbacks run on the shim's thread, one at a time. Stop may be
// called from anywhere (also from a callback): it closes the endpoint for
// sends at once and lets the receive thread end; WaitForStop (never from a
// callback) waits until it has.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "OrbalCore/MemoryPool.h"
#include "plat/thread.h"

class UdpListenerShim {
public:
    using OnReceivedFrom = void (*)(const char* fromIp, uint16_t fromPort, OrbalCore::_XMemory* block, uint32_t bytes,
                                    void* user);

    UdpListenerShim() = default;
    ~UdpListenerShim();
    UdpListenerShim(const UdpListenerShim&) = delete;
    UdpListenerShim& operator=(const UdpListenerShim&) = delete;

    void SetOnReceivedFrom(OnReceivedFrom callback, void* user);
    void SetDefaultPort(uint16_t port);
    // Opens and binds the socket (0.0.0.0 and the default port) and starts
    // the receive thread. False (the Winsock code as plat last error) when it cannot.
    bool Start(bool portReuse);
    bool Stop();
    void WaitForStop();
    // -1 when stopped or the send failed.
    int Send(const char* host, uint16_t port, const void* data, uint32_t length);
    // Posts one receive of `length` bytes; -1 when stopped or length is 0.
    int Recv(uint32_t length);
    bool SetBufferSize(bool receive, int size);
    int GetBufferSize(bool receive);

private:
    void Run();
    void CloseSocket();

    std::mutex m_mutex;  // everything below but the socket's receive side
    std::condition_variable m_posted;
    std::deque<uint32_t> m_receives;
    int m_socket = -1;
    int m_wake = -1;  // set by Stop: ends the receive thread's wait
    plat::Handle m_thread;
    uint32_t m_threadId = 0;
    bool m_running = false;
    uint16_t m_defaultPort = 0;
    OnReceivedFrom m_callback = nullptr;
    void* m_user = nullptr;
};
