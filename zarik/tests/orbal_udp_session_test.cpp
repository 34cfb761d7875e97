// The Orbal UDP session on loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/netsock.h"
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
            inCall = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !holdCalls; });
        inCall = false;
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;
    std::string from;
    bool holdCalls = false;
    bool inCall = false;
};

struct SessionHolder {
    OrbalUdpSession* session = OrbalUdpSession::Create(nullptr);
    ~SessionHolder() { session->Release(); }
};

TEST(OrbalUdpSessionTest, BindAnyPortSkipsATakenPort) {
    plat::UdpSocket blocker;
    uint16_t taken = 0;
    for (uint16_t port = 17000; port < 19000 && taken == 0; port += 7) {
        plat::UdpSocket probe;
        if (!probe.Open(static_cast<uint16_t>(port + 1), false)) continue;
        probe.Close();
        if (blocker.Open(port, false)) taken = port;
    }
    ASSERT_NE(taken, 0);
    OrbalUdpSession::SetAnyPortStartForTest(taken);
    SessionHolder holder;
    Sink sink;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    OrbalUdpSession::SetAnyPortStartForTest(0);
    EXPECT_GT(holder.session->GetPort(), taken);
    EXPECT_LT(holder.session->GetPort(), taken + 1024);
}

TEST(OrbalUdpSessionTest, ConnectAddressFiltersSenders) {
    SessionHolder holder;
    Sink sink;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    uint16_t port = holder.session->GetPort();
    plat::UdpSocket good, bad;
    ASSERT_TRUE(good.Open(0, false));
    ASSERT_TRUE(bad.Open(0, false));

    EXPECT_FALSE(holder.session->Send("x", 1)) << "no connect address yet";
    ASSERT_TRUE(holder.session->SetConnectAddress("127.0.0.1", good.LocalPort()));
    for (int i = 0; i < 3; ++i) {
        bad.SendTo("bad", 3, "127.0.0.1", port);
        std::string text = "good" + std::to_string(i);
        good.SendTo(text.data(), text.size(), "127.0.0.1", port);
    }
    ASSERT_TRUE(sink.WaitCount(3));
    EXPECT_EQ(sink.got, (std::vector<std::string>{"good0", "good1", "good2"}))
        << "same host, other port: dropped, and receiving goes on";
    EXPECT_EQ(sink.from, "127.0.0.1:" + std::to_string(good.LocalPort()));

    // Send goes to the connect address.
    ASSERT_TRUE(holder.session->Send("back", 4));
    char buffer[16];
    int n = good.RecvFrom(buffer, sizeof(buffer), nullptr, nullptr, 5000);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "back");
}

TEST(OrbalUdpSessionTest, RecvSizeAppliesToEveryReceive) {
    SessionHolder holder;
    Sink sink;
    holder.session->SetEvents(&sink);
    holder.session->SetRecvSize(10);
    int size = 0;
    holder.session->GetRecvSize(&size);
    EXPECT_EQ(size, 10);
    ASSERT_TRUE(holder.session->BindAnyPort());
    plat::UdpSocket sender;
    ASSERT_TRUE(sender.Open(0, false));
    std::string datagram(100, 'd');
    for (int i = 0; i < 4; ++i) sender.SendTo(datagram.data(), datagram.size(), "127.0.0.1", holder.session->GetPort());
    ASSERT_TRUE(sink.WaitCount(4));
    for (const std::string& got : sink.got) EXPECT_EQ(got.size(), 10u);
}

TEST(OrbalUdpSessionTest, StopAndWaitWaitsForARunningEvent) {
    SessionHolder holder;
    Sink sink;
    sink.holdCalls = true;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    plat::UdpSocket sender;
    ASSERT_TRUE(sender.Open(0, false));
    sender.SendTo("x", 1, "127.0.0.1", holder.session->GetPort());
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
}

TEST(OrbalUdpSessionTest, BindAgainAfterStop) {
    SessionHolder holder;
    Sink sink;
    holder.session->SetEvents(&sink);
    ASSERT_TRUE(holder.session->BindAnyPort());
    uint16_t port = holder.session->GetPort();
    EXPECT_FALSE(holder.session->Bind(port, nullptr, false)) << "already started";
    holder.session->StopAndWait();
    ASSERT_TRUE(holder.session->Bind(port, nullptr, false));
    plat::UdpSocket sender;
    ASSERT_TRUE(sender.Open(0, false));
    sender.SendTo("again", 5, "127.0.0.1", port);
    ASSERT_TRUE(sink.WaitCount(1));
    EXPECT_EQ(sink.got[0], "again");
}

}  // namespace
