// Thin socket call wrappers of the library, over the platform socket
// service. Each takes the held socket by reference and returns the call's
// own result unless said otherwise; failures leave the Winsock code in
// plat::GetLastError.
#pragma once

#include <cstdint>

#include "plat/socket.h"

namespace OrbalWire::Impl::SocketCall {

// Outcomes the connect helpers report.
enum ConnectOutcome : int {
    kConnected = 0,
    kFailed = 1,
    kTimedOut = 2,
    kInterrupted = 3,
    kPending = 4,
};

// Makes an IPv4 socket only when the held one is the invalid socket; true when made.
bool Create(int& socket, plat::SockType type);
// Closes and marks the socket invalid; nothing on the invalid socket.
void Close(int& socket);
// Closes the held socket if any and holds `other`.
void Replace(int& socket, int other);
int Shutdown(int& socket);
int Listen(int& socket);
int Bind(int& socket, const plat::SockAddrIn& address);
int Connect(int& socket, const plat::SockAddrIn& address);
int Accept(int& socket, plat::SockAddrIn* peer);
int GetSockName(int& socket, plat::SockAddrIn* address);
int GetPeerName(int& socket, plat::SockAddrIn* address);
int SetOption(int& socket, plat::SockOption option, int value);
int GetOption(int& socket, plat::SockOption option, int* value);
bool SetBlocking(int& socket, bool blocking);

// Switches to non-blocking mode and connects: an immediate success reports
// kConnected, switches back to blocking mode and returns 0; a connect that
// goes on reports kPending, anything else kFailed; both return -1 and leave
// the socket non-blocking. `outcome` may be null.
int StartConnect(int& socket, const plat::SockAddrIn& address, int* outcome);
// A connect that waits up to timeoutMs for the answer (<= 0: a plain blocking
// connect). Time-out: kTimedOut, -1, socket left non-blocking. An answer
// switches back to blocking mode: kConnected and 0, or kFailed and -1.
int ConnectWithWait(int& socket, const plat::SockAddrIn& address, int timeoutMs, int* outcome);
// As ConnectWithWait, also ended by `interrupter` (a wake descriptor, -1 for
// none) becoming set: kInterrupted. With an interrupter a time-out of 0 or
// less waits without limit. The socket is in blocking mode afterwards.
int ConnectWithInterrupter(int& socket, const plat::SockAddrIn& address, int timeoutMs, int interrupter,
                           int* outcome);

}  // namespace OrbalWire::Impl::SocketCall
