// The alive checker: ping and pong between two checkers on loopback, the
// handler map, and the datagrams' bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "VuqBase/QuorReader.h"
#include "ZarikTestSupport.h"
#include "zarik/ZarikAliveChecker.h"

namespace {

using tcptest::Monitor;
using tcptest::Pool;

struct Pong {
    int trid;
    std::string peer;
    std::string ip;
    uint16_t port;
};

class Handler : public _IZarikAliveChecker_ResultHandler {
public:
    void ZarikAliveChecker_OnReceivePong(int trid, const char* peer, const char* ip, uint16_t port) override {
        monitor.Update([&] { pongs.push_back({trid, peer, ip, port}); });
    }
    bool WaitCount(size_t n) {
        return monitor.WaitFor([&] { return pongs.size() >= n; });
    }
    Monitor monitor;
    std::vector<Pong> pongs;
};

// Releases a checker at the end of a test (its destructor is private).
struct CheckerRef {
    explicit CheckerRef(ZarikAliveChecker* c) : checker(c) {}
    ~CheckerRef() { checker->Release(); }
    ZarikAliveChecker* operator->() { return checker; }
    ZarikAliveChecker* checker;
};

class ZarikAliveCheckerTest : public ::testing::Test {
protected:
    Pool pool;
    CheckerRef a{new ZarikAliveChecker()};
    CheckerRef b{new ZarikAliveChecker()};

    void StartBoth() {
        ASSERT_TRUE(a->Start(pool.handle, "peer-a", 0));
        ASSERT_TRUE(b->Start(pool.handle, "peer-b", 0));
        ASSERT_NE(a->GetPort(), 0);
        ASSERT_NE(b->GetPort(), 0);
    }
};

TEST_F(ZarikAliveCheckerTest, PingIsAnsweredWithPongToItsHandler) {
    StartBoth();
    Handler handler;
    const int trid = a->SendPing("peer-b", "127.0.0.1", b->GetPort(), &handler);
    EXPECT_EQ(trid, 1);
    ASSERT_TRUE(handler.WaitCount(1));
    EXPECT_EQ(handler.pongs[0].trid, 1);
    EXPECT_EQ(handler.pongs[0].peer, "peer-b");
    EXPECT_EQ(handler.pongs[0].ip, "127.0.0.1");
    EXPECT_EQ(handler.pongs[0].port, b->GetPort());
    EXPECT_EQ(a->GetPendingPingCount(), 0u);
}

TEST_F(ZarikAliveCheckerTest, EachPongReachesOnlyTheHandlerOfItsTransaction) {
    StartBoth();
    Handler first, second;
    // A target that never answers keeps the first ping open.
    zariktest::UdpSink silent;
    EXPECT_EQ(a->SendPing("nobody", "127.0.0.1", silent.port, &first), 1);
    EXPECT_EQ(a->SendPing("peer-b", "127.0.0.1", b->GetPort(), &second), 2);
    ASSERT_TRUE(second.WaitCount(1));
    EXPECT_EQ(second.pongs[0].trid, 2);
    EXPECT_TRUE(first.pongs.empty());
    EXPECT_EQ(a->GetPendingPingCount(), 1u);
    // The silent target got a ping: command 0x0501, sender and target ids.
    auto ping = silent.Receive();
    ASSERT_TRUE(ping);
    QuorReader reader;
    ASSERT_GT(reader.Parse(ping->data(), ping->size()), 0);
    EXPECT_EQ(reader.GetCmmd(), 0x0501);
    EXPECT_STREQ(reader.GetField6Text(), "peer-a");
    EXPECT_STREQ(reader.GetField7Text(), "nobody");
    EXPECT_EQ(reader.GetTrID(), 1u);
    EXPECT_EQ(reader.GetPayloadSize(), 0u);
    a->CancelPing(1);
    EXPECT_EQ(a->GetPendingPingCount(), 0u);
}

TEST_F(ZarikAliveCheckerTest, SecondPongWithTheSameIdCallsNobody) {
    ASSERT_TRUE(a->Start(pool.handle, "peer-a", 0));
    zariktest::UdpSink target;
    Handler handler;
    const int trid = a->SendPing("t", "127.0.0.1", target.port, &handler);
    ASSERT_TRUE(target.Receive());
    const std::string pong = ZarikAliveChecker::BuildPacket(ZarikAliveChecker::kCommandPong, "t", "peer-a", trid);
    a->OnDatagram(reinterpret_cast<const uint8_t*>(pong.data()), static_cast<uint32_t>(pong.size()), "127.0.0.1", 9);
    a->OnDatagram(reinterpret_cast<const uint8_t*>(pong.data()), static_cast<uint32_t>(pong.size()), "127.0.0.1", 9);
    ASSERT_EQ(handler.pongs.size(), 1u);
    EXPECT_EQ(handler.pongs[0].peer, "t");
    EXPECT_EQ(handler.pongs[0].port, 9);
    // Cancelling an id already answered changes nothing.
    a->CancelPing(trid);
    EXPECT_EQ(handler.pongs.size(), 1u);
}

TEST_F(ZarikAliveCheckerTest, CancelledPingIsNeverReported) {
    ASSERT_TRUE(a->Start(pool.handle, "peer-a", 0));
    Handler handler;
    const int trid = a->SendPing("t", "127.0.0.1", 9, &handler);
    a->CancelPing(trid);
    const std::string pong = ZarikAliveChecker::BuildPacket(ZarikAliveChecker::kCommandPong, "t", "peer-a", trid);
    a->OnDatagram(reinterpret_cast<const uint8_t*>(pong.data()), static_cast<uint32_t>(pong.size()), "127.0.0.1", 9);
    EXPECT_TRUE(handler.pongs.empty());
}

TEST_F(ZarikAliveCheckerTest, PingFromAPeerIsAnsweredThoughNoneWasSent) {
    ASSERT_TRUE(b->Start(pool.handle, "peer-b", 0));
    zariktest::UdpSink peer;
    const std::string ping = ZarikAliveChecker::BuildPacket(ZarikAliveChecker::kCommandPing, "stranger", "peer-b", 77);
    // Sent from the sink's own socket so that the pong comes back to it.
    plat::SockAddrIn to = wiretest::Loopback(b->GetPort());
    const int fd = plat::SocketOpen(plat::SockType::kDatagram);
    plat::SockAddrIn from = wiretest::Loopback(0);
    ASSERT_EQ(plat::SocketBind(fd, from), 0);
    plat::SockAddrIn bound;
    plat::SocketLocalName(fd, &bound);
    ASSERT_GT(plat::SocketSendTo(fd, ping.data(), static_cast<uint32_t>(ping.size()), to), 0);
    plat::PollItem item;
    item.descriptor = fd;
    item.want = plat::kPollIn;
    ASSERT_EQ(plat::SocketPoll(&item, 1, 10000), 1);
    char buffer[2048];
    const int got = plat::SocketRecvFrom(fd, buffer, sizeof(buffer), nullptr);
    plat::SocketClose(fd);
    ASSERT_GT(got, 0);
    const std::string expected = ZarikAliveChecker::BuildPacket(ZarikAliveChecker::kCommandPong, "peer-b", "stranger", 77);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), expected);
    QuorReader reader;
    ASSERT_GT(reader.Parse(buffer, static_cast<size_t>(got)), 0);
    EXPECT_EQ(reader.GetCmmd(), 0x8501);
    EXPECT_TRUE(reader.IsReply());
}

// A handler may cancel pings from inside its call (the map lock is re-entrant).
TEST_F(ZarikAliveCheckerTest, HandlerMayCancelPingsFromItsCall) {
    ASSERT_TRUE(a->Start(pool.handle, "peer-a", 0));
    struct Canceller : Handler {
        ZarikAliveChecker* checker = nullptr;
        int other = 0;
        void ZarikAliveChecker_OnReceivePong(int trid, const char* peer, const char* ip, uint16_t port) override {
            checker->CancelPing(other);
            Handler::ZarikAliveChecker_OnReceivePong(trid, peer, ip, port);
        }
    } handler;
    handler.checker = a.checker;
    const int first = a->SendPing("t", "127.0.0.1", 9, &handler);
    handler.other = a->SendPing("u", "127.0.0.1", 9, &handler);
    const std::string pong = ZarikAliveChecker::BuildPacket(ZarikAliveChecker::kCommandPong, "t", "peer-a", first);
    a->OnDatagram(reinterpret_cast<const uint8_t*>(pong.data()), static_cast<uint32_t>(pong.size()), "127.0.0.1", 9);
    EXPECT_EQ(handler.pongs.size(), 1u);
    EXPECT_EQ(a->GetPendingPingCount(), 0u);
}

TEST_F(ZarikAliveCheckerTest, OtherDatagramsAreIgnored) {
    ASSERT_TRUE(a->Start(pool.handle, "peer-a", 0));
    Handler handler;
    const int trid = a->SendPing("t", "127.0.0.1", 9, &handler);
    const std::string other = ZarikAliveChecker::BuildPacket(0x0502, "t", "peer-a", trid);
    const std::string pong = ZarikAliveChecker::BuildPacket(ZarikAliveChecker::kCommandPong, "t", "peer-a", trid);
    const std::string inputs[] = {other, pong.substr(0, pong.size() - 1), "i-not-a-packet", std::string(1, '\xCF')};
    for (const std::string& input : inputs) {
        a->OnDatagram(reinterpret_cast<const uint8_t*>(input.data()), static_cast<uint32_t>(input.size()), "1.2.3.4", 1);
    }
    a->OnDatagram(nullptr, 0, nullptr, 0);
    EXPECT_TRUE(handler.pongs.empty());
    EXPECT_EQ(a->GetPendingPingCount(), 1u);
}

TEST_F(ZarikAliveCheckerTest, StartOnABusyPortFailsAndARestartRebinds) {
    ASSERT_TRUE(a->Start(pool.handle, "peer-a", 0));
    EXPECT_FALSE(b->Start(pool.handle, "peer-b", a->GetPort()));
    EXPECT_TRUE(b->Start(pool.handle, "peer-b", 0));
}

}  // namespace
