// sockext: ICMP reports of datagram sockets, listen backlog.
#include "plat/sockext.h"

#include <gtest/gtest.h>

#include "plat/host.h"

namespace {

plat::SockAddrIn Loopback(uint16_t netPort) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = netPort;
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

// A loopback port where nothing listens (bound a moment ago, closed).
uint16_t ClosedDatagramPort() {
    const int fd = plat::SocketOpen(plat::SockType::kDatagram);
    plat::SocketBind(fd, Loopback(0));
    plat::SockAddrIn bound;
    plat::SocketLocalName(fd, &bound);
    plat::SocketClose(fd);
    return bound.port;
}

TEST(SockExt, UnconnectedDatagramSocketHearsPortUnreachable) {
    const int fd = plat::SocketOpen(plat::SockType::kDatagram);
    ASSERT_EQ(plat::SocketReportUnreachable(fd), 0);
    bool unreachable = false;
    EXPECT_FALSE(plat::SocketTakeReport(fd, &unreachable, nullptr));  // nothing queued yet
    const uint16_t port = ClosedDatagramPort();
    ASSERT_EQ(plat::SocketSendTo(fd, "x", 1, Loopback(port)), 1);
    char byte;
    EXPECT_EQ(plat::SocketRecvFrom(fd, &byte, 1, nullptr), -1);  // blocking: ends with the report
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEconnrefused);
    plat::SockAddrIn target;
    ASSERT_TRUE(plat::SocketTakeReport(fd, &unreachable, &target));
    EXPECT_TRUE(unreachable);
    EXPECT_EQ(target.port, port);
    EXPECT_FALSE(plat::SocketTakeReport(fd, &unreachable, &target));
    plat::SocketClose(fd);
}

TEST(SockExt, ListenBacklogLimitsWaitingConnections) {
    const int listener = plat::SocketOpen(plat::SockType::kStream);
    ASSERT_EQ(plat::SocketBind(listener, Loopback(0)), 0);
    ASSERT_EQ(plat::SocketListenBacklog(listener, 0), 0);
    plat::SockAddrIn bound;
    plat::SocketLocalName(listener, &bound);
    const int first = plat::SocketOpen(plat::SockType::kStream);
    ASSERT_EQ(plat::SocketConnect(first, bound), 0);
    // The queue is full: a further connect gets no answer.
    const int second = plat::SocketOpen(plat::SockType::kStream);
    plat::SocketSetBlocking(second, false);
    plat::SocketConnect(second, bound);
    plat::PollItem item{second, plat::kPollOut};
    EXPECT_EQ(plat::SocketPoll(&item, 1, 200), 0);
    plat::SocketClose(second);
    plat::SocketClose(first);
    plat::SocketClose(listener);
}

}  // namespace
