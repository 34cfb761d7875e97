// The connector's reading of first requests on new channels, its tickets and
// its answer to direct-session authentications that match no item.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "ZarikFakes.h"
#include "ZarikProcessSupport.h"
#include "testsupport.h"
#include "plat/random.h"
#include "zarik/TcpListener.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

using namespace ZarikSignaling;
using zariktest::FakeChannel;
using zariktest::FakeQuorSession;

class OwnId : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override { return nullptr; }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "127.0.0.1:1 TAMVEX me"; }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
};

// A TCP direct request of a version, with its fields as given.
std::string TcpDirect(uint32_t version, uint32_t qos = 0, uint32_t netType = 7, const std::string& ticket = "1:2:x") {
    FrameWriter w;
    w.Text16(ticket);
    w.Text8("10.0.0.2");
    w.Text8("203.0.113.9");
    w.U16(7000);
    w.U32(version);
    if (version >= 2) w.U32(qos);
    if (version >= 3) {
        w.U8(1);
        w.U32(netType);
    }
    if (version >= 4) {
        w.U32(42);
        w.U32(1);
    }
    if (version >= 5) w.U8(1);
    return w.Frame(ZARIK_REQC_TCP_DIRECT);
}

class ConnectorTest : public ::testing::Test {
protected:
    void Start(int listenType) {
        ZarikConnectorMain::Settings settings;
        settings.network = &network;
        settings.listenType = listenType;
        connector.Init(settings);
        connector.SetTcpDirectAcceptStarter([this](IZarikSignalingChannel*, const TcpDirectRequest& request) {
            requests.push_back(request);
            return true;
        });
    }
    bool Offer(const std::string& frame) {
        return connector.OnNewChannel(&network, &channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                      static_cast<uint32_t>(frame.size()));
    }
    static std::string Fail(uint16_t command, uint16_t code) {
        FrameWriter w;
        w.U16(code);
        return w.Frame(command);
    }

    OwnId network;
    FakeChannel channel;
    ZarikConnectorMain connector;
    std::vector<TcpDirectRequest> requests;
};

TEST_F(ConnectorTest, FirstRequestsByKindAndListenType) {
    Start(ZarikConnectorMain::kAcceptTcp);
    // Fewer than 4 bytes and unknown commands: refused without an answer.
    EXPECT_FALSE(Offer(std::string("\x01\x01\x00", 3)));
    EXPECT_FALSE(Offer(std::string("\x09\x99\x00\x00", 4)));
    EXPECT_TRUE(channel.sent.empty());
    // UDP is not accepted here.
    FrameWriter udp;
    EXPECT_FALSE(Offer(udp.Frame(ZARIK_REQC_UDP_DIRECT)));
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], Fail(ZARIK_REQC_UDP_DIRECT_FAIL, kFailNoUdp));
    // A QoS TCP does not allow.
    EXPECT_FALSE(Offer(TcpDirect(2, 2)));
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1], Fail(ZARIK_REQC_TCP_DIRECT_FAIL, kFailQos));
    EXPECT_TRUE(requests.empty());
}

TEST_F(ConnectorTest, TcpRequestWhereTcpIsNotAccepted) {
    Start(ZarikConnectorMain::kAcceptUdp);
    EXPECT_FALSE(Offer(TcpDirect(5)));
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], Fail(ZARIK_REQC_TCP_DIRECT_FAIL, kFailNoTcp));
}

TEST_F(ConnectorTest, TcpDirectRequestVersions) {
    Start(ZarikConnectorMain::kAcceptTcp | ZarikConnectorMain::kAcceptUdp);
    struct Case {
        uint32_t version;
        uint32_t netType;
        bool inbound;
        uint32_t expectNetType;
        uint32_t serviceKey;
        bool symmetric;
    };
    const Case cases[] = {
        {2, 7, true, 1000, 0, false},     // no inbound flag nor network type: defaults
        {3, 5000, true, 1000, 0, false},  // a network type above 1000 is unknown
        {3, 7, true, 7, 0, false},
        {5, 9, true, 9, 42, true},
    };
    for (const Case& c : cases) {
        requests.clear();
        EXPECT_TRUE(Offer(TcpDirect(c.version, 1, c.netType))) << c.version;
        ASSERT_EQ(requests.size(), 1u);
        const TcpDirectRequest& r = requests[0];
        EXPECT_EQ(r.ticket, "1:2:x");
        EXPECT_EQ(r.privateIp, "10.0.0.2");
        EXPECT_EQ(r.publicIp, "203.0.113.9");
        EXPECT_EQ(r.port, 7000);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.netType, c.expectNetType) << c.version;
        EXPECT_EQ(r.inbound, c.inbound);
        EXPECT_EQ(r.serviceKey, c.serviceKey);
        EXPECT_EQ(r.tcpSymmetric, c.symmetric);
    }
    // Version 1: the fields up to the port only.
    FrameWriter w;
    w.Text16("t");
    w.Text8("a");
    w.Text8("b");
    w.U16(1);
    requests.clear();
    EXPECT_TRUE(Offer(w.Frame(ZARIK_REQC_TCP_DIRECT)));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].version, 1u);
    EXPECT_EQ(requests[0].netType, 1000u);
}

TEST_F(ConnectorTest, RequestShorterThanItsFieldsIsRefused) {
    Start(ZarikConnectorMain::kAcceptTcp);
    const std::string whole = TcpDirect(5);
    // Every cut inside the fixed fields or inside a field the version
    // promises is refused; nothing is started, nothing thrown.
    int refused = 0;
    for (size_t cut = 4; cut < whole.size(); ++cut) {
        requests.clear();
        if (!Offer(whole.substr(0, cut))) {
            ++refused;
            EXPECT_TRUE(requests.empty()) << cut;
        }
    }
    EXPECT_GT(refused, 20);
    // A ticket length running past the end.
    EXPECT_FALSE(Offer(std::string("\x01\x01\x00\x02\xFF\xFF", 6)));
    EXPECT_TRUE(channel.sent.empty());
}

TEST_F(ConnectorTest, TicketsNameTheOwnIdAndAreNotPredictable) {
    Start(ZarikConnectorMain::kAcceptTcp);
    std::set<std::string> tickets;
    // "digits:digits:me"
    auto wellFormed = [](const std::string& ticket) {
        const size_t first = ticket.find(':');
        const size_t second = ticket.find(':', first + 1);
        if (first == 0 || first == std::string::npos || second == std::string::npos || second == first + 1)
            return false;
        for (size_t i = 0; i < second; ++i) {
            if (i != first && (ticket[i] < '0' || ticket[i] > '9')) return false;
        }
        return ticket.substr(second + 1) == "me";
    };
    for (int i = 0; i < 100; ++i) {
        const std::string ticket = connector.MakeTicket();
        EXPECT_TRUE(wellFormed(ticket)) << ticket;
        tickets.insert(ticket);
    }
    EXPECT_EQ(tickets.size(), 100u);
}

TEST_F(ConnectorTest, WithoutRandomBytesNoTicketIsMadeAndNoConnectStarts) {
    Start(ZarikConnectorMain::kAcceptTcp);
    struct FailingSource {
        FailingSource() { plat::FailRandomBytesForTests(true); }
        ~FailingSource() { plat::FailRandomBytesForTests(false); }
    };
    {
        FailingSource failing;
        EXPECT_EQ(connector.MakeTicket(), "");
        EXPECT_EQ(Zarik::GetErrorCode(), 31);
        EXPECT_EQ(connector.CreateTcpDirectConnectItem(0, 0, "peer", nullptr, 0), nullptr);
        EXPECT_EQ(Zarik::GetErrorCode(), 31);
        EXPECT_EQ(connector.CreateUdpDirectConnectItem(0, 0, "peer", nullptr, 0), nullptr);
        EXPECT_EQ(Zarik::GetErrorCode(), 31);
    }
    EXPECT_NE(connector.MakeTicket(), "");
}

TEST_F(ConnectorTest, AuthenticationThatMatchesNoItemIsRefused) {
    Start(ZarikConnectorMain::kAcceptTcp);
    std::vector<std::pair<bool, std::string>> asked;
    connector.SetAuthMatcher([&](IVuqQuorSession*, const DirectAuth::Open& open) {
        asked.emplace_back(open.isActive != 0, open.ticket);
        return open.ticket == "known";
    });
    FrameWriter w;
    w.U8(1);
    w.Text16("forged");
    FakeQuorSession forged;
    connector.OnAuthPacket(&forged, ZARIK_AUTH_TCP_DIRECT_SESSION, reinterpret_cast<const uint8_t*>(w.Body().data()),
                           static_cast<uint32_t>(w.Body().size()));
    ASSERT_EQ(forged.sent.size(), 1u);
    EXPECT_EQ(forged.sent[0].command, ZARIK_AUTH_TCP_DIRECT_SESSION_RES);
    EXPECT_EQ(forged.sent[0].body, std::string("\x00\x01", 2));
    EXPECT_EQ(forged.closes, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].first);
    EXPECT_EQ(asked[0].second, "forged");
    // The held session goes with its close.
    forged.events->VuqQuorSession_OnClose(&forged, 0);
    EXPECT_EQ(forged.refs, 1);
    // A body too short for its ticket is refused the same way.
    FakeQuorSession shortBody;
    connector.OnAuthPacket(&shortBody, ZARIK_AUTH_TCP_DIRECT_SESSION, reinterpret_cast<const uint8_t*>("\x00\x00\x09"), 3);
    ASSERT_EQ(shortBody.sent.size(), 1u);
    EXPECT_EQ(shortBody.closes, 1);
    shortBody.events->VuqQuorSession_OnClose(&shortBody, 0);
    // A matching ticket is the item's.
    FrameWriter k;
    k.U8(0);
    k.Text16("known");
    FakeQuorSession known;
    connector.OnAuthPacket(&known, ZARIK_AUTH_TCP_DIRECT_SESSION, reinterpret_cast<const uint8_t*>(k.Body().data()),
                           static_cast<uint32_t>(k.Body().size()));
    EXPECT_TRUE(known.sent.empty());
    EXPECT_EQ(known.closes, 0);
}

TEST(ConnectorListenPortTest, ForgedAuthenticationOnTheListenPortIsAnsweredAndClosed) {
    pelmora::test::ScopedStateRoot root;
    tcptest::Pool pool;
    TcpListener listener;
    ASSERT_TRUE(listener.StartListen(0, pool.handle));
    OwnId network;
    ZarikConnectorMain connector;
    ZarikConnectorMain::Settings settings;
    settings.network = &network;
    settings.dispatcher = &listener;
    settings.listenType = ZarikConnectorMain::kAcceptTcp;
    connector.Init(settings);
    zariktest::RawQuorPeer peer = zariktest::RawQuorPeer::Connect(listener.GetListenPort());
    FrameWriter w;
    w.U8(1);
    w.Text16("123:456:someone");
    ASSERT_TRUE(peer.Send(ZARIK_AUTH_TCP_DIRECT_SESSION, 1, "", "", w.Body()));
    auto answer = peer.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->command, ZARIK_AUTH_TCP_DIRECT_SESSION_RES);
    EXPECT_EQ(answer->body, std::string("\x00\x01", 2));
    EXPECT_TRUE(peer.WaitClosed());
    for (int i = 0; i < 1000 && connector.GetHeldSessionCount() > 0; ++i) OrbalCore::Threading::Sleep(10);
    EXPECT_EQ(connector.GetHeldSessionCount(), 0u);
    connector.Uninit();
    listener.StopListen();
}

}  // namespace
