// The endpoint's TCP listener: busy ports skipped, receivers by command word,
// first packets dispatched or refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_Error.h"
#include "zarik/TcpListener.h"

namespace {

using tcptest::Monitor;
using tcptest::Peer;
using tcptest::Pool;

std::string Packet(uint16_t command, const char* text6, uint32_t trid) {
    QuorWriter writer;
    writer.Build(command, text6, nullptr, trid, 0, false);
    return std::string(writer.GetData(), writer.GetLength());
}

class Receiver : public _IZarikAcceptedSessionReceiver {
public:
    ~Receiver() override { Drop(); }
    void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) override {
        session->AddRef();
        monitor.Update([&] {
            sessions.push_back(session);
            commands.push_back(packet->GetCMMD());
            senders.push_back(packet->GetField6Text() != nullptr ? packet->GetField6Text() : "");
        });
    }
    void Drop() {
        std::vector<IVuqQuorSession*> held;
        monitor.Update([&] { held.swap(sessions); });
        for (IVuqQuorSession* session : held) {
            session->Close();
            session->Release();
        }
    }
    Monitor monitor;
    std::vector<IVuqQuorSession*> sessions;
    std::vector<uint16_t> commands;
    std::vector<std::string> senders;
};

plat::SockAddrIn AnyAddress(uint16_t port) {
    plat::SockAddrIn any;
    any.family = plat::kAfInet;
    any.port = plat::HostToNet16(port);
    return any;
}

// A run of consecutive ports on all addresses, each held by a bound socket
// of this test until released, so that no other program can take one
// between the probe and its use.
struct PortRun {
    uint16_t base = 0;
    std::vector<int> fds;

    ~PortRun() {
        for (int fd : fds) {
            if (fd != -1) plat::SocketClose(fd);
        }
    }
    // Frees the port base + i for the code under test.
    void Release(int i) {
        plat::SocketClose(fds[i]);
        fds[i] = -1;
    }
};

// `count` consecutive ports, all bound; nullptr when none could be had.
std::unique_ptr<PortRun> HoldRun(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto run = std::make_unique<PortRun>();
        const int first = plat::SocketOpen(plat::SockType::kStream);
        run->fds.push_back(first);
        plat::SockAddrIn bound;
        if (plat::SocketBind(first, AnyAddress(0)) != 0 || plat::SocketLocalName(first, &bound) != 0) continue;
        run->base = plat::NetToHost16(bound.port);
        if (run->base + count > 65535) continue;
        bool held = true;
        for (int i = 1; i < count && held; ++i) {
            const int fd = plat::SocketOpen(plat::SockType::kStream);
            run->fds.push_back(fd);
            held = plat::SocketBind(fd, AnyAddress(static_cast<uint16_t>(run->base + i))) == 0;
        }
        if (held) return run;
    }
    return nullptr;
}

class ZarikListenerTest : public ::testing::Test {
protected:
    Pool pool;
    Receiver receiver;
    std::unique_ptr<TcpListener> listener = std::make_unique<TcpListener>();

    void TearDown() override {
        receiver.Drop();
        listener.reset();
    }
};

TEST_F(ZarikListenerTest, StartListenSkipsBusyPorts) {
    // Four busy ports and the free fifth, held until the listener starts;
    // should another program take the fifth in that moment, the listener
    // lands elsewhere and the whole set-up is made again.
    bool checked = false;
    for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
        const std::unique_ptr<PortRun> run = HoldRun(5);
        ASSERT_TRUE(run);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(plat::SocketListen(run->fds[i]), 0);
        run->Release(4);
        const bool started = listener->StartListen(run->base, pool.handle);
        if (!started || listener->GetListenPort() != run->base + 4) {
            if (started) listener->StopListen();
            continue;
        }
        checked = true;
        EXPECT_TRUE(listener->IsListening());
        // A second start while listening is refused.
        EXPECT_FALSE(listener->StartListen(run->base, pool.handle));
        EXPECT_EQ(listener->GetListenPort(), run->base + 4);
    }
    EXPECT_TRUE(checked);
}

// Port 0 is a port the system chooses, reported as the one listened on (never
// a low, privileged port reached by counting up from 0).
TEST_F(ZarikListenerTest, PortZeroListensOnAPortTheSystemChose) {
    ASSERT_TRUE(listener->RegisterReceiver(0x0201, &receiver));
    ASSERT_TRUE(listener->StartListen(0, pool.handle));
    const uint16_t port = listener->GetListenPort();
    EXPECT_GE(port, 1024);
    Peer peer = Peer::ConnectTo(port);
    peer.Write(Packet(0x0201, "peer-0", 1));
    ASSERT_TRUE(receiver.monitor.WaitFor([&] { return receiver.commands.size() == 1; }));
    // A second listener on port 0 gets a port of its own.
    TcpListener second;
    ASSERT_TRUE(second.StartListen(0, pool.handle));
    EXPECT_NE(second.GetListenPort(), port);
    EXPECT_GE(second.GetListenPort(), 1024);
    second.StopListen();
}

TEST_F(ZarikListenerTest, FailureAfterTenTriesNamesTheFirstPort) {
    // Without a pool no acceptor can start.
    Vuq::SetLastErrorMsg("%s", "");
    EXPECT_FALSE(listener->StartListen(7882, nullptr));
    EXPECT_STREQ(Vuq::GetLastErrorMsg(), "m_pOrbalAcceptor->StartListen() fail, try count=10. listen port=7882");
    EXPECT_EQ(listener->GetListenPort(), 0);
    EXPECT_FALSE(listener->IsListening());
}

TEST_F(ZarikListenerTest, ReceiverRegistration) {
    Receiver other;
    EXPECT_TRUE(listener->RegisterReceiver(0x0201, &receiver));
    EXPECT_FALSE(listener->RegisterReceiver(0x0201, &other));
    EXPECT_FALSE(listener->UnregisterReceiver(0x0201, &other));
    EXPECT_FALSE(listener->RegisterReceiver(0x0201, &other));  // still the first one's
    EXPECT_FALSE(listener->UnregisterReceiver(0x0301, &receiver));
    EXPECT_TRUE(listener->UnregisterReceiver(0x0201, &receiver));
    EXPECT_TRUE(listener->RegisterReceiver(0x0201, &other));
}

TEST_F(ZarikListenerTest, FirstPacketGoesToTheReceiverOfItsCommandWord) {
    ASSERT_TRUE(listener->RegisterReceiver(0x0201, &receiver));
    ASSERT_TRUE(listener->StartListen(0, pool.handle));
    Peer peer = Peer::ConnectTo(listener->GetListenPort());
    peer.Write(Packet(0x0201, "peer-7", 5));
    ASSERT_TRUE(receiver.monitor.WaitFor([&] { return receiver.commands.size() == 1; }));
    EXPECT_EQ(receiver.commands[0], 0x0201);
    EXPECT_EQ(receiver.senders[0], "peer-7");
    EXPECT_EQ(listener->GetPendingCount(), 0u);
    // The receiver's session carries the connection on.
    IVuqQuorSession* session = receiver.sessions[0];
    session->Send(0x0202, 5, "ok", 2);
    const std::string answer = peer.Read(Packet(0x0202, nullptr, 5).size() + 2);
    EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
}

// A receiver may change the registrations from inside its call.
TEST_F(ZarikListenerTest, ReceiverMayUnregisterItselfDuringItsCall) {
    struct OneShot : Receiver {
        TcpListener* listener = nullptr;
        void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) override {
            EXPECT_TRUE(listener->UnregisterReceiver(0x0201, this));
            EXPECT_TRUE(listener->RegisterReceiver(0x0202, this));
            Receiver::OnAcceptedSession(session, packet);
        }
    } oneShot;
    oneShot.listener = listener.get();
    ASSERT_TRUE(listener->RegisterReceiver(0x0201, &oneShot));
    ASSERT_TRUE(listener->StartListen(0, pool.handle));
    Peer peer = Peer::ConnectTo(listener->GetListenPort());
    peer.Write(Packet(0x0201, "p", 1));
    ASSERT_TRUE(oneShot.monitor.WaitFor([&] { return oneShot.commands.size() == 1; }));
    EXPECT_FALSE(listener->UnregisterReceiver(0x0201, &oneShot));
    EXPECT_TRUE(listener->UnregisterReceiver(0x0202, &oneShot));
    oneShot.Drop();
}

TEST_F(ZarikListenerTest, UnregisteredFirstPacketClosesTheConnection) {
    ASSERT_TRUE(listener->StartListen(0, pool.handle));
    Peer peer = Peer::ConnectTo(listener->GetListenPort());
    peer.Write(Packet(0x0777, "x", 1));
    EXPECT_EQ(peer.Read(1), "");  // closed by the listener
    for (int i = 0; i < 3000 && listener->GetPendingCount() != 0; ++i) OrbalCore::Threading::Sleep(2);
    EXPECT_EQ(listener->GetPendingCount(), 0u);
    EXPECT_TRUE(listener->RegisterReceiver(0x0777, &receiver));
    EXPECT_TRUE(receiver.commands.empty());
}

TEST_F(ZarikListenerTest, ConnectionClosedBeforeItsFirstPacketIsDropped) {
    ASSERT_TRUE(listener->RegisterReceiver(0x0201, &receiver));
    ASSERT_TRUE(listener->StartListen(0, pool.handle));
    {
        Peer peer = Peer::ConnectTo(listener->GetListenPort());
        peer.Write(Packet(0x0201, "x", 1).substr(0, 5));  // half a header
    }
    for (int i = 0; i < 3000 && listener->GetPendingCount() != 0; ++i) OrbalCore::Threading::Sleep(2);
    EXPECT_EQ(listener->GetPendingCount(), 0u);
    EXPECT_TRUE(receiver.commands.empty());
}

TEST_F(ZarikListenerTest, StopListenClosesPendingConnections) {
    ASSERT_TRUE(listener->StartListen(0, pool.handle));
    Peer peer = Peer::ConnectTo(listener->GetListenPort());
    for (int i = 0; i < 3000 && listener->GetPendingCount() == 0; ++i) OrbalCore::Threading::Sleep(2);
    ASSERT_EQ(listener->GetPendingCount(), 1u);
    listener->StopListen();
    EXPECT_EQ(listener->GetListenPort(), 0);
    EXPECT_EQ(listener->GetPendingCount(), 0u);
    EXPECT_EQ(peer.Read(1), "");
}

}  // namespace
