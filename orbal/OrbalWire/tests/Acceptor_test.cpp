// Acceptor: binding rules, start and stop, accepting, destroy with links.
#include <gtest/gtest.h>

#include <thread>

#include "AcceptorThread.h"
#include "ConnectorFixture.h"
#include "TestHooks.h"

namespace {

using namespace wiretest;
namespace A = OrbalWire::Acceptor;
namespace L = OrbalWire::Link;
namespace E = OrbalWire::ErrorCode;

struct Server {
    explicit Server(OrbalCore::ThreadPool::_THandle* pool) : acceptor(A::CreateHandle(pool)) {}
    ~Server() { Destroy(); }
    void Destroy() {
        if (acceptor != nullptr) A::DestroyHandle(acceptor);
        acceptor = nullptr;
    }
    void Install() {
        A::SetOnAccepted(acceptor, OnAccepted, this);
        A::SetOnReceived(acceptor, OnReceived, this);
        A::SetOnClosed(acceptor, OnClosed, this);
    }
    // Callbacks installed, one binding on the server's loopback port,
    // started: the port, 0 when it could not listen.
    uint16_t Listen() {
        Install();
        A::ClearBindings(acceptor);
        const uint16_t port = held.port();
        return port != 0 && A::AddBinding(acceptor, "127.0.0.1", port) && A::Start(acceptor) ? port : 0;
    }
    static void OnAccepted(A::_THandle*, L::_THandle*, void* self) { static_cast<Server*>(self)->accepted.Add(); }
    static void OnReceived(A::_THandle*, L::_THandle*, void*) {}
    static void OnClosed(A::_THandle*, L::_THandle*, void* self) { static_cast<Server*>(self)->closed.Add(); }

    ServerPort held{kForOurServer};
    A::_THandle* acceptor;
    Counter accepted, closed;
};

// A plain client connect; the socket is returned open (-1 when refused).
int Dial(uint16_t port) {
    const int fd = plat::SocketOpen(plat::SockType::kStream);
    if (plat::SocketConnect(fd, Loopback(port)) == 0) return fd;
    plat::SocketClose(fd);
    return -1;
}

TEST(Acceptor, StartNeedsCallbacksAndBindings) {
    Pool pool;
    Server server(pool.handle);
    A::AddBinding(server.acceptor, "127.0.0.1", 0);  // never started: any port
    EXPECT_FALSE(A::Start(server.acceptor));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidState);
    server.Install();
    A::ClearBindings(server.acceptor);
    EXPECT_FALSE(A::Start(server.acceptor));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kBindListen);
    EXPECT_FALSE(A::Start(nullptr));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kNullHandle);
}

TEST(Acceptor, DefaultPortAndBindingRules) {
    Pool pool;
    Server server(pool.handle);
    server.Install();
    BoundSocket taken;  // listening without address reuse
    ASSERT_EQ(plat::SocketListen(taken.fd), 0);

    EXPECT_TRUE(A::SetDefaultPort(server.acceptor, taken.port, false));
    EXPECT_EQ(A::GetDefaultPort(server.acceptor), taken.port);
    EXPECT_TRUE(A::SetDefaultPort(server.acceptor, taken.port));  // the same port: nothing changes
    EXPECT_FALSE(A::AddBinding(server.acceptor, nullptr, taken.port));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kBindListen);
    EXPECT_FALSE(A::AddBinding(server.acceptor, "", taken.port));  // "" is "0.0.0.0" too
    EXPECT_FALSE(A::Start(server.acceptor));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kBindListen);

    // The acceptor binds only at Start: the new port stays ours till then.
    ServerPort nextHeld(kForOurServer);
    const uint16_t next = nextHeld.port();
    ASSERT_NE(next, 0);
    ASSERT_TRUE(A::SetDefaultPort(server.acceptor, next));
    ASSERT_TRUE(A::Start(server.acceptor));
    // The binding on the old default port is gone.
    EXPECT_FALSE(A::RemoveBinding(server.acceptor, "0.0.0.0", taken.port));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCall);
    const int client = Dial(next);
    EXPECT_NE(client, -1);
    EXPECT_TRUE(server.accepted.WaitFor(1));
    plat::SocketClose(client);

    EXPECT_TRUE(A::RemoveBinding(server.acceptor, nullptr, next));
    EXPECT_EQ(A::GetDefaultPort(server.acceptor), 0);
    EXPECT_EQ(Dial(next), -1);  // removing stopped it
}

TEST(Acceptor, NewBindingListensFromTheNextStartAndStopWakesTheAccept) {
    Pool pool;
    Server server(pool.handle);
    server.Install();
    const uint16_t first = server.Listen();
    ASSERT_NE(first, 0);
    // The second port stays ours (bound, not listening): nothing answers
    // there before the start that listens on it.
    ServerPort held(kForOurServer);
    const uint16_t second = held.port();
    ASSERT_NE(second, 0);
    ASSERT_TRUE(A::AddBinding(server.acceptor, "127.0.0.1", second));
    EXPECT_EQ(Dial(second), -1);
    ASSERT_TRUE(A::Start(server.acceptor));
    int a = Dial(first), b = Dial(second);
    EXPECT_NE(a, -1);
    EXPECT_NE(b, -1);
    EXPECT_TRUE(server.accepted.WaitFor(2));
    plat::SocketClose(a);
    plat::SocketClose(b);

    // Stop returns although both accept threads were blocked; the active
    // links stay, the ports refuse.
    EXPECT_TRUE(A::Stop(server.acceptor));
    EXPECT_EQ(Dial(first), -1);
    EXPECT_TRUE(A::Start(server.acceptor));  // and back again
    a = Dial(first);
    EXPECT_NE(a, -1);
    EXPECT_TRUE(server.accepted.WaitFor(3));
    plat::SocketClose(a);
}

TEST(Acceptor, AcceptFailuresDoNotEndTheBinding) {
    Pool pool;
    Server server(pool.handle);
    const uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    for (const uint32_t error : {plat::ioerr::kWsaEmfile, plat::ioerr::kWsaEconnaborted, plat::ioerr::kWsaEintr}) {
        OrbalWire::Impl::AcceptorTestHooks::FailNextAccepts(1, error);
        const int dropped = Dial(port);
        char byte;
        EXPECT_EQ(plat::SocketRecv(dropped, &byte, 1), 0);  // the failed accept closed it
        plat::SocketClose(dropped);
    }
    EXPECT_EQ(server.accepted.Get(), 0);
    const int kept = Dial(port);
    EXPECT_TRUE(server.accepted.WaitFor(1));  // the binding still accepts
    plat::SocketClose(kept);
}

TEST(Acceptor, DestroyClosesAcceptedLinksFirst) {
    Pool pool;
    Server server(pool.handle);
    const uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    int clients[3];
    for (int& c : clients) c = Dial(port);
    ASSERT_TRUE(server.accepted.WaitFor(3));
    OrbalWire::ActiveLinkList::_THandle* list = A::LockActiveLinks(server.acceptor);
    EXPECT_EQ(OrbalWire::ActiveLinkList::GetSize(list), 3u);
    A::UnlockActiveLinks(server.acceptor);
    server.Destroy();
    EXPECT_EQ(server.closed.Get(), 3);
    for (int c : clients) {
        char byte;
        EXPECT_EQ(plat::SocketRecv(c, &byte, 1), 0);  // the server side went away
        plat::SocketClose(c);
    }
}

TEST(Acceptor, DestroyEndsWhenADisconnectCannotBeQueued) {
    Pool pool;
    Server server(pool.handle);
    const uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    const int client = Dial(port);
    ASSERT_TRUE(server.accepted.WaitFor(1));
    OrbalWire::Impl::TestHooks::RefuseNextPost();
    FinishesOrExit([&] { server.Destroy(); }, "destroying the acceptor");
    EXPECT_EQ(server.closed.Get(), 1);
    plat::SocketClose(client);
}

}  // namespace
