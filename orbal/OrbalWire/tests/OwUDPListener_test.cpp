// The old UDP listener against a plain datagram socket on loopback.
#include <gtest/gtest.h>

#include "OwFixture.h"

namespace {

struct Received : owtest::Waiter, IOwUDPEventObject {
    std::vector<std::string> datagrams;
    std::vector<uint16_t> fromPorts;
    std::vector<uint32_t> sentBytes;

    void OnSentTo(IOwUDPListener*, IOwPeer*, XMemory&, uint32_t bytes) override {
        Update([&] { sentBytes.push_back(bytes); });
    }
    void OnReceivedFrom(IOwUDPListener*, IOwPeer*, XMemory&, uint32_t) override {}
};

TEST(OwUDPListener, SendsAndReceivesDatagrams) {
    const int plain = plat::SocketOpen(plat::SockType::kDatagram);
    ASSERT_EQ(plat::SocketBind(plain, owtest::Loopback(0)), 0);
    plat::SockAddrIn plainAddress;
    ASSERT_EQ(plat::SocketLocalName(plain, &plainAddress), 0);

    Received seen;
    IOwUDPListener* listener = OwCreateUDPListener(2);
    ASSERT_NE(listener, nullptr);
    EXPECT_FALSE(listener->Start());
    EXPECT_EQ(OwGetLastError(), OwError::kNoCallbacks);
    listener->SetEventObject(&seen);
    listener->SetOnReceivedFrom([](IOwUDPListener* l, IOwPeer* peer, XMemory& block, void* self) {
        auto* me = static_cast<Received*>(self);
        std::string bytes(static_cast<const char*>(block.GetData()), block.GetSize());
        me->Update([&] {
            me->datagrams.push_back(bytes);
            me->fromPorts.push_back(plat::NetToHost16(peer->GetSockAddr()->port));
        });
        l->Recv(XMemoryAlloc(1024));
    }, &seen);
    ASSERT_TRUE(listener->Start());
    EXPECT_FALSE(listener->Start());  // already open
    EXPECT_EQ(OwGetLastError(), OwError::kWrongState);

    IOwPeer* target = OwCreatePeer();
    target->SetRaw(plainAddress.address, plainAddress.port, plat::kAfInet);
    EXPECT_EQ(listener->SendTo(nullptr, "x", 1), -1);
    EXPECT_EQ(OwGetLastError(), OwError::kInvalid);
    ASSERT_EQ(listener->SendTo(target, "ping", 4), 0);
    EXPECT_TRUE(seen.WaitFor([&] { return seen.sentBytes.size() == 1; }));
    EXPECT_EQ(seen.sentBytes[0], 4u);

    char buffer[64];
    plat::SockAddrIn from;
    ASSERT_EQ(plat::SocketRecvFrom(plain, buffer, sizeof(buffer), &from), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    const uint16_t port = listener->GetLocalPort();
    EXPECT_EQ(plat::NetToHost16(from.port), port);

    ASSERT_EQ(listener->Recv(XMemoryAlloc(1024)), 0);
    ASSERT_EQ(plat::SocketSendTo(plain, "pong", 4, owtest::Loopback(port)), 4);
    ASSERT_EQ(plat::SocketSendTo(plain, "again!", 6, owtest::Loopback(port)), 6);
    EXPECT_TRUE(seen.WaitFor([&] { return seen.datagrams.size() == 2; }));
    EXPECT_EQ(seen.datagrams, (std::vector<std::string>{"pong", "again!"}));  // each cut to its size
    EXPECT_EQ(seen.fromPorts[0], plat::NetToHost16(plainAddress.port));

    EXPECT_TRUE(listener->Stop());
    EXPECT_EQ(listener->SendTo(target, "late", 4), -1);
    OwDestroyPeer(target);
    OwDestroyUDPListener(listener);  // the posted receive ends with the socket
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
    OwDestroyUDPListener(nullptr);
    EXPECT_EQ(OwGetLastError(), OwError::kInvalid);
    plat::SocketClose(plain);
}

}  // namespace
