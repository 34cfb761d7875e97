// Connector: preconditions, outcomes on pool workers (connected, refused,
// timed out, interrupted), loopback echoes, and destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ConnectorFixture.h"
#include "OrbalWire/Interrupter.h"
#include "TestHooks.h"

namespace {

using namespace wiretest;
namespace C = OrbalWire::Connector;
namespace L = OrbalWire::Link;
namespace E = OrbalWire::ErrorCode;

// A connector whose events are recorded. Echo mode: each connected link
// sends its message and closes once the echo came back whole.
struct Client {
    explicit Client(OrbalCore::ThreadPool::_THandle* pool, bool install = true) : connector(C::CreateHandle(pool)) {
        if (!install) return;
        C::SetOnConnected(connector, OnConnected, this);
        C::SetOnConnectedEx(connector, OnConnectedEx, this);
        C::SetOnReceived(connector, OnReceived, this);
        C::SetOnDisconnected(connector, OnDisconnected, this);
        C::SetOnConnectError(connector, OnError, this);
        C::SetOnConnectErrorEx(connector, OnErrorEx, this);
        C::SetOnTimeout(connector, OnTimeout, this);
        C::SetOnTimeoutEx(connector, OnTimeoutEx, this);
        C::SetOnInterrupted(connector, OnInterrupted, this);
        C::SetOnInterruptedEx(connector, OnInterruptedEx, this);
    }
    ~Client() { Destroy(); }
    void Destroy() {
        if (connector != nullptr) C::DestroyHandle(connector);
        connector = nullptr;
    }

    void Note(void* context, std::thread::id* where = nullptr) {
        std::lock_guard<std::mutex> lock(m);
        contexts.insert(context);
        if (where != nullptr) *where = std::this_thread::get_id();
    }
    static Client* Self(void* user) { return static_cast<Client*>(user); }

    static void Start(L::_THandle* link, Client* self) {
        if (!self->echo) return;
        static const char kMessage[] = "echo me back, please";
        if (L::Send(link, kMessage, sizeof(kMessage) - 1) != 0) ++self->refusedCalls;
        if (L::Recv(link, 4096) != 0) ++self->refusedCalls;
    }
    static void OnConnected(C::_THandle*, L::_THandle* link, void* user) {
        Self(user)->connected.Add();
        Start(link, Self(user));
    }
    static void OnConnectedEx(C::_THandle*, L::_THandle* link, void* user, void* context) {
        Self(user)->Note(context);
        Self(user)->connected.Add();
        Start(link, Self(user));
    }
    static void OnReceived(C::_THandle*, L::_THandle* link, void* user) {
        OrbalFlow::_THandle* stream = L::LockReadStream(link);
        const bool whole = OrbalFlow::GetLength(stream) >= 20;
        L::UnlockReadStream(link);
        if (whole) {
            Self(user)->echoed.Add();
            L::Close(link);
        } else if (L::Recv(link, 4096) != 0) {
            ++Self(user)->refusedCalls;
        }
    }
    static void OnDisconnected(C::_THandle*, L::_THandle*, void* user) { Self(user)->disconnected.Add(); }
    static void OnError(C::_THandle*, int error, void* user) {
        Self(user)->lastError = error;
        Self(user)->Note(nullptr, &Self(user)->errorThread);
        Self(user)->failed.Add();
    }
    static void OnErrorEx(C::_THandle*, int error, void* user, void* context) {
        Self(user)->lastError = error;
        Self(user)->Note(context, &Self(user)->errorThread);
        Self(user)->failed.Add();
    }
    static void OnTimeout(C::_THandle*, L::_THandle* link, void* user) {
        if (link != nullptr) ++Self(user)->linksGiven;
        Self(user)->timedOut.Add();
    }
    static void OnTimeoutEx(C::_THandle*, L::_THandle* link, void* user, void* context) {
        if (link != nullptr) ++Self(user)->linksGiven;
        Self(user)->Note(context);
        Self(user)->timedOut.Add();
    }
    static void OnInterrupted(C::_THandle*, L::_THandle* link, void* user) {
        if (link != nullptr) ++Self(user)->linksGiven;
        Self(user)->interrupted.Add();
    }
    static void OnInterruptedEx(C::_THandle*, L::_THandle* link, void* user, void* context) {
        if (link != nullptr) ++Self(user)->linksGiven;
        Self(user)->Note(context);
        Self(user)->interrupted.Add();
    }

    C::_THandle* connector;
    bool echo = true;
    std::mutex m;
    std::set<void*> contexts;
    std::thread::id errorThread;
    std::atomic<int> lastError{0};
    std::atomic<int> linksGiven{0};
    std::atomic<int> refusedCalls{0};  // link sends and receives that failed at once  // links handed to outcomes that make none
    Counter connected, echoed, disconnected, failed, timedOut, interrupted;
};

// A listener whose accept queue is full and never drained: connects to it
// get no answer, all on this machine.
struct Unanswering {
    Unanswering() {
        EXPECT_EQ(plat::SocketListenBacklog(listener.fd, 0), 0);
        for (int& filler : fillers) {
            filler = plat::SocketOpen(plat::SockType::kStream);
            plat::SocketSetBlocking(filler, false);
            plat::SocketConnect(filler, Loopback(listener.port));
        }
        // Let the first filler's handshake finish, so that the queue is full.
        plat::PollItem item{fillers[0], plat::kPollOut};
        plat::SocketPoll(&item, 1, 2000);
    }
    ~Unanswering() {
        for (int filler : fillers) plat::SocketClose(filler);
    }
    BoundSocket listener;
    int fillers[3] = {-1, -1, -1};
};

TEST(Connector, RefusesToConnectWithoutItsCallbacks) {
    Pool pool;
    EchoServer server(pool.handle);
    struct Case {
        bool connected, connectedEx, received, disconnected;
        bool ex;
    } cases[] = {
        {false, false, true, true, false},  // no OnConnected
        {true, false, false, true, false},  // no OnReceived under the overlapped model
        {true, false, true, false, false},  // no OnDisconnected
        {true, false, true, true, true},    // ConnectEx needs OnConnectedEx
    };
    for (const Case& c : cases) {
        Client client(pool.handle, false);
        if (c.connected) C::SetOnConnected(client.connector, Client::OnConnected, &client);
        if (c.connectedEx) C::SetOnConnectedEx(client.connector, Client::OnConnectedEx, &client);
        if (c.received) C::SetOnReceived(client.connector, Client::OnReceived, &client);
        if (c.disconnected) C::SetOnDisconnected(client.connector, Client::OnDisconnected, &client);
        const bool ok = c.ex ? C::ConnectEx(client.connector, "127.0.0.1", server.port, nullptr)
                             : C::Connect(client.connector, "127.0.0.1", server.port);
        EXPECT_FALSE(ok);
        EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidState);
    }
    // The synchronous model needs no OnReceived.
    C::_THandle* sync = C::CreateHandle(pool.handle, OrbalWire::IOModel::kSynchronous);
    Client sink(pool.handle, false);
    C::SetOnConnected(sync, Client::OnConnected, &sink);
    C::SetOnDisconnected(sync, Client::OnDisconnected, &sink);
    sink.echo = false;
    EXPECT_TRUE(C::Connect(sync, "127.0.0.1", server.port));
    EXPECT_TRUE(sink.connected.WaitFor(1));
    C::DestroyHandle(sync);
    EXPECT_EQ(sink.disconnected.Get(), 1);

    EXPECT_FALSE(C::Connect(nullptr, "127.0.0.1", server.port));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kNullHandle);
    EXPECT_EQ(C::LockActiveLinks(nullptr), nullptr);
    EXPECT_EQ(OrbalWire::ActiveLinkList::GetSize(nullptr), 0xFFFFFFFFu);
}

TEST(Connector, RefusedConnectIsReportedOnAWorker) {
    Pool pool;
    BoundSocket closedPort;  // bound, not listening
    Client client(pool.handle);
    EXPECT_FALSE(C::Connect(client.connector, "127.0.0.1", closedPort.port));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kConnectFailed);
    ASSERT_TRUE(client.failed.WaitFor(1));
    EXPECT_NE(client.lastError.load(), 0);
    EXPECT_NE(client.errorThread, std::this_thread::get_id());

    // In the background: the outcome alone tells, with its context.
    int context = 0;
    C::ConnectEx(client.connector, "127.0.0.1", closedPort.port, 1000, &context, true);
    ASSERT_TRUE(client.failed.WaitFor(2));
    EXPECT_EQ(client.contexts.count(&context), 1u);
    EXPECT_EQ(client.connected.Get(), 0);
}

TEST(Connector, ConnectThatGetsNoAnswerTimesOutWithItsContext) {
    Pool pool;
    Unanswering target;
    Client client(pool.handle);
    int blockingContext = 0, backgroundContext = 0;
    EXPECT_FALSE(C::ConnectEx(client.connector, "127.0.0.1", target.listener.port, 300, &blockingContext));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kConnectTimeout);
    EXPECT_TRUE(C::ConnectEx(client.connector, "127.0.0.1", target.listener.port, 200, &backgroundContext, true));
    ASSERT_TRUE(client.timedOut.WaitFor(2));
    EXPECT_EQ(client.linksGiven.load(), 0);
    EXPECT_EQ(client.contexts.count(&blockingContext), 1u);
    EXPECT_EQ(client.contexts.count(&backgroundContext), 1u);
    EXPECT_EQ(client.connected.Get(), 0);
}

TEST(Connector, InterrupterCutsBlockingAndBackgroundConnectsShort) {
    Pool pool;
    Unanswering target;
    Client client(pool.handle);
    OrbalWire::Interrupter::_THandle* interrupter = OrbalWire::Interrupter::CreateHandle();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OrbalWire::Interrupter::Set(interrupter);
    });
    EXPECT_FALSE(C::Connect(client.connector, "127.0.0.1", target.listener.port, 0, interrupter));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInterrupted);
    setter.join();
    ASSERT_TRUE(client.interrupted.WaitFor(1));

    // It stays set: the next connect with it ends at once.
    int context = 0;
    EXPECT_FALSE(C::ConnectEx(client.connector, "127.0.0.1", target.listener.port, 10000, interrupter, &context));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInterrupted);
    ASSERT_TRUE(client.interrupted.WaitFor(2));
    EXPECT_EQ(client.contexts.count(&context), 1u);

    // Background: a set while the connect thread waits wakes it.
    OrbalWire::Interrupter::Reset(interrupter);
    EXPECT_TRUE(C::Connect(client.connector, "127.0.0.1", target.listener.port, 10000, interrupter, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.interrupted.Get(), 2);
    OrbalWire::Interrupter::Set(interrupter);
    ASSERT_TRUE(client.interrupted.WaitFor(3));
    EXPECT_EQ(client.linksGiven.load(), 0);

    // The connector is gone; its interrupter must not reach it any more.
    client.Destroy();
    OrbalWire::Interrupter::Reset(interrupter);
    EXPECT_TRUE(OrbalWire::Interrupter::Set(interrupter));
    OrbalWire::Interrupter::DestroyHandle(interrupter);
}

TEST(Connector, EchoesOverManyBackgroundAndBlockingConnects) {
    Pool pool(4);
    EchoServer server(pool.handle);
    Client client(pool.handle);
    // The legacy engine carries at most 62 operations per context: the links
    // are kept to waves that fit.
    constexpr int kWave = 20;
    constexpr int kBackground = 200, kBlocking = 50;
    for (int done = 0; done < kBackground; done += kWave) {
        for (int i = 0; i < kWave; ++i) {
            EXPECT_TRUE(C::ConnectEx(client.connector, "127.0.0.1", server.port, 5000, &client, true));
        }
        ASSERT_TRUE(client.echoed.WaitFor(done + kWave));
    }
    std::vector<std::thread> threads;
    std::atomic<int> blockingOk{0};
    std::atomic<int> issued{0};
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kBlocking / 5; ++i) {
                // Links of earlier connects may not have reached OnConnected
                // yet: the count of connects made is what bounds the wave.
                while (kBackground + issued.load() - client.echoed.Get() >= kWave) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++issued;
                if (C::ConnectEx(client.connector, "127.0.0.1", server.port, 5000, nullptr, &client)) ++blockingOk;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(blockingOk.load(), kBlocking);
    ASSERT_TRUE(client.echoed.WaitFor(kBackground + kBlocking))
        << "connected " << client.connected.Get() << ", echoed " << client.echoed.Get() << ", failed "
        << client.failed.Get() << ", refused calls " << client.refusedCalls.load();
    ASSERT_TRUE(client.disconnected.WaitFor(kBackground + kBlocking));
    EXPECT_EQ(client.failed.Get(), 0);
    OrbalWire::ActiveLinkList::_THandle* list = C::LockActiveLinks(client.connector);
    EXPECT_EQ(OrbalWire::ActiveLinkList::GetSize(list), 0u);
    OrbalHost::SetLastError(77);
    EXPECT_EQ(OrbalWire::ActiveLinkList::GetLink(list, 0), nullptr);
    EXPECT_EQ(OrbalHost::GetLastError(), 77u);  // untouched
    C::UnlockActiveLinks(client.connector);
}

TEST(Connector, BackgroundConnectsWatchDescriptorsAbove1023) {
    // Fill the low descriptor numbers, so that every socket made from here
    // on lies beyond what a select set can hold.
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1100) {
        const int fd = plat::SocketOpen(plat::SockType::kDatagram);
        if (fd == -1) break;
        fillers.push_back(fd);
    }
    if (fillers.empty() || fillers.back() < 1100) {
        for (int fd : fillers) plat::SocketClose(fd);
        GTEST_SKIP() << "the descriptor limit is too low";
    }
    {
        Pool pool;
        EchoServer server(pool.handle);
        Unanswering target;
        Client client(pool.handle);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(C::Connect(client.connector, "127.0.0.1", server.port, 5000, true));
        ASSERT_TRUE(client.echoed.WaitFor(5));
        OrbalWire::Interrupter::_THandle* interrupter = OrbalWire::Interrupter::CreateHandle();
        EXPECT_TRUE(C::Connect(client.connector, "127.0.0.1", target.listener.port, 10000, interrupter, true));
        OrbalWire::Interrupter::Set(interrupter);
        ASSERT_TRUE(client.interrupted.WaitFor(1));
        client.Destroy();
        OrbalWire::Interrupter::DestroyHandle(interrupter);
    }
    for (int fd : fillers) plat::SocketClose(fd);
}

TEST(Connector, DestroyClosesLiveLinksFirst) {
    Pool pool;
    EchoServer server(pool.handle);
    Client client(pool.handle);
    client.echo = false;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(C::Connect(client.connector, "127.0.0.1", server.port));
    ASSERT_TRUE(client.connected.WaitFor(3));
    OrbalWire::ActiveLinkList::_THandle* list = C::LockActiveLinks(client.connector);
    EXPECT_EQ(OrbalWire::ActiveLinkList::GetSize(list), 3u);
    EXPECT_NE(OrbalWire::ActiveLinkList::GetLink(list, 2), nullptr);
    C::UnlockActiveLinks(client.connector);
    client.Destroy();
    EXPECT_EQ(client.disconnected.Get(), 3);
    EXPECT_TRUE(server.closed.WaitFor(3));
}

TEST(Connector, DestroyWaitsForOutcomesStillQueued) {
    Pool pool(1);
    BoundSocket closedPort;
    auto client = std::make_unique<Client>(pool.handle);
    // The only worker is held: the refusal's outcome stays queued.
    WorkerGate gate(pool.handle);
    gate.Hold();
    EXPECT_FALSE(C::Connect(client->connector, "127.0.0.1", closedPort.port));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        client->Destroy();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load());
    gate.Release();
    destroyer.join();
    EXPECT_EQ(client->failed.Get(), 1);  // it ran before the connector went

    // Background connects still pending end without any event.
    Unanswering target;
    Client quiet(pool.handle);
    EXPECT_TRUE(C::Connect(quiet.connector, "127.0.0.1", target.listener.port, 60000, true));
    quiet.Destroy();
    EXPECT_EQ(quiet.timedOut.Get() + quiet.failed.Get() + quiet.connected.Get(), 0);
}

// Destroy closes each live link; a close whose disconnect cannot be queued
// reports the link gone in the destroying thread itself.
TEST(Connector, DestroyEndsWhenADisconnectCannotBeQueued) {
    Pool pool;
    EchoServer server(pool.handle);
    Client client(pool.handle);
    client.echo = false;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(C::Connect(client.connector, "127.0.0.1", server.port));
    ASSERT_TRUE(client.connected.WaitFor(2));
    ASSERT_TRUE(server.accepted.WaitFor(2));  // no accept outcome of the server is still to be posted
    OrbalWire::Impl::TestHooks::RefuseNextPost();
    FinishesOrExit([&] { client.Destroy(); }, "destroying the connector");
    EXPECT_EQ(client.disconnected.Get(), 2);
    EXPECT_TRUE(server.closed.WaitFor(2));
}

// A link kept with AddRef past its connector fails as closed and never
// reaches the connector's freed parts.
TEST(Connector, KeptLinkFailsAsClosedOnceItsConnectorIsGone) {
    Pool pool;
    EchoServer server(pool.handle);
    for (OrbalWire::IOModel::Type model : {OrbalWire::IOModel::kOverlapped, OrbalWire::IOModel::kSynchronous}) {
        SCOPED_TRACE(model);
        Client client(pool.handle, false);
        client.echo = false;
        C::DestroyHandle(client.connector);
        client.connector = C::CreateHandle(pool.handle, model);
        C::SetOnConnected(client.connector, Client::OnConnected, &client);
        C::SetOnReceived(client.connector, Client::OnReceived, &client);
        C::SetOnDisconnected(client.connector, Client::OnDisconnected, &client);
        ASSERT_TRUE(C::Connect(client.connector, "127.0.0.1", server.port));
        ASSERT_TRUE(client.connected.WaitFor(1));
        OrbalWire::ActiveLinkList::_THandle* list = C::LockActiveLinks(client.connector);
        L::_THandle* kept = OrbalWire::ActiveLinkList::GetLink(list, 0);
        ASSERT_NE(kept, nullptr);
        L::AddRef(kept);
        C::UnlockActiveLinks(client.connector);
        client.Destroy();

        EXPECT_EQ(L::Send(kept, "late", 4), -1);
        EXPECT_EQ(OrbalHost::GetLastError(), E::kClosed);
        EXPECT_EQ(L::Recv(kept, 16), -1);
        EXPECT_EQ(OrbalHost::GetLastError(), E::kClosed);
        EXPECT_FALSE(L::Close(kept));
        EXPECT_EQ(OrbalHost::GetLastError(), E::kClosed);
        L::Release(kept);
    }
}

}  // namespace
