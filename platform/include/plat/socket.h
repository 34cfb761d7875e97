// socket: plain BSD socket calls for IPv4, with failures reported as the
// Winsock error numbers (plat::ioerr::kWsa..., 100xx) in the last error.
//
// Descriptors are ints; -1 is the invalid socket. Sockets are made
// close-on-exec; sends never raise SIGPIPE (a dead peer is kWsaEconnreset).
// Overlapped operations on these sockets are the ioport service's (ioport.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/ioport.h"

namespace plat {

inline constexpr int kInvalidSocket = -1;

// The 16-byte IPv4 socket address exactly as the socket calls take it:
// family (2), port and address in network byte order, 8 zero bytes.
struct SockAddrIn {
    uint16_t family = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrIn) == 16);
inline constexpr uint16_t kAfUnspec = 0;
inline constexpr uint16_t kAfInet = 2;

enum class SockType { kStream, kDatagram };

// A new IPv4 socket (blocking). -1 with the Winsock code on failure.
int SocketOpen(SockType type);
// Finishes the socket's pending overlapped operations (kOperationAborted,
// ioport) and closes it. 0, or -1 with the Winsock code.
int SocketClose(int socket);
// Shuts both directions down. 0, or -1.
int SocketShutdown(int socket);

int SocketBind(int socket, const SockAddrIn& address);
// Listens with the system's largest backlog.
int SocketListen(int socket);
// Blocking connect (the socket's mode decides: a non-blocking socket answers
// kWsaEwouldblock while the connect goes on).
int SocketConnect(int socket, const SockAddrIn& address);
// The accepted descriptor (blocking, close-on-exec), or -1. `peer` may be null.
int SocketAccept(int socket, SockAddrIn* peer);
int SocketLocalName(int socket, SockAddrIn* address);
int SocketPeerName(int socket, SockAddrIn* address);

enum class SockOption {
    kReuseAddr,   // SO_REUSEADDR
    kBroadcast,   // SO_BROADCAST
    kSendBuffer,  // SO_SNDBUF
    kRecvBuffer,  // SO_RCVBUF
    kError,       // SO_ERROR (read only; the value is a Winsock code, 0 for none)
    kNoDelay,     // TCP_NODELAY
};
int SocketSetOption(int socket, SockOption option, int value);
int SocketGetOption(int socket, SockOption option, int* value);
int SocketSetBlocking(int socket, bool blocking);

// Plain transfers: the byte count (0 from a receive: the peer closed), or -1
// with the Winsock code. With `wait` false the call never blocks and answers
// kWsaEwouldblock instead.
int SocketSend(int socket, const void* bytes, uint32_t length, bool wait = true);
int SocketRecv(int socket, void* buffer, uint32_t length, bool wait = true);
int SocketSendTo(int socket, const void* bytes, uint32_t length, const SockAddrIn& to, bool wait = true);
// `from` may be null.
int SocketRecvFrom(int socket, void* buffer, uint32_t length, SockAddrIn* from, bool wait = true);

// Readiness of several descriptors at once (sockets and wake descriptors).
inline constexpr uint16_t kPollIn = 1;
inline constexpr uint16_t kPollOut = 2;
inline constexpr uint16_t kPollError = 4;  // error, hang-up or not a descriptor: only in `ready`
struct PollItem {
    int descriptor = -1;  // -1: ignored
    uint16_t want = 0;
    uint16_t ready = 0;   // filled by SocketPoll
};
// Waits up to timeoutMs (-1: no limit) until one item is ready. The number of
// ready items, 0 on time-out, -1 with the Winsock code on failure.
int SocketPoll(PollItem* items, size_t count, int timeoutMs);

// A wake descriptor: a counter that is readable (kPollIn) while set. Set adds
// to it, Drain clears it. A manual-reset event that a poll can watch.
int WakeOpen();  // -1 with the Winsock code when none can be made
bool WakeSet(int wake);
void WakeDrain(int wake);
bool WakeIsSet(int wake);
void WakeClose(int wake);

// Names. ResolveIPv4 looks `name` up (blocking, getaddrinfo, IPv4 answers
// only) and gives the first address in network byte order; false when the
// look-up fails. ParseIPv4 reads a dotted form as inet_addr does
// (0xFFFFFFFF for a form it cannot read). FormatIPv4 writes the dotted text
// with its zero; false when `size` is too small.
bool ResolveIPv4(const char* name, uint32_t* address);
uint32_t ParseIPv4(const char* text);
bool FormatIPv4(uint32_t address, char* buffer, size_t size);

// The system's words for a Winsock number these calls leave ("Address
// already in use" for kWsaEaddrinuse), for messages; "error N" for another.
std::string SocketErrorText(uint32_t code);

inline uint16_t HostToNet16(uint16_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap16(v);
    return v;
}
inline uint16_t NetToHost16(uint16_t v) { return HostToNet16(v); }
inline uint32_t HostToNet32(uint32_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap32(v);
    return v;
}
inline uint32_t NetToHost32(uint32_t v) { return HostToNet32(v); }

}  // namespace plat
