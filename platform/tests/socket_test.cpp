#include "plat/socket.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plat/host.h"

namespace {

plat::SockAddrIn Loopback(uint16_t port = 0) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

// A listening socket on an ephemeral loopback port, and its address.
int Listen(plat::SockAddrIn* bound) {
    const int s = plat::SocketOpen(plat::SockType::kStream);
    EXPECT_EQ(plat::SocketBind(s, Loopback()), 0);
    EXPECT_EQ(plat::SocketListen(s), 0);
    EXPECT_EQ(plat::SocketLocalName(s, bound), 0);
    return s;
}

TEST(Socket, FailuresCarryWinsockNumbers) {
    plat::SockAddrIn bound;
    const int listener = Listen(&bound);
    plat::SocketClose(listener);  // nothing listens there now
    const int s = plat::SocketOpen(plat::SockType::kStream);
    EXPECT_EQ(plat::SocketConnect(s, bound), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEconnrefused);
    plat::SocketClose(s);

    EXPECT_EQ(plat::SocketRecv(-1, nullptr, 0), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEbadf);
}

// Messages name a failure in the system's words: a port another socket
// holds, and the numbers callers compare most.
TEST(Socket, FailuresHaveTheSystemsWords) {
    plat::SockAddrIn bound;
    const int listener = Listen(&bound);
    const int s = plat::SocketOpen(plat::SockType::kStream);
    EXPECT_EQ(plat::SocketBind(s, bound), -1);
    EXPECT_EQ(plat::SocketErrorText(plat::GetLastError()), "Address already in use");
    plat::SocketClose(s);
    plat::SocketClose(listener);
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {plat::ioerr::kWsaEconnrefused, "Connection refused"},
        {plat::ioerr::kWsaEacces, "Permission denied"},
        {plat::ioerr::kWsaEaddrnotavail, "Cannot assign requested address"},
        {plat::ioerr::kWsaEmfile, "Too many open files"},
        {plat::ioerr::kWsaEtimedout, "Connection timed out"},
        {plat::ioerr::kWsaEhostunreach, "No route to host"},
        {plat::ioerr::kConnectionRefused, "error 1225"},  // a Windows number, not a Winsock one
        {0, "error 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::SocketErrorText(c.code), c.text) << c.code;
}

TEST(Socket, TransfersWouldBlockAndReset) {
    plat::SockAddrIn bound;
    const int listener = Listen(&bound);
    const int a = plat::SocketOpen(plat::SockType::kStream);
    ASSERT_EQ(plat::SocketConnect(a, bound), 0);
    plat::SockAddrIn peer;
    const int b = plat::SocketAccept(listener, &peer);
    ASSERT_NE(b, -1);
    EXPECT_EQ(peer.family, plat::kAfInet);

    char buffer[8];
    EXPECT_EQ(plat::SocketRecv(b, buffer, sizeof(buffer), false), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEwouldblock);
    ASSERT_EQ(plat::SocketSend(a, "abc", 3), 3);
    EXPECT_EQ(plat::SocketRecv(b, buffer, sizeof(buffer)), 3);

    int value = 0;
    EXPECT_EQ(plat::SocketSetOption(a, plat::SockOption::kNoDelay, 1), 0);
    EXPECT_EQ(plat::SocketGetOption(a, plat::SockOption::kNoDelay, &value), 0);
    EXPECT_NE(value, 0);

    // Unread data at close makes the close a reset for the peer.
    ASSERT_EQ(plat::SocketSend(a, "x", 1), 1);
    plat::SocketClose(b);
    plat::PollItem item{a, plat::kPollIn};
    ASSERT_EQ(plat::SocketPoll(&item, 1, 5000), 1);
    EXPECT_EQ(plat::SocketRecv(a, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ioerr::kWsaEconnreset);
    plat::SocketClose(a);
    plat::SocketClose(listener);
}

TEST(Socket, WakeDescriptorIsAManualResetSignal) {
    const int w = plat::WakeOpen();
    ASSERT_GE(w, 0);
    EXPECT_FALSE(plat::WakeIsSet(w));
    plat::WakeSet(w);
    plat::WakeSet(w);
    EXPECT_TRUE(plat::WakeIsSet(w));
    EXPECT_TRUE(plat::WakeIsSet(w));
    plat::WakeDrain(w);
    EXPECT_FALSE(plat::WakeIsSet(w));
    plat::WakeClose(w);
}

TEST(Socket, AddressText) {
    // Every digit count of every byte position, and the buffer's exact fit.
    const struct {
        uint32_t hostOrder;
        const char* text;
    } cases[] = {
        {0x7F000001, "127.0.0.1"},       {0x00000000, "0.0.0.0"},
        {0xFFFFFFFF, "255.255.255.255"}, {0x0A09630C, "10.9.99.12"},
        {0x64C80164, "100.200.1.100"},   {0xC0A8010A, "192.168.1.10"},
    };
    for (const auto& c : cases) {
        char text[32];
        std::memset(text, 'x', sizeof(text));
        ASSERT_TRUE(plat::FormatIPv4(plat::HostToNet32(c.hostOrder), text, sizeof(text))) << c.text;
        EXPECT_STREQ(text, c.text);
        const size_t fit = std::strlen(c.text) + 1;
        EXPECT_TRUE(plat::FormatIPv4(plat::HostToNet32(c.hostOrder), text, fit)) << c.text;
        EXPECT_FALSE(plat::FormatIPv4(plat::HostToNet32(c.hostOrder), text, fit - 1)) << c.text;
    }
    char text[16];
    EXPECT_FALSE(plat::FormatIPv4(0xFFFFFFFF, text, 15));
    EXPECT_FALSE(plat::FormatIPv4(0x7F000001, nullptr, 16));
    EXPECT_FALSE(plat::FormatIPv4(0x7F000001, text, 0));
    EXPECT_EQ(plat::ParseIPv4("10.0.0.1"), plat::HostToNet32(0x0A000001));
    EXPECT_EQ(plat::ParseIPv4("not an address"), 0xFFFFFFFFu);
    uint32_t address = 0;
    EXPECT_TRUE(plat::ResolveIPv4("localhost", &address));
    EXPECT_EQ(address, plat::HostToNet32(0x7F000001));
}

}  // namespace
