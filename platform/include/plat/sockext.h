// sockext: socket calls beyond the plain set of socket.h: ICMP reports of
// datagram sockets, and a listen with a chosen backlog.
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

}  // namespace plat
