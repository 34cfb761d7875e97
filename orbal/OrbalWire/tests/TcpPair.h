// A connected loopback TCP pair made by hand (listen, connect, accept), for
// tests and benchmarks until links come from connectors and acceptors.
#pragma once

#include <cstdlib>
#include <utility>

#include "plat/socket.h"

namespace wiretest {

// {connecting side, accepted side}; both blocking. Aborts when loopback fails.
inline std::pair<int, int> TcpPair() {
    const int listener = plat::SocketOpen(plat::SockType::kStream);
    plat::SockAddrIn loopback;
    loopback.family = plat::kAfInet;
    loopback.address = plat::HostToNet32(0x7F000001);
    plat::SockAddrIn bound;
    if (listener < 0 || plat::SocketBind(listener, loopback) != 0 || plat::SocketListen(listener) != 0 ||
        plat::SocketLocalName(listener, &bound) != 0) {
        std::abort();
    }
    const int a = plat::SocketOpen(plat::SockType::kStream);
    if (a < 0 || plat::SocketConnect(a, bound) != 0) std::abort();
    const int b = plat::SocketAccept(listener, nullptr);
    if (b < 0) std::abort();
    plat::SocketClose(listener);
    return {a, b};
}

}  // namespace wiretest
