// Why a TCP port of 127.0.0.1 cannot be listened on, in the system's words,
// for the tools whose listeners report only that they failed: the listen is
// tried once more on a plain socket, which keeps the system's reason.
#pragma once

#include <cstdint>
#include <string>

#include "plat/host.h"
#include "plat/socket.h"

namespace tools {

inline std::string ListenReason(uint16_t port) {
    const int s = plat::SocketOpen(plat::SockType::kStream);
    if (s < 0) return plat::SocketErrorText(plat::GetLastError());
    plat::SocketSetOption(s, plat::SockOption::kReuseAddr, 1);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::HostToNet32(0x7F000001);
    address.port = plat::HostToNet16(port);
    std::string reason = "the listener could not start";
    if (plat::SocketBind(s, address) != 0 || plat::SocketListen(s) != 0)
        reason = plat::SocketErrorText(plat::GetLastError());
    plat::SocketClose(s);
    return reason;
}

}  // namespace tools
