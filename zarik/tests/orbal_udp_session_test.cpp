// The Orbal UDP session on loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "OrbalHost.h"
#include "OrbalWire/OrbalWire.h"
#include "OrbalWire/UDPListener.h"
#include "plat/socket.h"
#include "plat/thread.h"
#include "vuqorbaladapter/OrbalUdpSession.h"

namespace {

class Sink : public _IOrbalUdpSessionEvents {
public:
    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession*, OrbalCore::_XMemory* block, uint32_t bytes, const char* ip,
                                    uint16_t port) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(static_cast<const char*>(OrbalCore::MemoryPool::GetData(block)), bytes);
            from = std::string(ip) + ":" + std::to_string(port);
            threads.push_back(plat::CurrentThreadId());
            inCall = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !holdCalls; });
        inCall = false;
    }
    std::vector<std::string> Got() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;
    std::string from;
    std::vector<uint32_t> threads;
    bool holdCalls = false;
    bool inCall = false;
};

// A plain datagram socket on 0.0.0.0 for the other end.
class TestSocket {
public:
    explicit TestSocket(uint16_t port = 0) {
        m_fd = plat::SocketOpen(plat::SockType::kDatagram);
        plat::SockAddrIn any;
        any.family = plat::kAfInet;
        any.port = plat::HostToNet16(port);
        if (plat::SocketBind(m_fd, any) != 0) {
            plat::SocketClose(m_fd);
            m_fd = -1;
        }
    }
    ~TestSocket() {
        if (m_fd != -1) plat::SocketClose(m_fd);
    }
    bool Ok() const { return m_fd != -1; }
    uint16_t LocalPort() const {
        plat::SockAddrIn local;
        plat::SocketLocalName(m_fd, &local);
        return plat::NetToHost16(local.port);
    }
    void SendTo(const std::string& bytes, uint16_t port) {
        plat::SockAddrIn to;
        to.family = plat::kAfInet;
        to.port = plat::HostToNet16(port);
        to.address = plat::ParseIPv4("127.0.0.1");
        plat::SocketSendTo(m_fd, bytes.data(), static_cast<uint32_t>(bytes.size()), to);
    }
    std::string Receive() {
        plat::PollItem item;
        item.descriptor = m_fd;
        item.want = plat::kPollIn;
        char buffer[256];
        if (plat::SocketPoll(&item, 1, 10000) != 1) return "";
        int n = plat::SocketRecv(m_fd, buffer, sizeof(buffer));
        return std::string(buffer, n > 0 ? n : 0);
    }

    // Datagrams waiting now, taken without waiting.
    int Drain() {
        int n = 0;
        char buffer[256];
        while (plat::SocketRecvFrom(m_fd, buffer, sizeof(buffer), nullptr, false) >= 0) ++n;
        return n;
    }

private:
    int m_fd = -1;
};

// A session on a pool of its own; the pool outlives it.
struct SessionHolder {
    explicit SessionHolder(uint32_t workers = 2)
        : pool(OrbalCore::ThreadPool::CreateHandle(workers)), session(OrbalUdpSession::Create(pool)) {}
    ~SessionHolder() {
        if (session != nullptr) session->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }
    OrbalCore::ThreadPool::_THandle* pool;
    OrbalUdpSession* session;
};

TEST(OrbalUdpSessionTest, BindAnyPortSkipsATakenPort) {
    std::unique_ptr<TestSocket> blocker;
    uint16_t taken = 0;
    for (uint16_t port = 17000; port < 19000 && taken == 0; port += 7) {
        if (!TestSocket(static_cast<uint16_t>(port + 1)).Ok()) continue;
        blocker = std::make_unique<TestSocket>(port);
        if (blocker->Ok()) taken = port;
    }
    ASSERT_NE(taken, 0);
    OrbalUdpSession::SetAnyPortStartForTest(taken);
    Sink sink;  // outlives the session
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    OrbalUdpSession::SetAnyPortStartForTest(0);
    EXPECT_GT(holder.session->GetPort(), taken);
    EXPECT_LT(holder.session->GetPort(), taken + 1024);
}

TEST(OrbalUdpSessionTest, ConnectAddressFiltersSenders) {
    Sink sink;  // outlives the session
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    uint16_t port = holder.session->GetPort();
    TestSocket good, bad;
    ASSERT_TRUE(good.Ok() && bad.Ok());

    EXPECT_FALSE(holder.session->Send("x", 1)) << "no connect address yet";
    ASSERT_TRUE(holder.session->SetConnectAddress("127.0.0.1", good.LocalPort()));
    for (int i = 0; i < 3; ++i) {
        bad.SendTo("bad", port);
        good.SendTo("good" + std::to_string(i), port);
    }
    ASSERT_TRUE(sink.WaitCount(3));
    // Receive events run on several pool workers, so datagrams may be
    // reported out of order; what counts here is which ones arrive.
    std::vector<std::string> got = sink.Got();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"good0", "good1", "good2"}))
        << "same host, other port: dropped, and receiving goes on";
    EXPECT_EQ(sink.from, "127.0.0.1:" + std::to_string(good.LocalPort()));

    // Send goes to the connect address.
    ASSERT_TRUE(holder.session->Send("back", 4));
    EXPECT_EQ(good.Receive(), "back");
}

// Sends and the receive filter read the connect address without holding
// its lock across the system call: replacing it meanwhile neither frees it
// under them nor loses a send.
TEST(OrbalUdpSessionTest, ConnectAddressReplacedWhileSendsAndReceivesRun) {
    Sink sink;  // outlives the session
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    const uint16_t port = holder.session->GetPort();
    TestSocket first, second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    ASSERT_TRUE(holder.session->SetConnectAddress("127.0.0.1", first.LocalPort()));
    constexpr int kSends = 100;  // per thread: the two sockets' queues hold them all
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSends; ++i)
                if (holder.session->Send("s", 1)) ++sent;
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kSends; ++i) first.SendTo("in", port);
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(holder.session->SetConnectAddress("127.0.0.1", (i % 2 ? first : second).LocalPort()));
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sent.load(), 2 * kSends);
    EXPECT_EQ(first.Drain() + second.Drain(), 2 * kSends);
    holder.session->StopAndWait();
    for (const std::string& text : sink.Got()) EXPECT_EQ(text, "in");  // nothing from elsewhere
}

TEST(OrbalUdpSessionTest, RecvSizeAppliesToEveryReceive) {
    Sink sink;  // outlives the session
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    holder.session->SetRecvSize(10);
    int size = 0;
    holder.session->GetRecvSize(&size);
    EXPECT_EQ(size, 10);
    ASSERT_TRUE(holder.session->BindAnyPort());
    TestSocket sender;
    for (int i = 0; i < 4; ++i) sender.SendTo(std::string(100, 'd'), holder.session->GetPort());
    ASSERT_TRUE(sink.WaitCount(4));
    for (const std::string& got : sink.got) EXPECT_EQ(got.size(), 10u);
}

TEST(OrbalUdpSessionTest, StopAndWaitWaitsForARunningEvent) {
    Sink sink;  // outlives the session
    SessionHolder holder;
    sink.holdCalls = true;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    TestSocket sender;
    sender.SendTo("x", holder.session->GetPort());
    ASSERT_TRUE(sink.WaitCount(1));
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        holder.session->StopAndWait();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "the event call is still running";
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.holdCalls = false;
        EXPECT_TRUE(sink.inCall);
    }
    sink.changed.notify_all();
    stopper.join();
    EXPECT_TRUE(returned.load());
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_FALSE(sink.inCall);
    EXPECT_FALSE(holder.session->SendTo("x", 1, "127.0.0.1", 9)) << "stopped";
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kClosed);
}

TEST(OrbalUdpSessionTest, BindAgainAfterStop) {
    Sink sink;  // outlives the session
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    uint16_t port = holder.session->GetPort();
    EXPECT_FALSE(holder.session->Bind(port, nullptr, false)) << "already started";
    holder.session->StopAndWait();
    ASSERT_TRUE(holder.session->Bind(port, nullptr, false));
    TestSocket sender;
    sender.SendTo("again", port);
    ASSERT_TRUE(sink.WaitCount(1));
    EXPECT_EQ(sink.got[0], "again");
}

TEST(OrbalUdpSessionTest, EventsRunOnAWorkerOfTheSessionsPool) {
    Sink sink;
    SessionHolder holder(1);
    uint32_t worker = 0;
    ASSERT_TRUE(OrbalCore::ThreadPool::GetThreadID(holder.pool, 0, &worker));
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());

    OrbalWire::UDPListener::_THandle* listener = holder.session->GetListener();
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(OrbalWire::UDPListener::GetDefaultPort(listener), holder.session->GetPort());

    TestSocket sender;
    sender.SendTo("x", holder.session->GetPort());
    ASSERT_TRUE(sink.WaitCount(1));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.threads, std::vector<uint32_t>{worker});
}

TEST(OrbalUdpSessionTest, FailuresLeaveTheNetworkCode) {
    EXPECT_EQ(OrbalUdpSession::Create(nullptr), nullptr) << "no pool, no listener";

    TestSocket blocker;
    ASSERT_TRUE(blocker.Ok());
    Sink sink;
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    OrbalHost::SetLastError(0);
    EXPECT_FALSE(holder.session->Bind(blocker.LocalPort(), nullptr, false));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kBindListen);
    EXPECT_EQ(holder.session->GetPort(), 0) << "only a successful bind sets the port";

    EXPECT_FALSE(holder.session->SendTo("x", 1, "127.0.0.1", blocker.LocalPort()));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kClosed) << "never started";
}

TEST(OrbalUdpSessionTest, RecvTakesItsSizeModulo65536) {
    Sink sink;
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    holder.session->SetRecvSize(0);  // no automatic receives: the one below is alone
    ASSERT_TRUE(holder.session->BindAnyPort());
    EXPECT_EQ(holder.session->Recv(65536), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kInvalidArgument);
    ASSERT_EQ(holder.session->Recv(70000), 0);

    TestSocket sender;
    sender.SendTo(std::string(5000, 'r'), holder.session->GetPort());
    ASSERT_TRUE(sink.WaitCount(1));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.got[0].size(), 4464u);
}

// Each datagram to a closed port brings an ICMP answer that fails a pending
// receive; more of them than receives in flight must not leave the session deaf.
TEST(OrbalUdpSessionTest, PortUnreachableAnswersDoNotStopReceiving) {
    uint16_t closedPort;
    {
        TestSocket gone;
        ASSERT_TRUE(gone.Ok());
        closedPort = gone.LocalPort();
    }
    Sink sink;
    SessionHolder holder;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    TestSocket sender;
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(holder.session->SendTo("lost", 4, "127.0.0.1", closedPort));
        sender.SendTo("ping" + std::to_string(i), holder.session->GetPort());
        ASSERT_TRUE(sink.WaitCount(i + 1)) << "after " << i + 1 << " unreachable answers";
    }
}

}  // namespace
