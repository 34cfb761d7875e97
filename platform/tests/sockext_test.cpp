// sockext: ICMP reports of datagram sockets, listen backlog, datagram batches.
#include "plat/sockext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A datagram socket bound to a free loopback port; its address in *bound.
int BoundDatagram(plat::SockAddrIn* bound) {
    const int fd = plat::SocketOpen(plat::SockType::kDatagram);
    EXPECT_EQ(plat::SocketBind(fd, Loopback(0)), 0);
    EXPECT_EQ(plat::SocketLocalName(fd, bound), 0);
    bound->address = plat::HostToNet32(0x7F000001);
    return fd;
}

// Datagrams from two senders wait; one batch takes them in arrival order,
// each with its size, its sender, and whether the slot cut it, and comes back
// short when fewer waited than slots were offered.
TEST(SockExt, RecvBatchTakesWaitingDatagramsInOrder) {
    plat::SockAddrIn ra, sa, sb;
    const int receiver = BoundDatagram(&ra);
    const int a = BoundDatagram(&sa);
    const int b = BoundDatagram(&sb);
    struct Case {
        int from;
        uint16_t fromPort;
        std::string text;
        uint32_t slot;  // the slot's buffer size
        uint32_t bytes;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {a, sa.port, "one", 16, 3, false},
        {b, sb.port, "a longer datagram", 8, 8, true},
        {a, sa.port, "", 16, 0, false},
        {b, sb.port, "last", 4, 4, false},
    };
    for (const Case& c : cases)
        ASSERT_EQ(plat::SocketSendTo(c.from, c.text.data(), static_cast<uint32_t>(c.text.size()), ra),
                  static_cast<int>(c.text.size()));
    char buffers[6][16];
    plat::DatagramSlot slots[6];
    for (size_t i = 0; i < 6; ++i) {
        slots[i].buffer = buffers[i];
        slots[i].length = i < cases.size() ? cases[i].slot : 16;
    }
    ASSERT_EQ(plat::SocketRecvBatch(receiver, slots, 6), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(slots[i].bytes, cases[i].bytes) << i;
        EXPECT_EQ(slots[i].truncated, cases[i].truncated) << i;
        EXPECT_EQ(std::string(buffers[i], slots[i].bytes), cases[i].text.substr(0, cases[i].bytes)) << i;
        EXPECT_EQ(slots[i].address.family, plat::kAfInet) << i;
        EXPECT_EQ(slots[i].address.port, cases[i].fromPort) << i;
        EXPECT_EQ(slots[i].address.address, plat::HostToNet32(0x7F000001)) << i;
    }
    EXPECT_EQ(plat::SocketRecvBatch(receiver, slots, 6), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEwouldblock);
    for (int fd : {receiver, a, b}) plat::SocketClose(fd);
}

TEST(SockExt, RecvBatchTakesAtMostTheBatchLimit) {
    plat::SockAddrIn ra, sa;
    const int receiver = BoundDatagram(&ra);
    const int a = BoundDatagram(&sa);
    const uint32_t count = plat::kMaxDatagramBatch + 3;
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(plat::SocketSendTo(a, &i, sizeof(i), ra), 4);
    std::vector<uint32_t> values(count + 1);
    std::vector<plat::DatagramSlot> slots(count + 1);
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].buffer = &values[i];
        slots[i].length = sizeof(uint32_t);
    }
    ASSERT_EQ(plat::SocketRecvBatch(receiver, slots.data(), static_cast<uint32_t>(slots.size())),
              static_cast<int>(plat::kMaxDatagramBatch));
    ASSERT_EQ(plat::SocketRecvBatch(receiver, slots.data() + plat::kMaxDatagramBatch, 4), 3);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(values[i], i);
    plat::SocketClose(receiver);
    plat::SocketClose(a);
}

// One batch of sends to two targets: each datagram goes whole, in order.
TEST(SockExt, SendBatchSendsEachDatagramWholeInOrder) {
    plat::SockAddrIn ra, rb, s;
    const int receiverA = BoundDatagram(&ra);
    const int receiverB = BoundDatagram(&rb);
    const int sender = BoundDatagram(&s);
    std::string texts[] = {"to a", "to b, longer", "to a again"};
    plat::DatagramSlot slots[3];
    const plat::SockAddrIn targets[] = {ra, rb, ra};
    for (int i = 0; i < 3; ++i) {
        slots[i].buffer = texts[i].data();
        slots[i].length = static_cast<uint32_t>(texts[i].size());
        slots[i].address = targets[i];
    }
    ASSERT_EQ(plat::SocketSendBatch(sender, slots, 3), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slots[i].bytes, texts[i].size()) << i;
    char buffer[32];
    plat::SockAddrIn from;
    for (int i : {0, 2}) {
        const int n = plat::SocketRecvFrom(receiverA, buffer, sizeof(buffer), &from);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, n), texts[i]);
        EXPECT_EQ(from.port, s.port);
    }
    const int n = plat::SocketRecvFrom(receiverB, buffer, sizeof(buffer), &from);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, n), texts[1]);
    for (int fd : {receiverA, receiverB, sender}) plat::SocketClose(fd);
}

// The Winsock codes the batch calls leave.
TEST(SockExt, BatchCallsReportTheirFailures) {
    plat::SockAddrIn bound;
    const int fd = BoundDatagram(&bound);
    char byte = 0;
    plat::DatagramSlot slot;
    slot.buffer = &byte;
    slot.length = 1;
    const int notSocket = plat::WakeOpen();
    plat::DatagramSlot otherFamily = slot;
    otherFamily.address.family = 10;  // IPv6 on this system
    struct Call {
        const char* what;
        int (*call)(int, plat::DatagramSlot*, uint32_t);
        int socket;
        plat::DatagramSlot* slots;
        uint32_t count;
        uint32_t error;
    };
    const Call calls[] = {
        {"receive, no slots", &plat::SocketRecvBatch, fd, nullptr, 1, plat::ioerr::kWsaEfault},
        {"receive, zero slots", &plat::SocketRecvBatch, fd, &slot, 0, plat::ioerr::kWsaEfault},
        {"send, no slots", &plat::SocketSendBatch, fd, nullptr, 1, plat::ioerr::kWsaEfault},
        {"receive, nothing waits", &plat::SocketRecvBatch, fd, &slot, 1, plat::ioerr::kWsaEwouldblock},
        {"receive, not a socket", &plat::SocketRecvBatch, notSocket, &slot, 1, plat::ioerr::kWsaEnotsock},
        {"send, not a socket", &plat::SocketSendBatch, notSocket, &slot, 1, plat::ioerr::kWsaEnotsock},
        {"send, target of another family", &plat::SocketSendBatch, fd, &otherFamily, 1, plat::ioerr::kWsaEafnosupport},
    };
    for (const Call& c : calls) {
        plat::SetLastError(0);
        EXPECT_EQ(c.call(c.socket, c.slots, c.count), -1) << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }
    plat::WakeClose(notSocket);

    // A port where nothing listens answers the first datagram of a connected
    // socket with an ICMP report: the next receive batch fails with it.
    const uint16_t closed = ClosedDatagramPort();
    ASSERT_EQ(plat::SocketConnect(fd, Loopback(closed)), 0);
    slot.address = Loopback(closed);
    ASSERT_EQ(plat::SocketSendBatch(fd, &slot, 1), 1);
    int r = 0;
    for (int i = 0; i < 100; ++i) {
        r = plat::SocketRecvBatch(fd, &slot, 1);
        if (r != -1 || plat::GetLastError() != plat::ioerr::kWsaEwouldblock) break;
        plat::PollItem item{fd, plat::kPollIn};
        plat::SocketPoll(&item, 1, 10);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEconnrefused);
    plat::SocketClose(fd);
}

}  // namespace
