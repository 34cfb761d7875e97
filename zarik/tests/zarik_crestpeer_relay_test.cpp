// The crestpeer's TCP relay against raw peers: bind, join and the pipe both
// ways (bytes sent with the join included), refused joins and binds, and a
// side that reads nothing: the relay holds a bounded amount for it and ends
// the pair, and keeps serving others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ZarikProcessSupport.h"
#include "testsupport.h"

namespace {

using zariktest::CrestpeerProcess;
using zariktest::RawQuorPeer;
using zariktest::RawSocket;
using zariktest::ResultCode;

constexpr uint16_t kBind = 0x1009;
constexpr uint16_t kBindAck = 0x9009;
constexpr uint16_t kJoin = 0x100A;
constexpr uint16_t kJoinAck = 0x900A;
constexpr uint16_t kInitComplete = 0x100B;

// The relay limits the broker runs with here.
constexpr size_t kRelayBuffer = 65536;
constexpr size_t kReadChunk = 16384;

std::string BindBody(const std::string& account) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("Account"), wisp::Variant(account.c_str()));
    map.Insert(wisp::Variant("AuthKey"), wisp::Variant(""));
    map.Insert(wisp::Variant("QoS"), wisp::Variant(0));
    return zariktest::MapBody(map);
}

std::string JoinBody(const std::string& ticket) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("RelaySessionTicket"), wisp::Variant(ticket.c_str()));
    return zariktest::MapBody(map);
}

class CrestpeerRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker = std::make_unique<CrestpeerProcess>(
            dir, "cp", 0,
            std::vector<std::string>{"--relay-buffer", std::to_string(kRelayBuffer), "--relay-stall-ms", "400"});
        // Relays are made only for ids bound at the broker.
        for (const char* id : {"peer-a", "x"}) contacts.push_back(BindContact(id));
    }
    zariktest::RawQuorPeer BindContact(const std::string& id) {
        RawQuorPeer peer = RawQuorPeer::Connect(broker->port);
        wisp::VariantMap map;
        map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(id.c_str()));
        EXPECT_TRUE(peer.Send(0x1001, 1, id, "", zariktest::MapBody(map)));
        auto ack = peer.ReadCommand(0x9001);
        EXPECT_TRUE(ack.has_value() && ResultCode(ack->body) == 0) << id;
        return peer;
    }
    // A bound relay session: its ticket (empty when refused).
    std::string Bind(RawQuorPeer& peer, const std::string& account) {
        EXPECT_TRUE(peer.Send(kBind, 3, account, "RELAY", BindBody(account)));
        auto ack = peer.ReadCommand(kBindAck);
        EXPECT_TRUE(ack.has_value());
        if (!ack || ResultCode(ack->body) != 0) return std::string();
        EXPECT_EQ(ack->trid, 3u);
        return zariktest::MapText(zariktest::ReadMap(ack->body), "RelaySessionTicket");
    }
    // Binder and joiner piped together; the joiner's `early` bytes go with its join.
    void Pair(RawQuorPeer* binder, RawQuorPeer* joiner, const std::string& early = "") {
        *binder = RawQuorPeer::Connect(broker->port);
        *joiner = RawQuorPeer::Connect(broker->port);
        const std::string ticket = Bind(*binder, "peer-a");
        ASSERT_EQ(ticket.size(), 32u);
        lastTicket = ticket;
        ASSERT_TRUE(joiner->SendRaw(zariktest::BuildQuor(kJoin, 4, "peer-b", "RELAY", JoinBody(ticket)) + early));
        auto ack = joiner->ReadCommand(kJoinAck);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ResultCode(ack->body), 0);
        ASSERT_TRUE(binder->ReadCommand(kInitComplete).has_value());
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::unique_ptr<CrestpeerProcess> broker;
    std::vector<RawQuorPeer> contacts;
    std::string lastTicket;
};

TEST_F(CrestpeerRelayTest, JoinedConnectionsCarryBytesBothWays) {
    RawQuorPeer a;
    RawQuorPeer b;
    Pair(&a, &b, "early");
    RawSocket& sa = a.Socket();
    RawSocket& sb = b.Socket();
    EXPECT_EQ(a.ReadRaw(5), "early");
    ASSERT_TRUE(sa.Write("ping, and bytes that look like nothing"));
    EXPECT_EQ(b.ReadRaw(38), "ping, and bytes that look like nothing");
    // A Quor packet is just bytes now.
    const std::string packet = zariktest::BuildQuor(kBind, 1, "x", "RELAY", BindBody("x"));
    ASSERT_TRUE(sb.Write(packet));
    EXPECT_EQ(a.ReadRaw(packet.size()), packet);
    EXPECT_EQ(broker->Control("relays"), "relays 1 0 0\n");
    // One side closes: the other gets its close.
    sa.Close();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) sb.ReadSome(100, &closed);
    EXPECT_TRUE(closed);
}

TEST_F(CrestpeerRelayTest, UnknownOrUsedTicketsAndBadBindsAreRefused) {
    RawQuorPeer a;
    RawQuorPeer b;
    Pair(&a, &b);
    // A ticket joins once; an unknown one not at all: refused and closed.
    for (const std::string& ticket : {lastTicket, std::string(32, '0')}) {
        RawQuorPeer late = RawQuorPeer::Connect(broker->port);
        ASSERT_TRUE(late.Send(kJoin, 5, "peer-c", "RELAY", JoinBody(ticket)));
        auto refused = late.ReadCommand(kJoinAck);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(ResultCode(refused->body), 1);
        EXPECT_TRUE(late.WaitClosed());
    }
    // Bind bodies without an account, or not a map at all.
    struct Case {
        const char* name;
        std::string body;
    };
    wisp::VariantMap noAccount;
    noAccount.Insert(wisp::Variant("QoS"), wisp::Variant(0));
    wisp::VariantMap textQos;
    textQos.Insert(wisp::Variant("Account"), wisp::Variant("x"));
    textQos.Insert(wisp::Variant("QoS"), wisp::Variant("0"));
    const Case cases[] = {
        {"no account", zariktest::MapBody(noAccount)},
        {"QoS as text", zariktest::MapBody(textQos)},
        {"not Hessian", "\x01\x02\x03"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        RawQuorPeer peer = RawQuorPeer::Connect(broker->port);
        ASSERT_TRUE(peer.Send(kBind, 6, "x", "RELAY", c.body));
        auto ack = peer.ReadCommand(kBindAck);
        ASSERT_TRUE(ack.has_value()) << c.name;
        EXPECT_EQ(ResultCode(ack->body), 1) << c.name;
        // The same connection may still bind properly.
        EXPECT_EQ(Bind(peer, "x").size(), 32u) << c.name;
    }
    // Binders that left took their sessions with them.
    std::string relays;
    for (int i = 0; i < 500 && relays != "relays 1 0 0\n"; ++i) {
        relays = broker->Control("relays");
        if (relays != "relays 1 0 0\n") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(relays, "relays 1 0 0\n");
}

TEST_F(CrestpeerRelayTest, SideThatReadsNothingIsHeldToTheLimitAndDropped) {
    RawQuorPeer a;
    RawQuorPeer b;
    Pair(&a, &b);
    // A writes far more than every buffer on the way can hold; B reads none.
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        const std::string chunk(65536, 'z');
        for (int i = 0; i < 1024; ++i) {
            if (!a.Socket().Write(chunk)) return;
            written += chunk.size();
        }
    });
    writer.join();  // ends when the broker drops the pair
    EXPECT_LT(written.load(), 1024u * 65536u);
    // The relay held at most its limit and one read for B.
    std::string drop;
    for (int i = 0; i < 500 && drop.empty(); ++i) {
        const std::string out = broker->Output();
        const size_t at = out.find("relaydrop buffered=");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            drop = out.substr(at + 19, out.find('\n', at) - at - 19);
        if (drop.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(drop.empty()) << broker->Output();
    EXPECT_GT(std::stoul(drop), 0u);
    EXPECT_LE(std::stoul(drop), kRelayBuffer + kReadChunk);
    EXPECT_TRUE(b.WaitClosed());
    // Others are served as before.
    RawQuorPeer c;
    RawQuorPeer d;
    Pair(&c, &d);
    ASSERT_TRUE(c.Socket().Write("after"));
    EXPECT_EQ(d.ReadRaw(5), "after");
    EXPECT_EQ(broker->Control("relays"), "relays 1 0 0\n");
}

// A pipe through which nothing goes ends once the idle limit passes, and
// its room with it; one that carries bytes (one way is enough) goes on.
TEST_F(CrestpeerRelayTest, IdlePipeEndsAtTheIdleLimitWhileABusyOneGoesOn) {
    broker =
        std::make_unique<CrestpeerProcess>(dir, "cp-idle", 0, std::vector<std::string>{"--relay-idle-ms", "4000"});
    contacts.clear();
    contacts.push_back(BindContact("peer-a"));
    RawQuorPeer idleA;
    RawQuorPeer idleB;
    Pair(&idleA, &idleB);
    RawQuorPeer busyA;
    RawQuorPeer busyB;
    Pair(&busyA, &busyB);
    // A byte a tenth of a second through the busy pipe, until the idle one
    // is ended (a minute at most).
    bool idleEnded = false;
    for (int i = 0; i < 600 && !idleEnded; ++i) {
        ASSERT_TRUE(busyB.Socket().Write("x"));
        idleA.Socket().ReadSome(100, &idleEnded);
    }
    EXPECT_TRUE(idleEnded) << broker->Output();
    EXPECT_TRUE(idleB.WaitClosed());
    EXPECT_NE(broker->Output().find("refused relay-idle 127.0.0.1 peer-a"), std::string::npos) << broker->Output();
    // The busy pipe still carries bytes, both ways.
    EXPECT_EQ(busyA.ReadRaw(1).substr(0, 1), "x");
    ASSERT_TRUE(busyA.Socket().Write("y"));
    EXPECT_EQ(busyB.ReadRaw(1), "y");
    EXPECT_EQ(broker->Control("relays"), "relays 1 0 0\n");
}

// The endpoints' sessions through a pipe have no keep-alive of their own,
// and one side may have nothing to send for a while (a peer uploading
// slowly saves up for a whole slice): a pipe is not held to the limit of a
// connection that asks nothing. Once a connection opened after the pipe
// went quiet has been ended by that limit, the pipe still carries bytes
// both ways.
TEST_F(CrestpeerRelayTest, QuietPipeOutlastsTheLimitOfConnectionsThatAskNothing) {
    broker = std::make_unique<CrestpeerProcess>(dir, "cp-quiet", 0, std::vector<std::string>{"--idle-ms", "2000"});
    contacts.clear();
    contacts.push_back(BindContact("peer-a"));
    RawQuorPeer a;
    RawQuorPeer b;
    Pair(&a, &b);
    RawSocket asksNothing = RawSocket::Connect(broker->port);
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) asksNothing.ReadSome(100, &ended);
    ASSERT_TRUE(ended) << broker->Output();
    EXPECT_NE(broker->Output().find("refused idle 127.0.0.1"), std::string::npos) << broker->Output();
    ASSERT_TRUE(a.Socket().Write("after the quiet"));
    EXPECT_EQ(b.ReadRaw(15), "after the quiet");
    ASSERT_TRUE(b.Socket().Write("and back"));
    EXPECT_EQ(a.ReadRaw(8), "and back");
    EXPECT_EQ(broker->Output().find("relay-idle"), std::string::npos) << broker->Output();
}

}  // namespace
