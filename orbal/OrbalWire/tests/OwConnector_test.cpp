// The old connector and acceptor over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "OwAcceptor.h"
#include "OwConnector.h"
#include "OwFixture.h"

namespace {

using owtest::Client;
using owtest::EchoServer;

// A connected client and the plain socket of its peer.
struct PlainPair : ::testing::Test {
    owtest::PlainListener listener;
    Client client;
    int peer = -1;
    void SetUp() override {
        ASSERT_TRUE(client.connector->Connect("127.0.0.1", listener.port));
        peer = listener.Accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override { plat::SocketClose(peer); }
};

TEST(OwConnector, EchoesThroughAnAcceptor) {
    EchoServer server;
    server.Listen();
    Client client;
    ASSERT_TRUE(client.connector->Connect("127.0.0.1", server.port));
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
    EXPECT_EQ(client.connected, 1);  // fired in this thread
    EXPECT_TRUE(client.connector->IsConnected());
    EXPECT_EQ(plat::NetToHost16(client.connector->GetRemoteAddress()->GetSockAddr()->port), server.port);
    ASSERT_EQ(client.connector->Recv(XMemoryAlloc(1024)), 0);

    ASSERT_EQ(client.connector->Send("hello ", 6), 0);
    ASSERT_EQ(client.connector->Send("world", 5), 0);
    EXPECT_TRUE(client.WaitFor([&] { return client.data.size() >= 11; }));
    EXPECT_EQ(client.data, "hello world");

    // A second connect while connected is refused.
    EXPECT_FALSE(client.connector->Connect("127.0.0.1", server.port));
    EXPECT_EQ(OwGetLastError(), OwError::kWrongState);

    ASSERT_TRUE(client.connector->Disconnect());
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
    EXPECT_TRUE(server.WaitFor([&] { return server.closed == 1; }));
    EXPECT_FALSE(client.connector->IsConnected());
    EXPECT_EQ(client.connector->Send("x", 1), -1);
    EXPECT_EQ(OwGetLastError(), OwError::kWrongState);

    // Connected again any number of times, here queued.
    ASSERT_TRUE(client.connector->ConnectAsync("127.0.0.1", server.port));
    EXPECT_TRUE(client.WaitFor([&] { return client.connected == 2; }));
    EXPECT_TRUE(server.WaitFor([&] { return server.accepted == 2; }));
}

using OwConnectorPair = PlainPair;

TEST_F(OwConnectorPair, QuickSendsGoOutTogetherBehindTheOneInFlight) {
    OwTCPLink* link = static_cast<OwConnector*>(client.connector)->CurrentLink();
    ASSERT_NE(link, nullptr);
    {
        // Holding the send stream keeps the first send's completion from
        // handing the stream on, so the next two surely queue behind it.
        XLock hold(link->SendStreamLock());
        ASSERT_EQ(client.connector->Send("aaa", 3), 0);
        ASSERT_EQ(client.connector->Send("bbbb", 4), 0);
        ASSERT_EQ(client.connector->Send("ccccc", 5), 0);
    }
    EXPECT_EQ(owtest::ReadExactly(peer, 12), "aaabbbbccccc");
    EXPECT_TRUE(client.WaitFor([&] { return client.sentBytes.size() >= 2; }));
    // One socket send for the first block, one for the other two together.
    EXPECT_EQ(client.sentBytes, (std::vector<uint32_t>{3, 9}));
    ASSERT_EQ(client.connector->Recv(XMemoryAlloc(1024)), 0);
    plat::SocketClose(peer);
    peer = -1;
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));  // the peer closed first
}

TEST_F(OwConnectorPair, ReceivesReachTheStreamInPostingOrder) {
    OwTestHooks::HoldNextRecv();
    ASSERT_EQ(client.connector->Recv(XMemoryAlloc(1024)), 0);
    ASSERT_EQ(client.connector->Recv(XMemoryAlloc(1024)), 0);
    ASSERT_EQ(plat::SocketSend(peer, "first", 5), 5);
    for (int i = 0; i < 20000 && !OwTestHooks::HeldRecvWaiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(OwTestHooks::HeldRecvWaiting());
    ASSERT_EQ(plat::SocketSend(peer, "second", 6), 6);
    EXPECT_TRUE(client.WaitFor([&] { return client.received == 2; }));
    EXPECT_EQ(client.data, "firstsecond");
}

TEST(OwConnector, QueuedConnectToADeadPortReportsAndDropsTheSocket) {
    Client client;
    const owtest::DeadPort held;
    const uint16_t dead = held.port();
    ASSERT_TRUE(client.connector->ConnectAsync("127.0.0.1", dead));
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
    EXPECT_TRUE(client.WaitFor([&] { return !client.errors.empty(); }));
    EXPECT_EQ(client.errors, (std::vector<uint32_t>{OwError::kQueuedConnect}));
    EXPECT_EQ(static_cast<OwConnector*>(client.connector)->HeldSocket(), -1);
    EXPECT_FALSE(client.connector->IsConnected());

    // The holder is free again: a blocking connect fails on its own terms.
    EXPECT_FALSE(client.connector->Connect("127.0.0.1", dead));
    EXPECT_EQ(OwGetLastError(), OwError::kConnectFailed);
    EXPECT_EQ(static_cast<OwConnector*>(client.connector)->HeldSocket(), -1);
}

TEST(OwConnector, DestroyWaitsForAQueuedConnect) {
    EchoServer server;
    server.Listen();
    auto client = std::make_unique<Client>();
    ASSERT_TRUE(client->connector->ConnectAsync("127.0.0.1", server.port));
    client.reset();  // the connect reports, its link closes, then the pool goes
    EXPECT_TRUE(server.WaitFor([&] { return server.accepted == 1; }));
}

TEST(OwConnector, NeedsItsCallbacks) {
    IOwConnector* connector = OwCreateConnector(1);
    ASSERT_NE(connector, nullptr);
    EXPECT_FALSE(connector->ConnectAsync("127.0.0.1", 1));
    EXPECT_EQ(OwGetLastError(), OwError::kNoCallbacks);
    EXPECT_EQ(connector->Recv(XMemoryAlloc(16)), -1);
    EXPECT_EQ(OwGetLastError(), OwError::kWrongState);
    EXPECT_FALSE(connector->Disconnect());
    EXPECT_EQ(OwGetLastError(), OwError::kWrongState);
    OwDestroyConnector(connector);
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
}

TEST(OwAcceptor, RestartsOnAPortLeftInTimeWait) {
    EchoServer server;
    server.Listen();
    const int client = plat::SocketOpen(plat::SockType::kStream);
    ASSERT_EQ(plat::SocketConnect(client, owtest::Loopback(server.port)), 0);
    ASSERT_TRUE(server.WaitFor([&] { return server.accepted == 1; }));
    // The server closes first, so its end of the connection stays in TIME_WAIT.
    {
        OwLinkList list = server.acceptor->LockActiveLinks();
        ASSERT_EQ(list.count, 1u);
        EXPECT_TRUE(list.links[0]->Close());
        EXPECT_FALSE(list.links[0]->Close());
        server.acceptor->UnlockActiveLinks();
    }
    char byte;
    EXPECT_EQ(plat::SocketRecv(client, &byte, 1), 0);
    plat::SocketClose(client);
    ASSERT_TRUE(server.WaitFor([&] { return server.closed == 1; }));

    ASSERT_TRUE(server.acceptor->Stop());
    EXPECT_TRUE(server.acceptor->Start());
    EXPECT_EQ(static_cast<OwAcceptor*>(server.acceptor)->Binding(0)->LocalPort(), server.port);
}

TEST(OwAcceptor, Bindings) {
    EchoServer server;
    EXPECT_TRUE(server.acceptor->AddBinding("127.0.0.1", 7));
    EXPECT_FALSE(server.acceptor->AddBinding("127.0.0.1", 7));
    EXPECT_EQ(OwGetLastError(), OwError::kBindFailed);
    EXPECT_FALSE(server.acceptor->RemoveBinding("127.0.0.1", 8));
    EXPECT_EQ(OwGetLastError(), OwError::kNotFound);
    EXPECT_TRUE(server.acceptor->RemoveBinding("127.0.0.1", 7));
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
}

TEST(OwAcceptor, DestroyClosesTheActiveLinks) {
    auto server = std::make_unique<EchoServer>();
    server->Listen();
    Client client;
    ASSERT_TRUE(client.connector->Connect("127.0.0.1", server->port));
    ASSERT_EQ(client.connector->Recv(XMemoryAlloc(1024)), 0);
    ASSERT_TRUE(server->WaitFor([&] { return server->accepted == 1; }));
    server.reset();  // returns once the link's last event has run
    EXPECT_TRUE(client.WaitFor([&] { return client.closed == 1; }));
}

TEST(OwCreate, NullObjectsAreRefused) {
    OwSetLastError(0);
    OwDestroyConnector(nullptr);
    EXPECT_EQ(OwGetLastError(), OwError::kInvalid);
    OwSetLastError(0);
    OwDestroyAcceptor(nullptr);
    EXPECT_EQ(OwGetLastError(), OwError::kInvalid);
    OwSetLastError(0);
    OwDestroyPeer(nullptr);
    EXPECT_EQ(OwGetLastError(), OwError::kInvalid);
    EXPECT_EQ(OwCreateConnector(0), nullptr);  // no pool of 0 threads
    EXPECT_EQ(OwGetLastError(), OwError::kCreateFailed);
}

}  // namespace
