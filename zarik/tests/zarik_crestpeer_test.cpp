// The crestpeer broker against raw peers: bind, route, route failure, and
// input that is malformed, oversized or dripped byte by byte, after each of
// which the broker keeps serving the others.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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
        broker = std::make_unique<CrestpeerProcess>(dir, "cp");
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

}  // namespace
