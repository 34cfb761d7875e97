// Direct connections between endpoint processes (zarik_peer) that have a
// key ("AuthKey"): a raw client that reaches a keyed endpoint's listen port
// straight, as another peer's id, gets nowhere without the key, whether it
// binds there or authenticates a connection with a ticket it asked for
// itself through a broker that checks no key; two endpoints with the key
// still connect directly (TCP and UDP), two with different keys do not.
#include <gtest/gtest.h>

#include <string>

#include "TwoProcessFixture.h"
#include "ZarikProcessSupport.h"
#include "zarikconnectorcore/SignalingFrame.h"
#include "zarikcontactnetwork/ContactProtocol.h"

namespace {

using zariktest::RawQuorPeer;
using zariktest::TwoProcessTest;
using namespace ContactProtocol;

constexpr uint16_t kAuth = 0x0201;
constexpr uint16_t kAuthRes = 0x0202;

std::string BindBody(const std::string& id, const std::string& key) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(id.c_str()));
    map.Insert(wisp::Variant("PeerContactAddress"), wisp::Variant("quor://0.0.0.0:0/"));
    map.Insert(wisp::Variant("AuthKey"), wisp::Variant(key.c_str()));
    map.Insert(wisp::Variant("SvcType"), wisp::Variant("TcpContactBroker"));
    map.Insert(wisp::Variant("QoS"), wisp::Variant(0));
    return zariktest::MapBody(map);
}

// The bind's answer: its result code, or -1 when the connection closed
// without one.
int Bind(RawQuorPeer& peer, const std::string& id, const std::string& key) {
    if (!peer.Send(P2P_Bind, 1, id, "", BindBody(id, key))) return -1;
    auto ack = peer.ReadCommand(P2P_BindAck);
    if (!ack) return -1;
    wisp::Variant code;
    if (!zariktest::ReadMap(ack->body).Get(wisp::Variant("ResultCode", 0), code)) return -1;
    return code.GetChar();
}

// A TCP direct request as "peer-a" with its own ticket, for an item that
// pings an address where nobody answers (it never connects back).
std::string TcpDirectRequest(const std::string& ticket) {
    ZarikSignaling::FrameWriter body;
    body.Text16(ticket);
    body.Text8("127.0.0.1");
    body.Text8("127.0.0.1");
    body.U16(1);
    body.U32(5);  // version
    body.U32(0);  // QoS
    body.U8(0);   // not reachable from outside
    body.U32(1000);
    body.U32(0);  // service key
    body.U32(0);  // plain session
    body.U8(0);
    return body.Frame(ZarikSignaling::ZARIK_REQC_TCP_DIRECT);
}

std::string RouteBody(const std::string& channelKey, const std::string& data) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ChannelKey"), wisp::Variant(channelKey.c_str()));
    map.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
    map.Insert(wisp::Variant("Data"), zariktest::BinaryValue(data));
    return zariktest::MapBody(map);
}

class DirectKeyTest : public TwoProcessTest {
protected:
    std::unique_ptr<zariktest::ToolProcess> StartKeyed(const std::string& id, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--auth-key", "k3y"});
        return StartPeer(id, extra);
    }
};

TEST_F(DirectKeyTest, RawClientOnAKeyedListenPortGetsNowhereWithoutTheKey) {
    auto k = StartKeyed("peer-k");
    ASSERT_TRUE(k->WaitOutput("contact ")) << k->Output();
    const uint16_t listenK = static_cast<uint16_t>(std::stoul(k->LineAfter("listen ")));

    // Binding straight to the listen port as "peer-a": without the key it
    // is refused, saying that the key is why (then the connection closes);
    // with it, it is taken as a keyed broker would.
    struct BindCase {
        const char* key;
        int expected;
    };
    for (const BindCase& test : {BindCase{"", 2}, BindCase{"guess", 2}, BindCase{"k3y", 0}}) {
        SCOPED_TRACE(test.key);
        RawQuorPeer direct = RawQuorPeer::Connect(listenK);
        EXPECT_EQ(Bind(direct, "peer-a", test.key), test.expected);
        if (test.expected != 0) {
            EXPECT_TRUE(direct.WaitClosed());
        }
    }

    // The broker checks no key: a client binds there as "peer-a" and asks
    // peer-k for a direct connection with a ticket of its own...
    RawQuorPeer viaBroker = RawQuorPeer::Connect(broker->port);
    ASSERT_EQ(Bind(viaBroker, "peer-a", ""), 0);
    const std::string ticket = "7:7:peer-a";
    ASSERT_TRUE(viaBroker.Send(P2P_Route, 2, "peer-a", "peer-k", RouteBody("1:peer-a", TcpDirectRequest(ticket))));
    auto answer = viaBroker.ReadCommand(P2P_Route);
    ASSERT_TRUE(answer.has_value()) << k->Output();
    EXPECT_EQ(answer->field6, "peer-k");

    // ... and authenticates a connection to the listen port with it: the
    // ticket alone is refused (for want of the key's proof), nothing
    // reaches peer-k's host.
    RawQuorPeer direct = RawQuorPeer::Connect(listenK);
    ZarikSignaling::FrameWriter auth;
    auth.U8(1);
    auth.Text16(ticket);
    ASSERT_TRUE(direct.Send(kAuth, 1, "", "", auth.Body()));
    auto result = direct.ReadCommand(kAuthRes);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->body, std::string("\x00\x03", 2));
    direct.SendRaw("first bytes of a stranger");
    EXPECT_TRUE(direct.WaitClosed());
    EXPECT_EQ(k->Output().find("tcpaccepted"), std::string::npos) << k->Output();
}

TEST_F(DirectKeyTest, TwoKeyedEndpointsConnectDirectly) {
    auto b = StartKeyed("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartKeyed("peer-a", {"--tcp-to", b->LineAfter("contact "), "--bytes", "1048576"});
    ASSERT_TRUE(a->WaitOutput("tcpconnected peer=peer-b secure=0 relay=0")) << a->Output();
    ASSERT_TRUE(a->WaitOutput("echoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "1048576 ok");
    EXPECT_FALSE(b->LineAfter("tcpaccepted peer=peer-a first=").empty()) << b->Output();
}

TEST_F(DirectKeyTest, TwoKeyedEndpointsConnectDirectlyOverUdp) {
    auto b = StartKeyed("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartKeyed("peer-a", {"--udp-to", b->LineAfter("contact "), "--datagrams", "20", "--qos", "2"});
    ASSERT_TRUE(a->WaitOutput("udpconnected peer=peer-b")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("udpconnected peer=peer-b "), "qos=2 secure=0 relay=0");
    ASSERT_TRUE(a->WaitOutput("udpechoed ")) << a->Output();
}

TEST_F(DirectKeyTest, EndpointsWithDifferentKeysDoNotConnectDirectly) {
    auto b = StartKeyed("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--auth-key", "other", "--tcp-to", b->LineAfter("contact "), "--bytes", "10"});
    ASSERT_TRUE(a->WaitOutput("tcpfail ")) << a->Output();
    EXPECT_EQ(b->Output().find("tcpaccepted"), std::string::npos) << b->Output();
}

// An endpoint without a key that connects to a keyed one is refused with
// the reason (the keyed side connects back with its key's proof, which the
// other can neither check nor answer), instead of a connection that the
// keyed side drops at once.
TEST_F(DirectKeyTest, UnkeyedEndpointConnectingToAKeyedOneIsRefusedWithTheReason) {
    auto b = StartKeyed("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--tcp-to", b->LineAfter("contact "), "--bytes", "10"});
    ASSERT_TRUE(a->WaitOutput("tcpfail ")) << a->Output() << b->Output();
    const std::string fail = a->LineAfter("tcpfail ");
    EXPECT_EQ(fail.rfind("36 ", 0), 0u) << fail;
    EXPECT_NE(fail.find("the peer wants a key (AuthKey) and this endpoint has none"), std::string::npos) << fail;
    EXPECT_EQ(a->Output().find("tcpconnected"), std::string::npos) << a->Output();
    EXPECT_EQ(b->Output().find("tcpaccepted"), std::string::npos) << b->Output();
}

// Two endpoints the key stands between (one has none, or each has another),
// through the broker or straight (a NetChecker that connects back finds
// them reachable, so one binds to the other's listen port): the direct TCP
// or UDP connect fails at once with code 36 and the reason as the
// connecting side sees it, and nothing is accepted.
TEST_F(DirectKeyTest, TheKeyBetweenTwoEndpointsFailsTheirDirectConnectsWithTheReason) {
    zariktest::ToolProcess connectingBack(
        Path("nc-back.out"), "netchecker",
        std::vector<std::string>{"--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer", broker->Address(),
                                 "--sheaf", "127.0.0.1:" + std::to_string(sheaf.port)},
        "udp2");
    const std::string wanted = "the peer wants a key (AuthKey) and this endpoint has none";
    const std::string none = "the peer has no key (AuthKey) and this endpoint has one";
    const std::string other = "the peer's key (AuthKey) is not this endpoint's";
    const struct {
        std::string keyB;  // the peer connected to
        std::string keyA;  // the connecting one
        const std::string& reason;
    } keys[] = {{"k3y", "", wanted}, {"", "k3y", none}, {"k3y", "other", other}};
    int run = 0;
    for (const bool straight : {false, true}) {
        for (const auto& k : keys) {
            for (const bool udp : {false, true}) {
                SCOPED_TRACE(std::string(straight ? "straight" : "through the broker") + ", B key '" + k.keyB +
                             "', A key '" + k.keyA + "', " + (udp ? "UDP" : "TCP"));
                const auto peer = [&](const std::string& id, const std::string& key, std::vector<std::string> extra) {
                    if (!key.empty()) extra.insert(extra.begin(), {"--auth-key", key});
                    if (straight) {
                        extra.insert(extra.begin(),
                                     {"--netchecker", "127.0.0.1:" + std::to_string(connectingBack.Port("port")),
                                      "--id", id});
                        return std::make_unique<zariktest::ToolProcess>(Path(id + ".out"), "zarik_peer", extra, nullptr);
                    }
                    return StartPeer(id, extra);
                };
                const std::string suffix = std::to_string(++run);
                auto b = peer("peer-b" + suffix, k.keyB, {});
                ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
                const std::string contact = b->LineAfter("contact ");
                // The peer binds straight to its listen port only when it is reachable.
                EXPECT_EQ(contact.rfind("127.0.0.1:" + b->LineAfter("listen ") + " ", 0) == 0, straight) << contact;
                auto a = peer("peer-a" + suffix, k.keyA,
                              udp ? std::vector<std::string>{"--udp-to", contact, "--datagrams", "2"}
                                  : std::vector<std::string>{"--tcp-to", contact, "--bytes", "10"});
                const std::string failed = udp ? "udpfail " : "tcpfail ";
                ASSERT_TRUE(a->WaitOutput(failed)) << a->Output() << b->Output();
                const std::string fail = a->LineAfter(failed);
                EXPECT_EQ(fail.rfind("36 ", 0), 0u) << fail;
                EXPECT_NE(fail.find("[" + k.reason + "]"), std::string::npos) << fail;
                EXPECT_EQ(b->Output().find(udp ? "udpaccepted" : "tcpaccepted"), std::string::npos) << b->Output();
            }
        }
    }
}

TEST_F(DirectKeyTest, EndpointsWithDifferentKeysDoNotConnectDirectlyOverUdp) {
    auto b = StartKeyed("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--auth-key", "other", "--udp-to", b->LineAfter("contact "), "--datagrams", "2"});
    ASSERT_TRUE(a->WaitOutput("udpfail ")) << a->Output();
    EXPECT_EQ(b->Output().find("udpaccepted"), std::string::npos) << b->Output();
}

}  // namespace
