// Shared by the upper-half tests: a loopback UDP socket that collects
// datagrams (the Sheaf collector's stand-in).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plat/socket.h"

namespace zariktest {

class UdpSink {
public:
    UdpSink() {
        m_socket = plat::SocketOpen(plat::SockType::kDatagram);
        plat::SockAddrIn address;
        address.family = plat::kAfInet;
        address.address = plat::HostToNet32(0x7F000001);
        EXPECT_EQ(plat::SocketBind(m_socket, address), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(m_socket, &bound);
        port = plat::NetToHost16(bound.port);
    }
    ~UdpSink() { plat::SocketClose(m_socket); }
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    // The next datagram, or nothing within the wait.
    std::optional<std::string> Receive(int waitMs = 10000) {
        plat::PollItem item;
        item.descriptor = m_socket;
        item.want = plat::kPollIn;
        if (plat::SocketPoll(&item, 1, waitMs) <= 0) return std::nullopt;
        std::string buffer(70000, '\0');
        const int got = plat::SocketRecvFrom(m_socket, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(got));
        return buffer;
    }

    uint16_t port = 0;

private:
    int m_socket = -1;
};

}  // namespace zariktest
