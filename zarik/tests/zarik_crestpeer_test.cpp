// The crestpeer broker against raw peers: bind, route, route failure, and
// input that is malformed, oversized or dripped byte by byte, after each of
// which the broker keeps serving the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZarikProcessSupport.h"
#include "testsupport.h"
#include "zarikcontactnetwork/ContactProtocol.h"

namespace {

using namespace ContactProtocol;
using zariktest::CrestpeerProcess;
using zariktest::RawQuorPeer;
using zariktest::RawSocket;

class CrestpeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A second binder of a live id waits this long for the holder's answer.
        broker = std::make_unique<CrestpeerProcess>(dir, "cp", 0, std::vector<std::string>{"--bind-probe-ms", "2000"});
        x = Bind("peer-x");
        y = Bind("peer-y");
    }
    RawQuorPeer Bind(const std::string& id) {
        RawQuorPeer peer = RawQuorPeer::Connect(broker->port);
        wisp::VariantMap map;
        map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(id.c_str()));
        EXPECT_TRUE(peer.Send(P2P_Bind, 9, id, "", zariktest::MapBody(map)));
        auto ack = peer.ReadCommand(P2P_BindAck);
        EXPECT_TRUE(ack.has_value());
        if (ack) {
            EXPECT_EQ(ack->trid, 9u);
            wisp::Variant code;
            EXPECT_TRUE(zariktest::ReadMap(ack->body).Get(wisp::Variant("ResultCode"), code));
            EXPECT_EQ(code.GetType(), wisp::Variant::TYPE_CHAR);
            EXPECT_EQ(code.GetChar(), 0);
        }
        return peer;
    }
    std::string Route(const std::string& data) {
        wisp::VariantMap map;
        map.Insert(wisp::Variant("ChannelKey"), wisp::Variant("1:peer-x"));
        map.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
        map.Insert(wisp::Variant("Data"), zariktest::BinaryValue(data));
        return zariktest::MapBody(map);
    }
    // X reaches Y through the broker, and Y's ping is answered.
    void ExpectServing(const std::string& data) {
        ASSERT_TRUE(x.Send(P2P_Route, 5, "peer-x", "peer-y", Route(data)));
        auto routed = y.ReadCommand(P2P_Route);
        ASSERT_TRUE(routed.has_value()) << data;
        EXPECT_EQ(routed->field6, "peer-x");
        EXPECT_EQ(zariktest::MapText(zariktest::ReadMap(routed->body), "Data"), data);
        ASSERT_TRUE(y.Send(P2P_Ping, 6, "", "", ""));
        ASSERT_TRUE(y.ReadCommand(P2P_Pong).has_value());
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::unique_ptr<CrestpeerProcess> broker;
    RawQuorPeer x;
    RawQuorPeer y;
};

TEST_F(CrestpeerTest, RoutesByBindingAndReturnsUndeliverableRoutes) {
    // The sender is named by its binding, whatever it wrote.
    ASSERT_TRUE(x.Send(P2P_Route, 5, "forged", "peer-y", Route("hello")));
    auto routed = y.ReadCommand(P2P_Route);
    ASSERT_TRUE(routed.has_value());
    EXPECT_EQ(routed->field6, "peer-x");
    EXPECT_EQ(routed->field7, "peer-y");
    EXPECT_EQ(routed->trid, 5u);
    // An unbound destination: the whole packet comes back.
    const std::string body = Route("lost");
    ASSERT_TRUE(x.Send(P2P_Route, 7, "peer-x", "nobody", body));
    auto fail = x.ReadCommand(P2P_RouteFail);
    ASSERT_TRUE(fail.has_value());
    EXPECT_EQ(fail->field6, "nobody");
    EXPECT_EQ(zariktest::MapText(zariktest::ReadMap(fail->body), "Data"),
              zariktest::BuildQuor(P2P_Route, 7, "peer-x", "nobody", body));
    // Unbind is acknowledged; routes to it fail afterwards.
    ASSERT_TRUE(y.Send(P2P_Unbind, 8, "peer-y", "", ""));
    ASSERT_TRUE(y.ReadCommand(P2P_UnbindAck).has_value());
    ASSERT_TRUE(x.Send(P2P_Route, 9, "peer-x", "peer-y", Route("gone")));
    EXPECT_TRUE(x.ReadCommand(P2P_RouteFail).has_value());
}

TEST_F(CrestpeerTest, BadInputLeavesTheOtherPeersServed) {
    ExpectServing("before");
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    };
    // A header announcing a body far larger than anything kept.
    const std::string bigBody(0x20000, 'x');
    const std::string oversized = zariktest::BuildQuor(P2P_Route, 1, "a", "b", bigBody);
    const Case cases[] = {
        {"garbage", std::string(64, '\xFF'), true},
        {"bad magic", std::string("\x00\x10\x00\x08\x00\x00\x00\x00", 8), true},
        {"oversized", oversized, true},
        {"route unbound", zariktest::BuildQuor(P2P_Route, 1, "a", "peer-y", "junk"), true},
        {"bind without id", zariktest::BuildQuor(P2P_Bind, 1, "", "", "not hessian"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawQuorPeer bad = RawQuorPeer::Connect(broker->port);
        bad.SendRaw(c.bytes);
        if (c.closes) {
            EXPECT_TRUE(bad.WaitClosed());
        } else {
            auto ack = bad.ReadCommand(P2P_BindAck);
            ASSERT_TRUE(ack.has_value());
            wisp::Variant code;
            zariktest::ReadMap(ack->body).Get(wisp::Variant("ResultCode"), code);
            EXPECT_EQ(code.GetChar(), 1);
        }
        ExpectServing(c.name);
    }
    // A packet dripped one byte at a time, with the others served meanwhile.
    RawQuorPeer drip = RawQuorPeer::Connect(broker->port);
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant("peer-z"));
    const std::string bind = zariktest::BuildQuor(P2P_Bind, 3, "peer-z", "", zariktest::MapBody(map));
    for (size_t i = 0; i < bind.size(); ++i) {
        ASSERT_TRUE(drip.SendRaw(bind.substr(i, 1)));
        if (i % 16 == 0) ExpectServing("drip " + std::to_string(i));
    }
    ASSERT_TRUE(drip.ReadCommand(P2P_BindAck).has_value());
    EXPECT_TRUE(broker->IsBound("peer-z"));
    // A peer that stops halfway through a packet holds up nobody.
    RawQuorPeer half = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(half.SendRaw(bind.substr(0, bind.size() / 2)));
    ExpectServing("after half");
}

// The result code of a bind's answer (-1: none came).
int BindResult(RawQuorPeer& peer) {
    auto ack = peer.ReadCommand(P2P_BindAck);
    if (!ack) return -1;
    wisp::Variant code;
    if (!zariktest::ReadMap(ack->body).Get(wisp::Variant("ResultCode"), code)) return -1;
    return code.GetChar();
}

TEST_F(CrestpeerTest, SecondBindingOfAnIdWinsOnlyAgainstASilentHolder) {
    // The holder is sent a keep-alive: answered, it keeps its id and the
    // newcomer is refused; a holder that stays silent (a half-open session)
    // is kicked and the newcomer bound.
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant("peer-x"));
    const std::string bind = zariktest::MapBody(map);

    RawQuorPeer stranger = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(stranger.Send(P2P_Bind, 4, "peer-x", "", bind));
    auto ping = x.ReadCommand(P2P_Ping);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->field7, "peer-x");
    // A third binder meanwhile is refused at once.
    RawQuorPeer third = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(third.Send(P2P_Bind, 5, "peer-x", "", bind));
    EXPECT_EQ(BindResult(third), 1);
    ASSERT_TRUE(x.Send(P2P_Pong, 0, "", "", ""));
    EXPECT_EQ(BindResult(stranger), 1);
    EXPECT_NE(broker->Output().find("refused bind-taken 127.0.0.1 peer-x"), std::string::npos) << broker->Output();
    EXPECT_EQ(broker->Output().find("rebound peer-x"), std::string::npos) << broker->Output();
    ExpectServing("after the refused takeover");

    // Now x stays silent: the newcomer gets the id once the probe time is
    // over, and x is told.
    RawQuorPeer newer = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(newer.Send(P2P_Bind, 9, "peer-x", "", bind));
    EXPECT_EQ(BindResult(newer), 0);
    auto kick = x.ReadCommand(P2P_Kick);
    ASSERT_TRUE(kick.has_value());
    EXPECT_EQ(kick->field7, "peer-x");
    EXPECT_TRUE(x.WaitClosed());
    EXPECT_TRUE(broker->IsBound("peer-x"));
    EXPECT_NE(broker->Output().find("rebound peer-x 127.0.0.1 127.0.0.1"), std::string::npos) << broker->Output();
    // Routes reach the newer binding.
    wisp::VariantMap route;
    route.Insert(wisp::Variant("ChannelKey"), wisp::Variant("1:peer-y"));
    route.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
    route.Insert(wisp::Variant("Data"), zariktest::BinaryValue("to newer"));
    ASSERT_TRUE(y.Send(P2P_Route, 5, "peer-y", "peer-x", zariktest::MapBody(route)));
    auto routed = newer.ReadCommand(P2P_Route);
    ASSERT_TRUE(routed.has_value());
    EXPECT_EQ(zariktest::MapText(zariktest::ReadMap(routed->body), "Data"), "to newer");
    // Once the newer one goes, the id is free.
    newer.Close();
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !broker->IsBound("peer-x");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// A claim waits for the broker's probe of the holder, not for anything the
// claimant could send: a broker whose idle limit is shorter than its probe
// time (here 500 ms against 2 s) answers the claim all the same, whether
// the holder stays silent (the claimant gets the id) or answers (the
// claimant is refused and may try again).
TEST_F(CrestpeerTest, ClaimOutlastsAnIdleLimitShorterThanTheProbe) {
    broker = std::make_unique<CrestpeerProcess>(dir, "cp-short-idle", 0,
                                                std::vector<std::string>{"--bind-probe-ms", "2000", "--idle-ms", "500"});
    RawQuorPeer holder = Bind("peer-z");
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant("peer-z"));
    const std::string bind = zariktest::MapBody(map);
    RawQuorPeer refused = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(refused.Send(P2P_Bind, 4, "peer-z", "", bind));
    ASSERT_TRUE(holder.ReadCommand(P2P_Ping).has_value());
    // The holder answers once the claim has waited past the idle limit.
    bool idleSeen = false;
    RawSocket asksNothing = RawSocket::Connect(broker->port);
    asksNothing.ReadSome(10000, &idleSeen);
    ASSERT_TRUE(idleSeen) << broker->Output();
    ASSERT_TRUE(holder.Send(P2P_Pong, 0, "", "", ""));
    EXPECT_EQ(BindResult(refused), 1) << broker->Output();
    // Now it stays silent: the claimant gets the id when the probe is over.
    RawQuorPeer claimant = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(claimant.Send(P2P_Bind, 5, "peer-z", "", bind));
    EXPECT_EQ(BindResult(claimant), 0) << broker->Output();
    EXPECT_NE(broker->Output().find("rebound peer-z 127.0.0.1 127.0.0.1"), std::string::npos) << broker->Output();
}

// The refusals a broker's output shows for an id: "refused bind-taken ..."
// lines, each standing for one refusal or for its "count=N".
struct PrintedRefusals {
    size_t lines = 0;
    size_t refusals = 0;
};
PrintedRefusals PrintedClaimRefusals(const std::string& output, const std::string& id) {
    PrintedRefusals printed;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("refused bind-taken ", 0) != 0) continue;
        const size_t count = line.find(" count=");
        const std::string who = line.substr(0, count);
        if (who.size() < id.size() + 1 || who.compare(who.size() - id.size() - 1, std::string::npos, " " + id) != 0)
            continue;
        ++printed.lines;
        printed.refusals += count == std::string::npos ? 1 : std::stoul(line.substr(count + 7));
    }
    return printed;
}

TEST_F(CrestpeerTest, FloodOfClaimsOnALiveIdCostsItsHolderOnePingAndTheLogOneLinePerSecond) {
    // The holder answers every ping it gets, on a thread of its own, while
    // hundreds of claims for its id come at once.
    std::atomic<bool> stop{false};
    std::atomic<int> pings{0};
    std::thread holder([&] {
        while (!stop.load()) {
            auto packet = x.Read(100);
            if (!packet || packet->command != P2P_Ping) continue;
            ++pings;
            x.Send(P2P_Pong, 0, "", "", "");
        }
    });
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant("peer-x"));
    const std::string bind = zariktest::MapBody(map);
    constexpr int kClaims = 300;
    const auto start = std::chrono::steady_clock::now();
    std::vector<RawQuorPeer> claimants;
    for (int i = 0; i < kClaims; ++i) {
        claimants.push_back(RawQuorPeer::Connect(broker->port));
        ASSERT_TRUE(claimants.back().Send(P2P_Bind, 4, "peer-x", "", bind)) << i;
    }
    int refused = 0;
    for (RawQuorPeer& claimant : claimants) refused += BindResult(claimant) == 1 ? 1 : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    holder.join();
    EXPECT_EQ(refused, kClaims);
    // At most one ping per started second of the flood.
    EXPECT_GE(pings.load(), 1);
    EXPECT_LE(pings.load(), static_cast<int>(seconds) + 1) << seconds << " s";
    EXPECT_NE(broker->Control("status").find(" bind-taken=" + std::to_string(kClaims)), std::string::npos)
        << broker->Control("status");
    // Every refusal is in the output once the last window has closed, in a
    // line per window.
    PrintedRefusals printed;
    for (int i = 0; i < 500; ++i) {
        printed = PrintedClaimRefusals(broker->Output(), "peer-x");
        if (printed.refusals >= static_cast<size_t>(kClaims)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(printed.refusals, static_cast<size_t>(kClaims)) << broker->Output();
    EXPECT_LE(printed.lines, static_cast<size_t>(seconds) + 3) << broker->Output();
    EXPECT_EQ(broker->Output().find("rebound peer-x"), std::string::npos) << broker->Output();
    EXPECT_TRUE(broker->IsBound("peer-x"));
    ExpectServing("after the flood of claims");
}

TEST_F(CrestpeerTest, ControlLinesNeedTheTokenOfTheServersOwnFile) {
    // The token file is for the server's user alone.
    const auto perms = std::filesystem::status(broker->tokenFile).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(broker->Token().size(), 32u);
    for (const std::string& first : {std::string("kick peer-x"), std::string("auth wrong"), std::string("auth ")}) {
        RawSocket s = RawSocket::Connect(broker->control);
        ASSERT_TRUE(s.Write(first + "\nkick peer-x\n"));
        std::string answer;
        bool closed = false;
        for (int i = 0; i < 50 && !closed; ++i) answer += s.ReadSome(200, &closed);
        EXPECT_EQ(answer, "refused\n") << first;
        EXPECT_TRUE(closed) << first;
    }
    EXPECT_TRUE(broker->IsBound("peer-x"));
    const std::string status = broker->Control("status");
    EXPECT_EQ(status.rfind("status connections=", 0), 0u) << status;
    EXPECT_NE(status.find(" control-auth=3"), std::string::npos) << status;
    EXPECT_NE(broker->Output().find("refused control-auth 127.0.0.1"), std::string::npos);
}

TEST_F(CrestpeerTest, HeaderAnnouncingFourGigabytesIsRefusedAtOnce) {
    // Only the header is sent: the broker does not wait for the body.
    RawQuorPeer big = RawQuorPeer::Connect(broker->port);
    QuorWriter writer;
    writer.Build(P2P_Route, "peer-z", "peer-y", 1, 0xFFFFFFFFu, false);
    ASSERT_TRUE(big.SendRaw(std::string(writer.GetData(), writer.GetLength())));
    EXPECT_TRUE(big.WaitClosed(10000));
    EXPECT_NE(broker->Output().find("refused too-long 127.0.0.1"), std::string::npos) << broker->Output();
    ExpectServing("after the big header");
}

class CrestpeerKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string keyFile = (dir.path() / "key").string();
        std::ofstream(keyFile) << "s3cret\n";
        broker = std::make_unique<CrestpeerProcess>(dir, "cp", 0, std::vector<std::string>{"--auth-key-file", keyFile});
    }
    // The bind's result code, with the key shown (none: no "AuthKey").
    int BindWith(RawQuorPeer& peer, const std::string& id, const char* key) {
        wisp::VariantMap map;
        map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(id.c_str()));
        if (key != nullptr) map.Insert(wisp::Variant("AuthKey"), wisp::Variant(key));
        EXPECT_TRUE(peer.Send(P2P_Bind, 2, id, "", zariktest::MapBody(map)));
        auto ack = peer.ReadCommand(P2P_BindAck);
        if (!ack) return -1;
        wisp::Variant code;
        zariktest::ReadMap(ack->body).Get(wisp::Variant("ResultCode"), code);
        return code.GetChar();
    }
    int RelayWith(RawQuorPeer& peer, uint16_t command, const std::string& account, const char* key) {
        wisp::VariantMap map;
        map.Insert(wisp::Variant("Account"), wisp::Variant(account.c_str()));
        map.Insert(wisp::Variant("AuthKey"), wisp::Variant(key));
        map.Insert(wisp::Variant("QoS"), wisp::Variant(0));
        EXPECT_TRUE(peer.Send(command, 3, account, "RELAY", zariktest::MapBody(map)));
        auto ack = peer.ReadCommand(static_cast<uint16_t>(command | 0x8000));
        if (!ack) return -1;
        wisp::Variant code;
        zariktest::ReadMap(ack->body).Get(wisp::Variant("ResultCode"), code);
        return code.GetChar();
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::unique_ptr<CrestpeerProcess> broker;
};

TEST_F(CrestpeerKeyTest, BindingsAndRelaysWithAnotherKeyAreRefused) {
    struct Case {
        const char* name;
        const char* key;
        int code;
    };
    const Case cases[] = {
        {"no key", nullptr, 1}, {"empty key", "", 1}, {"other key", "s3cres", 1},
        {"longer key", "s3cret\n", 1}, {"the key", "s3cret", 0},
    };
    std::vector<RawQuorPeer> peers;
    for (const Case& c : cases) {
        peers.push_back(RawQuorPeer::Connect(broker->port));
        EXPECT_EQ(BindWith(peers.back(), "peer-k", c.key), c.code) << c.name;
        EXPECT_EQ(broker->IsBound("peer-k"), c.code == 0) << c.name;
    }
    // Relays for the bound id: only with the key, and only for a bound id.
    RawQuorPeer relay = RawQuorPeer::Connect(broker->port);
    EXPECT_EQ(RelayWith(relay, 0x100C, "peer-k", "wrong"), 1);
    EXPECT_EQ(RelayWith(relay, 0x100C, "nobody", "s3cret"), 1);
    EXPECT_EQ(RelayWith(relay, 0x1009, "peer-k", ""), 1);
    EXPECT_EQ(RelayWith(relay, 0x1009, "peer-k", "s3cret"), 0);
    const std::string status = broker->Control("status");
    EXPECT_NE(status.find(" bind-auth-key=4"), std::string::npos) << status;
    EXPECT_NE(status.find(" relay-auth-key=2"), std::string::npos) << status;
    EXPECT_NE(status.find(" relay-unbound=1"), std::string::npos) << status;
}

}  // namespace
