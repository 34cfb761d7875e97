// sockext: socket calls beyond the plain set of socket.h: ICMP reports of
// datagram sockets, a listen with a chosen backlog, and datagrams received or
// sent several at a time.
//
// Failures leave the Winsock error number in plat::GetLastError.
#pragma once

#include "plat/socket.h"

namespace plat {

// Listens with at most `backlog` connections waiting to be accepted (a full
// queue leaves further connects unanswered). 0, or -1.
int SocketListenBacklog(int socket, int backlog);

// Makes an unconnected datagram socket report ICMP answers to its earlier
// datagrams (port unreachable and the like): the next receive then fails at
// once with kWsaEconnreset, or a pending one finishes with kPortUnreachable.
// Without this only a connected datagram socket learns of them. 0, or -1.
int SocketReportUnreachable(int socket);

// Takes one queued ICMP report off a socket made to report them. True when
// one was there: *unreachable tells whether it was a port unreachable, and
// *target (when not null) receives the address the refused datagram was
// sent to. False when none is queued. The queue must be emptied after each
// reported failure, or the socket stays ready for reading with nothing to
// read.
bool SocketTakeReport(int socket, bool* unreachable, SockAddrIn* target);

// One datagram of a batch: its buffer and the peer's address, and what the
// call did with it.
struct DatagramSlot {
    void* buffer = nullptr;   // receive: where the bytes go; send: the bytes
    uint32_t length = 0;      // the buffer's size; send: the datagram's size
    SockAddrIn address{};     // receive: filled with the sender; send: the target
    uint32_t bytes = 0;       // out: bytes stored (receive) or sent
    bool truncated = false;   // out, receive: the datagram was longer than the
                              // buffer, which holds its head; the rest is lost
};

// Most datagrams one batch call moves; larger counts are cut to this.
inline constexpr uint32_t kMaxDatagramBatch = 64;

// Takes up to `count` datagrams that wait on the socket now, in arrival
// order, one per slot, without waiting for more (whatever the socket's
// mode). Returns how many slots were filled (at least 1); fewer than asked
// means none was left to take at that moment. -1 with the Winsock code when
// not even the first could be taken: kWsaEwouldblock when none waits,
// kWsaEconnrefused for an ICMP port unreachable of an earlier datagram.
int SocketRecvBatch(int socket, DatagramSlot* slots, uint32_t count);

// Sends the slots' datagrams in order, each whole, without waiting for room.
// Returns how many went (at least 1); fewer than asked means the next one
// could not go now (no room, or it failed: sent alone it reports why). -1
// with the Winsock code when the first could not go (kWsaEwouldblock: no
// room now).
int SocketSendBatch(int socket, DatagramSlot* slots, uint32_t count);

}  // namespace plat
