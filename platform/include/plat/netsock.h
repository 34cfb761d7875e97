// netsock: plain IPv4 sockets in blocking style for code that runs its own
// receive thread: UDP datagram sockets and TCP stream sockets.
//
// Failures return false or -1 and set plat::SetLastError with a Winsock
// number (10048 address in use, 10013 access denied, 10004 interrupted by
// Interrupt, 10060 timed out, 10040 datagram too long, 10061 refused, 10022
// anything else). Hosts are dotted IPv4 texts or names (resolved in the
// calling thread, first IPv4 address).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

inline constexpr size_t kIpTextSize = 32;  // dotted IPv4 text with its NUL, rounded up

// The dotted IPv4 text of a host (text or name), kIpTextSize bytes at most.
bool ResolveIpv4(const char* host, char* dotted);

// One UDP socket. Send and receive may run on different threads; Close only
// when no other thread is inside a call (Interrupt first, then wait for it).
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Opens the socket and binds it to 0.0.0.0:port (port 0: the system picks).
    // `reuse` sets SO_REUSEADDR first. False when already open or on failure
    // (the socket is then closed again).
    bool Open(uint16_t port, bool reuse);
    bool IsOpen() const { return fd_ >= 0; }
    uint16_t LocalPort() const;

    // One datagram of `length` bytes. The byte count, or -1.
    int SendTo(const void* data, size_t length, const char* host, uint16_t port);
    // Waits up to timeoutMs (0xFFFFFFFF: no limit) for one datagram. The byte
    // count (a longer datagram is cut to `length`), or -1: 10060 when nothing
    // came, 10004 after Interrupt. `fromIp` gets kIpTextSize bytes at most.
    int RecvFrom(void* buffer, size_t length, char* fromIp, uint16_t* fromPort, uint32_t timeoutMs);

    // Makes every RecvFrom, now and later, return at once with 10004.
    void Interrupt();
    void Close();

    // SO_SNDBUF / SO_RCVBUF. Get returns -1 on failure.
    bool SetBufferSize(bool receive, int size);
    int GetBufferSize(bool receive) const;

private:
    int fd_ = -1;
    int wakeFd_ = -1;
};

// One TCP socket: a listener on 127.0.0.1, or a connected stream.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Listens on 127.0.0.1:port (0: the system picks).
    bool ListenLoopback(uint16_t port);
    uint16_t LocalPort() const;
    // Waits for one connection and makes `out` that stream.
    bool Accept(TcpSocket& out);
    bool Connect(const char* host, uint16_t port);
    // Sends every byte (the count, or -1).
    int SendAll(const void* data, size_t length);
    // Up to `length` bytes; 0 when the peer closed, -1 on failure.
    int Recv(void* buffer, size_t length);
    void Close();

private:
    int fd_ = -1;
};

}  // namespace plat
