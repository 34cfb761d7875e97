#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/Threading.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalHost.h"
#include "OrbalWire/OrbalWire.h"
#include "TcpTestSupport.h"
#include "VuqBase/Vuq_Error.h"
#include "heldport.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "vuqorbaladapter/OrbalAcceptor.h"
#include "vuqorbaladapter/OrbalConnector.h"

using tcptest::Monitor;
using tcptest::Peer;

namespace {

// Records a session's events; reads the bytes out of the link's stream.
class RecordingSink : public _IOrbalSessionEvents {
public:
    int OrbalSession_OnRecv(IOrbalSession* session) override {
        OrbalWire::Link::_THandle* link = session->GetLink();
        OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
        std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
        OrbalFlow::Read(stream, bytes.data(), static_cast<int>(bytes.size()));
        OrbalWire::Link::UnlockReadStream(link);
        monitor.Update([&] {
            ++recvEvents;
            received += bytes;
        });
        return 0;
    }
    void OrbalSession_OnClose(IOrbalSession*, int error) override {
        monitor.Update([&] {
            ++closeEvents;
            closeError = error;
        });
    }
    void OrbalSession_OnSent(IOrbalSession*) override {}

    Monitor monitor;
    int recvEvents = 0;
    int closeEvents = 0;
    int closeError = -1;
    std::string received;
};

// Hands every accepted session to a recording sink, optionally keeping it
// and changing its receive settings.
class AcceptSink : public _IOrbalAcceptorEvents {
public:
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override {
        if (setSink) session->SetEvents(&sink);
        if (!autoRecv) session->SetAutoRecv(false, recvSize);
        if (keep) session->AddRef();
        sink.monitor.Update([&] { accepted = session; });
    }
    ~AcceptSink() override {
        if (keep && accepted != nullptr) accepted->Release();
    }
    RecordingSink sink;
    bool setSink = true;
    bool keep = false;
    bool autoRecv = true;
    int recvSize = 0;
    IOrbalSession* accepted = nullptr;
};

using pelmora::test::HeldPort;

// An adapter listening (with address reuse) on a port held for it.
struct Listening {
    explicit Listening(AcceptSink& sink) : adapter(new OrbalAcceptor) {
        adapter->SetEvents(&sink);
        port = held.port();
        EXPECT_NE(port, 0);
        EXPECT_TRUE(adapter->StartListen(port, pool.handle, true));
        EXPECT_EQ(port, held.port());
    }
    ~Listening() { adapter->Release(); }
    HeldPort held{HeldPort::Use::kOurServer};
    tcptest::Pool pool;
    OrbalAcceptor* adapter;
    uint16_t port = 0;
};

TEST(OrbalAcceptor, SinkWithoutReferenceStillGetsReceivesAndClose) {
    AcceptSink accept;
    Listening server(accept);
    Peer client = Peer::ConnectTo(server.port);
    client.Write("hello");
    RecordingSink& sink = accept.sink;
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return sink.received == "hello"; }));
    client.Close();
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return sink.closeEvents == 1; }));
    EXPECT_EQ(sink.closeError, 0);
}

TEST(OrbalAcceptor, AutomaticReceiveOffPostsNothingUntilRecv) {
    AcceptSink accept;
    accept.keep = true;
    accept.autoRecv = false;
    accept.recvSize = 4;
    Listening server(accept);
    Peer client = Peer::ConnectTo(server.port);
    client.Write("abcdefgh");
    RecordingSink& sink = accept.sink;
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return accept.accepted != nullptr; }));
    OrbalCore::Threading::Sleep(100);
    {
        std::lock_guard<std::mutex> lock(sink.monitor.Mutex());
        EXPECT_EQ(sink.recvEvents, 0);
    }
    EXPECT_EQ(accept.accepted->Recv(3), 0);
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return sink.recvEvents == 1; }));
    OrbalCore::Threading::Sleep(50);
    std::lock_guard<std::mutex> lock(sink.monitor.Mutex());
    EXPECT_EQ(sink.recvEvents, 1);
    EXPECT_EQ(sink.received, "abc");
}

TEST(OrbalAcceptor, ReceivesWithoutSinkStayInTheStream) {
    AcceptSink accept;
    accept.keep = true;
    accept.setSink = false;
    Listening server(accept);
    Peer client = Peer::ConnectTo(server.port);
    RecordingSink& sink = accept.sink;
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return accept.accepted != nullptr; }));
    client.Write("abc");
    OrbalCore::Threading::Sleep(100);  // lets the sink-less delivery happen
    accept.accepted->SetEvents(&sink);
    client.Write("def");
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return sink.received == "abcdef"; }));
}

TEST(OrbalAcceptor, StartListenMovesToTheNextFreePort) {
    // A listening blocker, and the port above it held for the adapter.
    Peer blocker;
    std::optional<HeldPort> above;
    for (int attempt = 0; attempt < 50 && (!above || above->port() == 0); ++attempt) {
        blocker = Peer::Listen();
        if (blocker.port < 0xFFFF) above.emplace(HeldPort::Use::kOurServer, static_cast<uint16_t>(blocker.port + 1));
    }
    ASSERT_TRUE(above && above->port() != 0) << "no two neighbouring ports could be had";
    AcceptSink accept;
    tcptest::Pool pool;
    auto* adapter = new OrbalAcceptor;
    adapter->SetEvents(&accept);
    uint16_t port = blocker.port;
    const bool started = adapter->StartListen(port, pool.handle, true);
    ASSERT_TRUE(started);
    EXPECT_EQ(port, blocker.port + 1);
    Peer client = Peer::ConnectTo(port);
    client.Write("x");
    ASSERT_TRUE(accept.sink.monitor.WaitFor([&] { return accept.sink.received == "x"; }));
    uint16_t again = port;
    EXPECT_FALSE(adapter->StartListen(again, pool.handle, true));  // no second listen without Stop
    adapter->Stop();
    uint16_t after = port;
    EXPECT_TRUE(adapter->StartListen(after, pool.handle, true));
    adapter->Release();
}

TEST(OrbalAcceptor, PortZeroListensOnAPortTheSystemChose) {
    AcceptSink accept;
    tcptest::Pool pool;
    auto* adapter = new OrbalAcceptor;
    adapter->SetEvents(&accept);
    uint16_t port = 0;
    ASSERT_TRUE(adapter->StartListen(port, pool.handle, false));
    // Not one of the lowest ports a walk up from 0 would reach.
    EXPECT_GE(port, 1024);
    Peer client = Peer::ConnectTo(port);
    client.Write("x");
    ASSERT_TRUE(accept.sink.monitor.WaitFor([&] { return accept.sink.received == "x"; }));
    adapter->Release();
}

TEST(OrbalAcceptor, StartListenStopsAtOnceOnOtherFailures) {
    // A privileged port refuses an unprivileged bind for a reason other than
    // a busy port: no walk over the range follows.
    const int probe = plat::SocketOpen(plat::SockType::kStream);
    plat::SockAddrIn low;
    low.family = plat::kAfInet;
    low.port = plat::HostToNet16(1);
    const bool refused = plat::SocketBind(probe, low) != 0 && plat::GetLastError() == plat::ioerr::kWsaEacces;
    plat::SocketClose(probe);
    if (!refused) GTEST_SKIP() << "privileged ports can be bound here";
    AcceptSink accept;
    tcptest::Pool pool;
    auto* adapter = new OrbalAcceptor;
    adapter->SetEvents(&accept);
    uint16_t port = 1;
    EXPECT_FALSE(adapter->StartListen(port, pool.handle, true));
    EXPECT_EQ(port, 1);
    uint16_t again = 1;
    EXPECT_FALSE(adapter->StartListen(again, pool.handle, true));  // the failed handle stays
    adapter->Release();
}

// ---- connect queue ----

struct Result {
    OrbalConnectItem* item;
    IOrbalSession* session;
    int code;
};

class ResultSink : public _IOrbalConnectResultHandler {
public:
    void OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem* item, IOrbalSession* session,
                                        int code) override {
        if (session != nullptr) {
            session->SetEvents(&sessionSink);
            session->AddRef();
        }
        monitor.Update([&] { results.push_back({item, session, code}); });
    }
    ~ResultSink() override {
        for (const Result& r : results) {
            if (r.session != nullptr) r.session->Release();
        }
    }
    const Result* Find(OrbalConnectItem* item) {
        for (const Result& r : results) {
            if (r.item == item) return &r;
        }
        return nullptr;
    }
    Monitor monitor;
    std::vector<Result> results;
    RecordingSink sessionSink;
};

template <class Connector>
struct Started {
    Started() : connector(new Connector) { EXPECT_TRUE(connector->Start(pool.handle)); }
    ~Started() { connector->Release(); }
    tcptest::Pool pool;
    Connector* connector;
};

TEST(OrbalConnector, ConnectBeforeStartIsRefused) {
    auto* connector = new OrbalConnector;
    ResultSink results;
    Vuq::SetLastError(0);
    EXPECT_EQ(connector->Connect("127.0.0.1", 1, &results, UNKNOWN_PEER), nullptr);
    EXPECT_EQ(connector->GetLastErrorCode(), -2);
    connector->Release();
    EXPECT_TRUE(results.results.empty());
}

TEST(OrbalConnector, StartsOnceAndQueuesByClass) {
    Started<OrbalConnector> c;
    EXPECT_FALSE(c.connector->Start(c.pool.handle));
    // Only current systems limit half-open connects (and so queue them).
    EXPECT_EQ(c.connector->IsLimitingConcurrentConnects(), !plat::IsLegacyOs());
    if (plat::IsLegacyOs()) GTEST_SKIP() << "older systems do not queue connects";
    EXPECT_EQ(c.connector->GetConcurrentConnectLimit(NORMAL_SERVER), 2);
    EXPECT_EQ(c.connector->GetConcurrentConnectLimit(P2P_SERVER), 2);
    EXPECT_EQ(c.connector->GetConcurrentConnectLimit(CONNECTABLE_PEER), 3);
    EXPECT_EQ(c.connector->GetConcurrentConnectLimit(UNKNOWN_PEER), 3);
    ResultSink results;
    EXPECT_EQ(c.connector->Connect("127.0.0.1", 1, &results, 4), nullptr);
    EXPECT_EQ(c.connector->Connect("127.0.0.1", 1, &results, -1), nullptr);
}

TEST(OrbalConnector, ConnectsAndReportsRefusals) {
    AcceptSink accept;
    Listening server(accept);
    ResultSink results;  // outlives the connector and its sessions' events
    Started<OrbalConnector> c;
    OrbalConnectItem* ok = c.connector->Connect("127.0.0.1", server.port, &results, P2P_SERVER);
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(results.monitor.WaitFor([&] { return results.results.size() == 1; }));
    ASSERT_EQ(results.results[0].code, 0);
    ASSERT_NE(results.results[0].session, nullptr);
    EXPECT_TRUE(results.results[0].session->Send("ping", 4));
    ASSERT_TRUE(accept.sink.monitor.WaitFor([&] { return accept.sink.received == "ping"; }));

    Peer refusing = Peer::Listen();  // bound then closed: nobody listens there
    const uint16_t deadPort = refusing.port;
    refusing = Peer();
    OrbalConnectItem* refused = c.connector->Connect("127.0.0.1", deadPort, &results, UNKNOWN_PEER);
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(results.monitor.WaitFor([&] { return results.results.size() == 2; }));
    EXPECT_EQ(results.results[1].session, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(results.results[1].code), OrbalWire::ErrorCode::kConnectFailed);
}

TEST(OrbalConnector, FullQueuePromotesHostsInHostOrder) {
    if (plat::IsLegacyOs()) GTEST_SKIP() << "older systems do not queue connects";
    ResultSink results;
    Started<tcptest::GatedConnector> c;
    c.connector->SetConcurrentConnectLimits(2, 1, 1);
    auto connect = [&](const char* host) { return c.connector->Connect(host, 7, &results, UNKNOWN_PEER); };
    ASSERT_NE(connect("h"), nullptr);
    ASSERT_TRUE(c.connector->WaitStarted(1));
    ASSERT_NE(connect("b"), nullptr);
    ASSERT_NE(connect("a"), nullptr);
    ASSERT_NE(connect("c"), nullptr);
    ASSERT_NE(connect("h"), nullptr);  // its host is being connected: starts at once
    ASSERT_TRUE(c.connector->WaitStarted(2));
    // Other queues are not held up by this one.
    ASSERT_NE(c.connector->Connect("s", 7, &results, NORMAL_SERVER), nullptr);
    ASSERT_TRUE(c.connector->WaitStarted(3));
    c.connector->Let("s");
    for (const char* host : {"h", "a", "b", "c"}) {
        c.connector->Let(host);
        ASSERT_TRUE(results.monitor.WaitFor([&] {
            size_t done = 0;
            for (const Result& r : results.results) done += r.code != 0;
            return done == (std::string(host) == "h" ? 3u : std::string(host) == "a" ? 4u
                                                     : std::string(host) == "b" ? 5u : 6u);
        }));
    }
    EXPECT_EQ(c.connector->Started(), (std::vector<std::string>{"h", "h", "s", "a", "b", "c"}));
    for (const Result& r : results.results) {
        EXPECT_EQ(static_cast<uint32_t>(r.code), OrbalWire::ErrorCode::kConnectFailed);
    }
}

TEST(OrbalConnector, CancelWaitingAndRunningRequests) {
    ResultSink results;
    Started<tcptest::GatedConnector> c;
    c.connector->SetConcurrentConnectLimits(1, 1, 1);
    OrbalConnectItem* running = c.connector->Connect("x", 7, &results, CONNECTABLE_PEER);
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(c.connector->WaitStarted(1));
    OrbalConnectItem* waiting = c.connector->Connect("y", 7, &results, CONNECTABLE_PEER);
    ASSERT_NE(waiting, nullptr);

    EXPECT_TRUE(c.connector->Cancel(waiting));
    ASSERT_TRUE(results.monitor.WaitFor([&] { return results.Find(waiting) != nullptr; }));
    EXPECT_EQ(results.Find(waiting)->code, 2);

    EXPECT_TRUE(c.connector->Cancel(running));
    ASSERT_TRUE(results.monitor.WaitFor([&] { return results.Find(running) != nullptr; }));
    EXPECT_EQ(results.Find(running)->code, 2);
    EXPECT_EQ(c.connector->Started(), std::vector<std::string>{"x"});

    int stranger = 0;
    EXPECT_FALSE(c.connector->Cancel(reinterpret_cast<OrbalConnectItem*>(&stranger)));
}

TEST(OrbalConnector, StopCancelsEverythingAndWaits) {
    auto* connector = new tcptest::GatedConnector;
    tcptest::Pool pool;
    ASSERT_TRUE(connector->Start(pool.handle));
    connector->SetConcurrentConnectLimits(1, 1, 1);
    ResultSink results;
    ASSERT_NE(connector->Connect("x", 7, &results, UNKNOWN_PEER), nullptr);
    ASSERT_TRUE(connector->WaitStarted(1));
    ASSERT_NE(connector->Connect("y", 7, &results, UNKNOWN_PEER), nullptr);
    ASSERT_NE(connector->Connect("z", 7, &results, UNKNOWN_PEER), nullptr);
    connector->Stop();
    ASSERT_EQ(results.results.size(), 3u);
    for (const Result& r : results.results) EXPECT_EQ(r.code, 2);
    EXPECT_EQ(connector->Connect("x", 7, &results, UNKNOWN_PEER), nullptr);
    EXPECT_EQ(connector->GetLastErrorCode(), -2);
    EXPECT_FALSE(connector->Start(pool.handle));
    connector->Release();
}

// When the pool refuses the task that reports cancelled requests, the caller
// reports them itself: Cancel before it returns, Stop before it ends.
TEST(OrbalConnector, CancelledRequestsAreReportedWhenThePoolRefusesTheTask) {
    if (plat::IsLegacyOs()) GTEST_SKIP() << "older systems do not queue connects";
    auto* connector = new tcptest::GatedConnector;
    tcptest::Pool pool;
    ASSERT_TRUE(connector->Start(pool.handle));
    connector->SetConcurrentConnectLimits(1, 1, 1);
    ResultSink results;
    ASSERT_NE(connector->Connect("x", 7, &results, UNKNOWN_PEER), nullptr);
    ASSERT_TRUE(connector->WaitStarted(1));
    OrbalConnectItem* waiting = connector->Connect("y", 7, &results, UNKNOWN_PEER);
    ASSERT_NE(waiting, nullptr);
    OrbalConnector::RefuseNextCancelTaskForTest();
    EXPECT_TRUE(connector->Cancel(waiting));
    {
        std::lock_guard<std::mutex> lock(results.monitor.Mutex());
        ASSERT_EQ(results.results.size(), 1u) << "reported in Cancel";
        EXPECT_EQ(results.results[0].code, 2);
    }

    ASSERT_NE(connector->Connect("z", 7, &results, UNKNOWN_PEER), nullptr);
    OrbalConnector::RefuseNextCancelTaskForTest();
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread stopper([&] {
        connector->Stop();
        std::lock_guard<std::mutex> lock(m);
        stopped = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; })) {
            ADD_FAILURE() << "Stop did not end";
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    stopper.join();
    ASSERT_EQ(results.results.size(), 3u);
    for (const Result& r : results.results) EXPECT_EQ(r.code, 2);
    connector->Release();
}

}  // namespace
