#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "plat/host.h"
#include "plat/netsock.h"

TEST(NetsockTest, UdpRoundTripWithSender) {
    plat::UdpSocket a, b;
    ASSERT_TRUE(a.Open(0, false));
    ASSERT_TRUE(b.Open(0, false));
    ASSERT_NE(a.LocalPort(), 0);
    ASSERT_EQ(a.SendTo("ping", 4, "127.0.0.1", b.LocalPort()), 4);
    char buffer[16];
    char ip[plat::kIpTextSize];
    uint16_t port = 0;
    ASSERT_EQ(b.RecvFrom(buffer, sizeof(buffer), ip, &port, 5000), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, a.LocalPort());
}

TEST(NetsockTest, UdpErrorsCarryWinsockCodes) {
    plat::UdpSocket a, b;
    ASSERT_TRUE(a.Open(0, false));
    EXPECT_FALSE(b.Open(a.LocalPort(), false));
    EXPECT_EQ(plat::GetLastError(), 10048u);
    char buffer[4];
    EXPECT_EQ(a.RecvFrom(buffer, sizeof(buffer), nullptr, nullptr, 0), -1);
    EXPECT_EQ(plat::GetLastError(), 10060u);
    a.Interrupt();
    EXPECT_EQ(a.RecvFrom(buffer, sizeof(buffer), nullptr, nullptr, 0xFFFFFFFF), -1);
    EXPECT_EQ(plat::GetLastError(), 10004u);
    char dotted[plat::kIpTextSize];
    ASSERT_TRUE(plat::ResolveIpv4("localhost", dotted));
    EXPECT_STREQ(dotted, "127.0.0.1");
}

TEST(NetsockTest, TcpLoopbackStream) {
    plat::TcpSocket listener, server, client;
    ASSERT_TRUE(listener.ListenLoopback(0));
    std::thread accepter([&] { EXPECT_TRUE(listener.Accept(server)); });
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
    accepter.join();
    std::string data(100000, 'x');
    std::thread sender([&] { EXPECT_EQ(client.SendAll(data.data(), data.size()), 100000); client.Close(); });
    size_t total = 0;
    char buffer[4096];
    for (int n; (n = server.Recv(buffer, sizeof(buffer))) > 0;) total += static_cast<size_t>(n);
    sender.join();
    EXPECT_EQ(total, data.size());
}
