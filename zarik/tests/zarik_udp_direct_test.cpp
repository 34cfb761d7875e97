// Direct UDP connects between peers, driven with fakes: the connect and
// accept items over recording reliable-UDP sessions, signaling channels and
// timers, and the public UDP session over the connector.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VuqBase/QuorReader.h"
#include "ZarikTestSupport.h"
#include "zarik/ZarikSheaf.h"
#include "VuqBase/Vuq_BinaryScanner.h"
#include "ZarikUdpFakes.h"
#include "testsupport.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "zarik/NetCheckerCmd.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikSecureInner.h"
#include "zarik/ZarikModule.h"
#include "zarik/ZarikUdpSession.h"
#include "zarikconnectorcore/DirectAuth.h"
#include "zarikconnectorcore/UdpDirectItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

using namespace ZarikSignaling;
using zariktest::FakeChannel;
using zariktest::FakeNetwork;
using zariktest::FakeTimer;
using zariktest::FakeVupt;

struct Request {
    uint16_t command = 0;
    std::string ticket;
    std::string privateIp;
    uint16_t privatePort = 0;
    std::string publicIp;
    uint16_t publicPort = 0;
    uint32_t version = 0;
    uint32_t qos = 0;
    uint8_t observed = 0;
    uint16_t netType = 0;
    uint32_t serviceKey = 0;
    uint32_t sessionType = 0;
};

Request ParseRequest(const std::string& frame) {
    Request r;
    Vuq_BinaryScanner scanner;
    scanner.SetData(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
    r.command = scanner.ReadU16();
    scanner.ReadU16();
    scanner.ReadString16(r.ticket);
    scanner.ReadString8(r.privateIp);
    r.privatePort = scanner.ReadU16();
    scanner.ReadString8(r.publicIp);
    r.publicPort = scanner.ReadU16();
    r.version = scanner.ReadU32();
    r.qos = scanner.ReadU32();
    r.observed = scanner.ReadU8();
    r.netType = scanner.ReadU16();
    r.serviceKey = scanner.ReadU32();
    r.sessionType = scanner.ReadU32();
    return r;
}

Request ParseAnswer(const std::string& frame) {
    Request r;
    Vuq_BinaryScanner scanner;
    scanner.SetData(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
    r.command = scanner.ReadU16();
    scanner.ReadU16();
    scanner.ReadString8(r.privateIp);
    r.privatePort = scanner.ReadU16();
    scanner.ReadString8(r.publicIp);
    r.publicPort = scanner.ReadU16();
    r.version = scanner.ReadU32();
    r.observed = scanner.ReadU8();
    r.netType = scanner.ReadU16();
    return r;
}

uint16_t CommandOf(const std::string& frame) {
    return static_cast<uint16_t>((static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]));
}

std::string Answer(uint32_t version, uint16_t netType = 4) {
    FrameWriter w;
    w.Text8("10.0.0.9");
    w.U16(7000);
    w.Text8("203.0.113.7");
    w.U16(7001);
    if (version > 0) {
        w.U32(version);
        w.U8(1);
        if (version >= 3) w.U16(netType);
    }
    return w.Frame(ZARIK_REQC_UDP_DIRECT_RES);
}

std::string RequestFrame(const std::string& ticket, uint32_t qos, uint32_t serviceKey = 9) {
    FrameWriter w;
    w.Text16(ticket);
    w.Text8("10.0.0.9");
    w.U16(7000);
    w.Text8("203.0.113.7");
    w.U16(7001);
    w.U32(4);
    w.U32(qos);
    w.U8(0);
    w.U16(3);
    w.U32(serviceKey);
    w.U32(0);
    return w.Frame(ZARIK_REQC_UDP_DIRECT);
}

// The NetChecker's answer to the public address check.
std::string StunAnswerPacket(const char* ip, int port, uint32_t trid = 10004) {
    wisp::VariantList values;
    values.Append(wisp::Variant(ip));
    values.Append(wisp::Variant(static_cast<int32_t>(port)));
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_REPLY);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return NetCheckerCmd::BuildPacket(0, trid, std::string(writer.GetData(), writer.GetLength()));
}

struct Result {
    int code;
    IVuptOrbalSession* session;
    std::string text;
    std::string ticket;
};

class Handler : public _IZarikUdpConnectResultHandler {
public:
    void OnDirectConnectResult(IZarikConnector*, void*, int error, IVuptOrbalSession* session, const char*,
                               const char* text, const char* ticket) override {
        results.push_back(Result{error, session, text, ticket});
    }
    void OnRecvREQC_RES(IZarikConnector*, void*, uint16_t netType) override { netTypes.push_back(netType); }
    void OnRelayConnectResult(IZarikConnector*, void*, int, IVuptOrbalSession*, const char*, const char*,
                              const char*) override {}
    std::vector<Result> results;
    std::vector<uint16_t> netTypes;
};

struct Accepted {
    int serviceKey;
    IVuptOrbalSession* session;
    std::string data;
    std::string peerId;
    int qos;
    std::string ticket;
};

class Host : public _IZarikConnectorEvents {
public:
    void ZarikConnector_OnAcceptedTcpSession(IZarikConnector*, int, int, IOrbalSession*, const uint8_t*, uint32_t,
                                             const char*, int) override {}
    void ZarikConnector_OnAcceptedUdpSession(IZarikConnector*, int serviceKey, int, IVuptOrbalSession* session,
                                             const uint8_t* data, uint32_t length, const char* peerId, int qos,
                                             const char* ticket) override {
        accepted.push_back(Accepted{serviceKey, session, std::string(reinterpret_cast<const char*>(data), length),
                                    peerId, qos, ticket});
    }
    std::vector<Accepted> accepted;
};

class UdpDirectTest : public ::testing::Test {
public:
    void SetUp() override {
        ZarikConnectorMain::Settings settings;
        settings.network = &network;
        settings.events = &host;
        settings.timer = &timer;
        settings.privateIp = "192.168.1.2";
        settings.publicIp = "198.51.100.1";
        settings.listenPort = 5000;
        settings.listenType = ZarikConnectorMain::kAcceptTcp | ZarikConnectorMain::kAcceptUdp;
        settings.netType = 3;
        settings.newVuptSession = [this]() -> IVuptOrbalSession2* {
            sessions.push_back(std::make_unique<FakeVupt>());
            FakeVupt* session = sessions.back().get();
            if (!failBinds.empty()) {
                session->failBinds = failBinds.front();
                failBinds.erase(failBinds.begin());
            }
            return session;
        };
        connector.Init(settings);
        connector.SetMyListenAddress("", 7001, 0);
    }
    void TearDown() override {
        for (UdpDirectConnectItem* item : items) connector.CancelUdpDirectConnectItem(item, 4);
        Settle();
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        connector.Uninit();
        // Every session the items made and did not hand over was let go.
        for (auto& session : sessions) {
            if (!IsHandedOver(session.get())) {
                EXPECT_EQ(session->refs, 0);
            }
        }
    }
    bool IsHandedOver(FakeVupt* session) {
        for (const Result& r : handler.results)
            if (r.session == session) return true;
        for (const Accepted& a : host.accepted)
            if (a.session == session) return true;
        return false;
    }
    // Delivers every close and kill owed until nothing is pending.
    void Settle() {
        for (int round = 0; round < 20; ++round) {
            bool any = timer.DrainKills();
            any = network.DeliverCloses() || any;
            for (auto& session : sessions) {
                if (session->closes > 0 && !session->closeDelivered && !IsHandedOver(session.get())) {
                    session->DeliverClose();
                    any = true;
                }
            }
            if (!any) break;
        }
    }
    UdpDirectConnectItem* Connect(int qos = 0, int serviceKey = 0, int secure = 0) {
        UdpDirectConnectItem* item = connector.CreateUdpDirectConnectItem(serviceKey, secure, "peer", &handler, qos);
        if (item != nullptr) items.push_back(item);
        return item;
    }
    FakeChannel* Channel(size_t i = 0) { return network.channels.at(i).get(); }
    FakeVupt* Public() { return sessions.at(0).get(); }
    FakeVupt* Private() { return sessions.at(1).get(); }
    void Receive(FakeChannel* channel, const std::string& frame) {
        channel->events->ZarikSignalingChannel_OnReceive(channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                                         static_cast<uint32_t>(frame.size()));
    }
    // Delivers the close of a channel a peer opened, once it was closed.
    static void CloseLocal(FakeChannel* channel) {
        if (channel->closes == 0 || channel->events == nullptr) return;
        auto* events = channel->events;
        channel->events = nullptr;
        events->ZarikSignalingChannel_OnClosed(channel, 11, "closed");
    }
    // A peer's request on a new channel; true when the connector took it.
    bool PeerRequests(FakeChannel* channel, const std::string& frame) {
        return connector.OnNewChannel(&network, channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                      static_cast<uint32_t>(frame.size()));
    }

    pelmora::test::ScopedStateRoot root;
    FakeNetwork network;
    FakeTimer timer;
    Host host;
    Handler handler;
    std::vector<std::unique_ptr<FakeVupt>> sessions;
    std::vector<bool> failBinds;
    std::vector<UdpDirectConnectItem*> items;
    ZarikConnectorMain connector;
};

// ---------------------------------------------------------------------------
// Connecting side

TEST_F(UdpDirectTest, RequestCarriesBothAddressesAndTheFirstSessionToConnectWins) {
    ASSERT_NE(Connect(2, 5, 1), nullptr);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_GE(Public()->boundPort, 20000);
    EXPECT_LE(Public()->boundPort, 52767);
    EXPECT_EQ(Private()->boundPort, Public()->boundPort + 10);
    ASSERT_EQ(Channel()->sent.size(), 1u);
    const Request request = ParseRequest(Channel()->sent[0]);
    EXPECT_EQ(request.command, ZARIK_REQC_UDP_DIRECT);
    EXPECT_EQ(request.privateIp, "192.168.1.2");
    EXPECT_EQ(request.privatePort, Private()->boundPort);
    EXPECT_EQ(request.publicIp, "198.51.100.1");
    EXPECT_EQ(request.publicPort, Public()->boundPort);
    EXPECT_EQ(request.version, 4u);
    EXPECT_EQ(request.qos, 2u);
    EXPECT_EQ(request.observed, 0);
    EXPECT_EQ(request.netType, 3);
    EXPECT_EQ(request.serviceKey, 5u);
    EXPECT_EQ(request.sessionType, 1u);
    EXPECT_EQ(request.ticket.substr(request.ticket.size() - 3), ":me");
    // Both SYNs will carry the ticket.
    EXPECT_EQ(Public()->synData, request.ticket);
    EXPECT_EQ(Private()->synData, request.ticket);
    EXPECT_EQ(timer.Armed(15000).size(), 1u);

    Receive(Channel(), Answer(3, 4));
    EXPECT_EQ(handler.netTypes, std::vector<uint16_t>{4});
    EXPECT_EQ(Private()->connectHost, "10.0.0.9");
    EXPECT_EQ(Private()->connectPort, 7000);
    EXPECT_EQ(Public()->connectHost, "203.0.113.7");
    EXPECT_EQ(Public()->connectPort, 7001);
    EXPECT_TRUE(Public()->fast);
    EXPECT_TRUE(Private()->fast);

    Public()->events->VuptOrbalSession_OnConnect(Public(), 0);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 0);
    EXPECT_EQ(handler.results[0].session, Public());
    EXPECT_EQ(handler.results[0].text, "public session success");
    EXPECT_EQ(handler.results[0].ticket, request.ticket);
    EXPECT_EQ(Public()->refs, 1) << "the winner's reference passed to the handler";
    EXPECT_EQ(Private()->closes, 1);
    EXPECT_EQ(Channel()->closes, 1);
    // A late success of the other session changes nothing.
    Private()->events->VuptOrbalSession_OnConnect(Private(), 0);
    EXPECT_EQ(handler.results.size(), 1u);
}

TEST_F(UdpDirectTest, AnswerWithoutNetworkTypeHandsZeroOn) {
    ASSERT_NE(Connect(), nullptr);
    Receive(Channel(), Answer(2));
    EXPECT_EQ(handler.netTypes, std::vector<uint16_t>{0});
    Receive(Channel(), Answer(3));  // a second answer is out of state
    EXPECT_EQ(handler.netTypes.size(), 1u);
    EXPECT_TRUE(handler.results.empty());
}

TEST_F(UdpDirectTest, EveryFailureIsReportedOnceWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(UdpDirectTest*)> drive;
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"peer refused",
         [](UdpDirectTest* t) {
             FrameWriter w;
             w.U16(3);
             t->Receive(t->Channel(), w.Frame(ZARIK_REQC_UDP_DIRECT_FAIL));
         },
         3, "recv ZARIK_REQC_UDP_DIRECT_FAIL, usResCode=3"},
        {"both sessions failed",
         [](UdpDirectTest* t) {
             t->Receive(t->Channel(), Answer(3));
             t->Public()->DeliverConnect(10060);
             t->Private()->DeliverConnect(10060);
         },
         40, "all connecting session fail"},
        {"no answer", [](UdpDirectTest* t) { t->timer.FireArmed(15000); }, 35, "wait REQC_UDP_RES - time out"},
        {"channel lost three times",
         [](UdpDirectTest* t) {
             for (size_t i = 0; i < 3; ++i) {
                 FakeChannel* c = t->Channel(i);
                 auto* events = c->events;
                 c->events = nullptr;
                 events->ZarikSignalingChannel_OnClosed(c, 14, "contact closed");
             }
         },
         14, "contact closed"},
        {"channel closed by the peer",
         [](UdpDirectTest* t) {
             FakeChannel* c = t->Channel();
             auto* events = c->events;
             c->events = nullptr;
             events->ZarikSignalingChannel_OnClosed(c, 12, "closed by peer");
         },
         12, "closed by peer"},
        {"channel lost after the answer",
         [](UdpDirectTest* t) {
             t->Receive(t->Channel(), Answer(3));
             FakeChannel* c = t->Channel();
             auto* events = c->events;
             c->events = nullptr;
             events->ZarikSignalingChannel_OnClosed(c, 12, "closed by peer");
             t->timer.FireArmed(500);
         },
         34, "time out after channel closed"},
        {"canceled",
         [](UdpDirectTest* t) {
             EXPECT_TRUE(t->connector.CancelUdpDirectConnectItem(t->items[0], 1));
             t->Settle();
         },
         2, "user canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        handler.results.clear();
        handler.netTypes.clear();
        items.clear();
        sessions.clear();
        network.channels.clear();
        SetUp();
        ASSERT_NE(Connect(), nullptr);
        c.drive(this);
        Settle();
        ASSERT_EQ(handler.results.size(), 1u);
        EXPECT_EQ(handler.results[0].code, c.code);
        EXPECT_EQ(handler.results[0].text, c.text);
        EXPECT_EQ(handler.results[0].session, nullptr);
        EXPECT_EQ(connector.GetItemsAlive(), 0);
    }
    EXPECT_EQ(network.channels.size(), 1u);
}

TEST_F(UdpDirectTest, ChannelRecreatedTwiceBeforeGivingUp) {
    ASSERT_NE(Connect(), nullptr);
    for (size_t i = 0; i < 3; ++i) {
        FakeChannel* c = Channel(i);
        auto* events = c->events;
        c->events = nullptr;
        events->ZarikSignalingChannel_OnClosed(c, 14, "contact closed");
        if (i < 2) {
            ASSERT_EQ(network.channels.size(), i + 2);
            ASSERT_EQ(Channel(i + 1)->sent.size(), 1u) << "the request goes again";
            EXPECT_EQ(CommandOf(Channel(i + 1)->sent[0]), ZARIK_REQC_UDP_DIRECT);
        }
    }
    EXPECT_EQ(network.channels.size(), 3u);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 14);
}

TEST_F(UdpDirectTest, CancelTellsThePeerOnlyOnceTheRequestWent) {
    ASSERT_NE(Connect(), nullptr);
    EXPECT_TRUE(connector.CancelUdpDirectConnectItem(items[0], 1));
    ASSERT_EQ(Channel()->sent.size(), 2u);
    EXPECT_EQ(CommandOf(Channel()->sent[1]), ZARIK_REQC_UDP_DIRECT_CANCEL);
    EXPECT_TRUE(connector.CancelUdpDirectConnectItem(items[0], 1)) << "canceled before";
    Settle();
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 2);
    EXPECT_FALSE(connector.CancelUdpDirectConnectItem(items[0], 1)) << "decided";

    // Before the request (the address check still waits): no cancel message.
    connector.SetMyListenAddress("127.0.0.1", 7001, 7002);
    handler.results.clear();
    ASSERT_NE(Connect(), nullptr);
    ASSERT_TRUE(Channel(1)->sent.empty());
    EXPECT_TRUE(connector.CancelUdpDirectConnectItem(items[1], 1));
    EXPECT_TRUE(Channel(1)->sent.empty());
    Settle();
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 2);
}

TEST_F(UdpDirectTest, PublicAddressCheckIsTakenOnlyFromTheNetCheckersOwnAddress) {
    connector.SetMyListenAddress("127.0.0.1", 7001, 7002);
    ASSERT_NE(Connect(), nullptr);
    ASSERT_EQ(Public()->raw.size(), 1u);
    EXPECT_EQ(Public()->rawHost, "127.0.0.1");
    EXPECT_EQ(Public()->rawPort, 7002);
    QuorReader reader;
    const std::string& check = Public()->raw[0];
    const int header = reader.Parse(check.data(), check.size());
    ASSERT_GT(header, 0);
    EXPECT_EQ(reader.GetCmmd(), 0);
    EXPECT_EQ(reader.GetTrID(), 10004u);
    EXPECT_EQ(header + reader.GetPayloadSize(), check.size());
    EXPECT_TRUE(Channel()->sent.empty()) << "the request waits for the answer";
    EXPECT_EQ(timer.Armed(1000).size(), 1u);

    // Another host on the NetChecker's port, the NetChecker's host on
    // another port, another transaction: none of them is the answer.
    Public()->DeliverRaw(StunAnswerPacket("203.0.113.66", 1), "127.0.0.9", 7002);
    Public()->DeliverRaw(StunAnswerPacket("203.0.113.66", 1), "127.0.0.1", 7003);
    Public()->DeliverRaw(StunAnswerPacket("203.0.113.66", 1, 77), "127.0.0.1", 7002);
    Public()->DeliverRaw("not a packet", "127.0.0.1", 7002);
    EXPECT_TRUE(Channel()->sent.empty());

    Public()->DeliverRaw(StunAnswerPacket("203.0.113.50", 40000), "127.0.0.1", 7002);
    ASSERT_EQ(Channel()->sent.size(), 1u);
    const Request request = ParseRequest(Channel()->sent[0]);
    EXPECT_EQ(request.observed, 1);
    EXPECT_EQ(request.publicIp, "203.0.113.50");
    EXPECT_EQ(request.publicPort, 40000);
    // A late second answer is ignored.
    Public()->DeliverRaw(StunAnswerPacket("203.0.113.51", 40001), "127.0.0.1", 7002);
    EXPECT_EQ(Channel()->sent.size(), 1u);
}

TEST_F(UdpDirectTest, UnansweredOrUnreadableCheckSendsTheConfiguredAddress) {
    connector.SetMyListenAddress("127.0.0.1", 7001, 7002);
    ASSERT_NE(Connect(), nullptr);
    ASSERT_TRUE(timer.FireArmed(1000));
    ASSERT_EQ(Channel()->sent.size(), 1u);
    Request request = ParseRequest(Channel()->sent[0]);
    EXPECT_EQ(request.observed, 0);
    EXPECT_EQ(request.publicIp, "198.51.100.1");
    EXPECT_EQ(request.publicPort, Public()->boundPort);

    // An answer whose values are not (string, int).
    wisp::VariantList values;
    values.Append(wisp::Variant(static_cast<int32_t>(1)));
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_REPLY);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    ASSERT_NE(Connect(), nullptr);
    sessions[2]->DeliverRaw(NetCheckerCmd::BuildPacket(0, 10004, std::string(writer.GetData(), writer.GetLength())),
                            "127.0.0.1", 7002);
    ASSERT_EQ(Channel(1)->sent.size(), 1u);
    request = ParseRequest(Channel(1)->sent[0]);
    EXPECT_EQ(request.observed, 0);
    EXPECT_EQ(request.publicIp, "198.51.100.1");
}

TEST_F(UdpDirectTest, NoPublicPortLetsGoOfEverythingAndReportsNothing) {
    failBinds = {true, true};
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 105);
    EXPECT_EQ(std::string(Zarik::GetErrorMessage()).rfind("udp bind error!!, m_usMyPublicUdpPort=", 0), 0u);
    EXPECT_EQ(Public()->bindTries, 100);
    // The sessions never bound and will never report a close: both are
    // gone already and never called the item.
    EXPECT_EQ(Public()->refs, 0);
    EXPECT_EQ(Private()->refs, 0);
    EXPECT_EQ(Public()->events, nullptr);
    EXPECT_EQ(Private()->events, nullptr);
    EXPECT_EQ(Channel()->closes, 1);
    EXPECT_TRUE(Channel()->sent.empty());
    Settle();
    EXPECT_TRUE(handler.results.empty());
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpDirectTest, NoChannelFailsTheStart) {
    network.refuseChannels = true;
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 51);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "SignalingNetwork error code=77");
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpDirectTest, UnboundPrivateSessionCountsAsClosed) {
    failBinds = {false, true};
    ASSERT_NE(Connect(), nullptr);
    EXPECT_EQ(Private()->refs, 0);
    Receive(Channel(), Answer(3));
    EXPECT_TRUE(Private()->connectHost.empty());
    EXPECT_EQ(Public()->connectHost, "203.0.113.7");
    // The public session alone failing ends the connect.
    Public()->DeliverConnect(10060);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 40);
    EXPECT_EQ(Public()->closes, 0) << "a session that ended is not closed again";
    EXPECT_EQ(Public()->refs, 0);
}

// ---------------------------------------------------------------------------
// Accepting side

TEST_F(UdpDirectTest, AcceptAnswersListensAndHandsOverTheFirstSessionWithData) {
    FakeChannel channel;
    ASSERT_TRUE(PeerRequests(&channel, RequestFrame("5:6:peer", 1)));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_GE(Public()->boundPort, 21000);
    EXPECT_LE(Public()->boundPort, 53767);
    ASSERT_EQ(channel.sent.size(), 1u);
    const Request answer = ParseAnswer(channel.sent[0]);
    EXPECT_EQ(answer.command, ZARIK_REQC_UDP_DIRECT_RES);
    EXPECT_EQ(answer.privateIp, "192.168.1.2");
    EXPECT_EQ(answer.privatePort, Private()->boundPort);
    EXPECT_EQ(answer.publicIp, "198.51.100.1");
    EXPECT_EQ(answer.publicPort, Public()->boundPort);
    EXPECT_EQ(answer.version, 3u);
    EXPECT_EQ(answer.observed, 0);
    EXPECT_EQ(answer.netType, 3);
    EXPECT_EQ(Public()->listenHost, "203.0.113.7");
    EXPECT_EQ(Public()->listenPort, 7001);
    EXPECT_EQ(Private()->listenHost, "10.0.0.9");
    EXPECT_EQ(Private()->listenPort, 7000);
    EXPECT_EQ(timer.Armed(60000).size(), 1u);

    // Only a SYN with this attempt's ticket may connect.
    EXPECT_FALSE(Public()->events->VuptOrbalSession_OnSynVerify(Public(), "5:6:pee", 7));
    EXPECT_FALSE(Public()->events->VuptOrbalSession_OnSynVerify(Public(), "5:6:peerX", 9));
    EXPECT_FALSE(Public()->events->VuptOrbalSession_OnSynVerify(Public(), "", 0));
    EXPECT_TRUE(Public()->events->VuptOrbalSession_OnSynVerify(Public(), "5:6:peer", 8));

    // Data before the session was accepted is dropped.
    Public()->events->VuptOrbalSession_OnRecv(Public(), "early", 5);
    EXPECT_TRUE(host.accepted.empty());
    EXPECT_EQ(Public()->credits, 1);

    Private()->events->VuptOrbalSession_OnAccept(Private(), 0);
    EXPECT_EQ(Private()->credits, 1);
    Private()->events->VuptOrbalSession_OnRecvUnreliable(Private(), "hello", 5);
    ASSERT_EQ(host.accepted.size(), 1u);
    EXPECT_EQ(host.accepted[0].session, Private());
    EXPECT_EQ(host.accepted[0].data, "hello");
    EXPECT_EQ(host.accepted[0].serviceKey, 9);
    EXPECT_EQ(host.accepted[0].qos, 1);
    EXPECT_EQ(host.accepted[0].peerId, "peer");
    EXPECT_EQ(host.accepted[0].ticket, "5:6:peer");
    EXPECT_EQ(Private()->refs, 1);
    EXPECT_EQ(Public()->closes, 1);
    EXPECT_EQ(channel.closes, 1);
    Settle();
    CloseLocal(&channel);
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

// With a key (Zarik_SetAuthKey) the SYN proves it too: the ticket alone,
// known to whoever made or saw the request, connects nothing.
TEST_F(UdpDirectTest, WithAKeyTheSynProvesItBesideTheTicket) {
    struct ScopedKey {
        ScopedKey() { ZarikModule::SetAuthKey("k3y"); }
        ~ScopedKey() { ZarikModule::SetAuthKey(""); }
    } key;
    FakeChannel channel;
    ASSERT_TRUE(PeerRequests(&channel, RequestFrame("5:6:peer", 1)));
    ASSERT_EQ(sessions.size(), 2u);
    const std::string proven = DirectAuth::SynData("k3y", "5:6:peer");
    const std::string otherKey = DirectAuth::SynData("guess", "5:6:peer");
    const std::string otherTicket = DirectAuth::SynData("k3y", "5:6:peeR");
    for (const std::string& syn : {std::string("5:6:peer"), otherKey, otherTicket, std::string()}) {
        EXPECT_FALSE(Public()->events->VuptOrbalSession_OnSynVerify(Public(), syn.data(),
                                                                    static_cast<uint32_t>(syn.size())));
    }
    EXPECT_TRUE(Public()->events->VuptOrbalSession_OnSynVerify(Public(), proven.data(),
                                                               static_cast<uint32_t>(proven.size())));
    // This side's own SYNs carry the proof.
    EXPECT_TRUE(DirectAuth::SynFits("k3y", Public()->synData.data(), static_cast<uint32_t>(Public()->synData.size()),
                                    "5:6:peer"));
    Public()->events->VuptOrbalSession_OnAccept(Public(), 0);
    Public()->events->VuptOrbalSession_OnRecv(Public(), "hello", 5);
    ASSERT_EQ(host.accepted.size(), 1u);
    Settle();
    CloseLocal(&channel);
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpDirectTest, ReliableAcceptWaitsForReliableData) {
    FakeChannel channel;
    ASSERT_TRUE(PeerRequests(&channel, RequestFrame("5:6:peer", 2)));
    Public()->events->VuptOrbalSession_OnAccept(Public(), 0);
    Public()->events->VuptOrbalSession_OnRecvUnreliable(Public(), "plain", 5);
    EXPECT_TRUE(host.accepted.empty());
    Public()->events->VuptOrbalSession_OnRecv(Public(), "sure", 4);
    ASSERT_EQ(host.accepted.size(), 1u);
    EXPECT_EQ(host.accepted[0].session, Public());
    EXPECT_EQ(host.accepted[0].data, "sure");
    EXPECT_EQ(Private()->closes, 1);
    Settle();
    CloseLocal(&channel);
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpDirectTest, RefusedRequestsMakeNoItem) {
    FakeChannel badQos;
    EXPECT_FALSE(PeerRequests(&badQos, RequestFrame("5:6:peer", 3)));
    ASSERT_EQ(badQos.sent.size(), 1u);
    EXPECT_EQ(badQos.sent[0], std::string("\x01\x24\x00\x02\x10\x10", 6));
    FakeChannel shortOne;
    const std::string frame = RequestFrame("5:6:peer", 0);
    EXPECT_FALSE(PeerRequests(&shortOne, frame.substr(0, 12)));
    EXPECT_TRUE(shortOne.sent.empty());
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpDirectTest, AcceptWithoutAPortTellsThePeerAndEnds) {
    failBinds = {true, true};
    FakeChannel channel;
    ASSERT_TRUE(PeerRequests(&channel, RequestFrame("5:6:peer", 0)));
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], std::string("\x01\x24\x00\x02\x00\x03", 6));
    EXPECT_EQ(channel.closes, 1);
    EXPECT_EQ(Public()->refs, 0);
    EXPECT_EQ(Private()->refs, 0);
    EXPECT_TRUE(timer.Armed(60000).empty());
    // The channel's close is the last thing the item waits for.
    auto* events = channel.events;
    channel.events = nullptr;
    events->ZarikSignalingChannel_OnClosed(&channel, 11, "closed");
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpDirectTest, AcceptEndsOnThePeersCancelAndOnItsOwnTimers) {
    struct Case {
        const char* name;
        std::function<void(UdpDirectTest*, FakeChannel*)> drive;
    };
    const std::vector<Case> cases = {
        {"cancel",
         [](UdpDirectTest* t, FakeChannel* c) {
             FrameWriter empty;
             t->Receive(c, empty.Frame(ZARIK_REQC_UDP_DIRECT_CANCEL));
         }},
        {"self destroy", [](UdpDirectTest* t, FakeChannel*) { t->timer.FireArmed(60000); }},
        {"channel lost, then its grace ran out",
         [](UdpDirectTest* t, FakeChannel* c) {
             auto* events = c->events;
             c->events = nullptr;
             events->ZarikSignalingChannel_OnClosed(c, 12, "closed by peer");
             // The sessions go on: the grace timer joins the self-destroy one.
             auto armed = t->timer.Armed(60000);
             ASSERT_EQ(armed.size(), 2u);
             EXPECT_EQ(t->Public()->closes, 0);
             t->timer.Fire(armed.back());
             EXPECT_EQ(t->Public()->closes, 1);
             c->closes = 1;  // counted as closed for the checks below
         }},
        {"both sessions closed",
         [](UdpDirectTest* t, FakeChannel*) {
             t->Public()->closes = 1;
             t->Public()->DeliverClose(10060);
             t->Private()->closes = 1;
             t->Private()->DeliverClose(10060);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions.clear();
        FakeChannel channel;
        ASSERT_TRUE(PeerRequests(&channel, RequestFrame("5:6:peer", 0)));
        c.drive(this, &channel);
        EXPECT_EQ(channel.closes, 1);
        Settle();
        if (channel.events != nullptr) {
            auto* events = channel.events;
            channel.events = nullptr;
            events->ZarikSignalingChannel_OnClosed(&channel, 11, "closed");
        }
        Settle();
        EXPECT_TRUE(host.accepted.empty());
        EXPECT_EQ(connector.GetItemsAlive(), 0);
    }
}

// ---------------------------------------------------------------------------
// The public UDP session over the connector

class UdpEvents : public _IZarikUdpSessionEvents2 {
public:
    int GetVersion() override { return 2; }
    void ZarikUdpSession_OnConnect(IZarikUdpSession*, int error, const char* text) override {
        connects.push_back(error);
        lastText = text;
    }
    void ZarikUdpSession_OnRecv(IZarikUdpSession*, const uint8_t* data, uint32_t length) override {
        received.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void ZarikUdpSession_OnClose(IZarikUdpSession*, int error, const char*) override {
        closes.push_back(error);
        closeMessage = Zarik::GetErrorMessage();
    }
    void ZarikUdpSession_OnSent(IZarikUdpSession*) override { ++sent; }
    std::vector<int> connects;
    std::string lastText;
    std::vector<std::string> received;
    std::vector<int> closes;
    std::string closeMessage;
    int sent = 0;
};

class UdpSessionTest : public UdpDirectTest {
protected:
    ZarikUdpSession* NewSession() {
        auto* session = new ZarikUdpSession(nullptr, &connector, &timer);
        session->AddRef();
        return session;
    }
};

TEST_F(UdpSessionTest, ConnectChecksItsArgumentsAndTakesReliableQoS) {
    ZarikUdpSession* session = NewSession();
    EXPECT_FALSE(session->ConnectEx("peer", 0, 2));
    EXPECT_EQ(Zarik::GetErrorCode(), 82);
    UdpEvents events;
    session->SetEvents(&events);
    EXPECT_FALSE(session->ConnectEx("", 0, 2));
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    EXPECT_FALSE(session->ConnectEx("peer", 0, 3));
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "3 is not supported QoS");
    EXPECT_FALSE(session->IsActive());
    uint32_t a = 0, b = 0;
    EXPECT_FALSE(session->GetWindowSize(&a, &b));
    EXPECT_EQ(Zarik::GetErrorCode(), 5);
    EXPECT_FALSE(session->SetBufferSize(1, 2));
    EXPECT_STREQ(Zarik::GetErrorMessage(), "ZARIK_ERR_METHOD_NOT_IMPLEMENT");
    EXPECT_FALSE(session->Send("x", 1));
    EXPECT_EQ(Zarik::GetErrorCode(), 102);

    ASSERT_TRUE(session->ConnectEx("peer", 0, 2));
    EXPECT_EQ(session->GetQoS(), 2);
    EXPECT_TRUE(session->IsActive());
    EXPECT_FALSE(session->ConnectEx("peer", 0, 2));
    EXPECT_EQ(Zarik::GetErrorCode(), 6);
    // A refused relayed connect leaves the session as it was.
    ZarikUdpSession* relayed = NewSession();
    relayed->SetEvents(&events);
    EXPECT_FALSE(relayed->ConnectEx("peer", 2, 0));
    EXPECT_FALSE(relayed->IsActive());
    relayed->PreActiveSelfDelete();
    session->Close();
    Settle();
    ASSERT_EQ(events.connects.size(), 1u);
    EXPECT_EQ(events.connects[0], 2);
    session->Release();
}

TEST_F(UdpSessionTest, FailedDirectConnectWithoutARelayedOneIsReportedExactlyOnce) {
    ZarikUdpSession* session = NewSession();
    UdpEvents events;
    session->SetEvents(&events);
    ASSERT_TRUE(session->ConnectEx("peer", 0, 2));
    Receive(Channel(), Answer(3, 6));
    EXPECT_EQ(session->GetPeerNetType(), 6);
    EXPECT_EQ(timer.Armed(700).size(), 1u) << "the relayed attempt's start";
    EXPECT_EQ(timer.Armed(20000).size(), 1u);
    Public()->DeliverConnect(10060);
    Private()->DeliverConnect(10060);
    Settle();
    ASSERT_EQ(events.connects.size(), 1u);
    EXPECT_EQ(events.connects[0], 40);
    EXPECT_NE(events.lastText.find("all connecting session fail"), std::string::npos) << events.lastText;
    EXPECT_TRUE(timer.Armed(700).empty());
    EXPECT_TRUE(timer.Armed(20000).empty());
    EXPECT_FALSE(session->IsConnected());
    session->Close();
    Settle();
    EXPECT_EQ(events.connects.size(), 1u);
    EXPECT_EQ(session->Release(), 0);
}

TEST_F(UdpSessionTest, ConnectedSessionSendsReceivesAndReportsItsClose) {
    ZarikUdpSession* session = NewSession();
    UdpEvents events;
    session->SetEvents(&events);
    ASSERT_TRUE(session->ConnectEx(7, "peer", 1, 2));
    Receive(Channel(), Answer(3));
    EXPECT_TRUE(timer.Armed(700).empty()) << "direct only";
    Private()->events->VuptOrbalSession_OnConnect(Private(), 0);
    Settle();
    ASSERT_EQ(events.connects, std::vector<int>{0});
    EXPECT_TRUE(session->IsConnected());
    EXPECT_EQ(std::string(session->GetHisServiceId()), "peer");
    EXPECT_FALSE(session->GetTicket().empty());
    EXPECT_EQ(Private()->credits, 1) << "told to deliver once the host knew";
    EXPECT_EQ(Private()->events, static_cast<_IVuptOrbalSessionEvents*>(session));

    EXPECT_TRUE(session->Send("abc", 3));
    EXPECT_TRUE(session->Send2("def", 3, 0));
    EXPECT_EQ(Private()->reliable, std::vector<std::string>{"abc"});
    EXPECT_EQ(Private()->plain, std::vector<std::string>{"def"});
    const std::string big(9000, 'x');
    EXPECT_FALSE(session->Send(big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(Zarik::GetErrorCode(), 100);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "ZARIK_ERR_EXCEED_ONCE_MAX_SEND_SIZE");
    struct Mapping {
        int vupt;
        int qos;
        int code;
        const char* text;
    };
    for (const Mapping& m : std::vector<Mapping>{{10035, 2, 101, "ZARIK_ERR_WOULDBLOCK"},
                                                 {10035, 0, 10035, ""},
                                                 {10040, 2, 100, "ZARIK_ERR_EXCEED_ONCE_MAX_SEND_SIZE"},
                                                 {10057, 1, 102, "ZARIK_ERR_NOTCONNECTED"},
                                                 {10058, 2, 103, "ZARIK_ERR_SHUTDOWN"},
                                                 {20002, 2, 20002, ""}}) {
        Private()->sendError = m.vupt;
        EXPECT_FALSE(session->Send2("x", 1, m.qos));
        EXPECT_EQ(Zarik::GetErrorCode(), m.code) << m.vupt;
        EXPECT_STREQ(Zarik::GetErrorMessage(), m.text) << m.vupt;
    }
    Private()->sendError = 0;

    Private()->events->VuptOrbalSession_OnRecv(Private(), "one", 3);
    Private()->events->VuptOrbalSession_OnRecvUnreliable(Private(), "two", 3);
    Private()->events->VuptOrbalSession_OnSendable(Private());
    EXPECT_EQ(events.received, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(events.sent, 1);
    EXPECT_EQ(Private()->credits, 2);
    uint32_t reliable = 0, plain = 0;
    EXPECT_TRUE(ZarikUdpExports::GetRecvDGramCountInfo(session, &reliable, &plain));
    EXPECT_EQ(reliable, 1u);
    EXPECT_EQ(plain, 1u);
    ZarikUdpPerformanceInfo info{};
    info.size = 1234;
    ASSERT_TRUE(ZarikUdpExports::GetPerformanceInfo(session, &info));
    EXPECT_EQ(info.size, 1234) << "the caller's size field is left alone";
    EXPECT_EQ(info.resendTimeouts, 1);
    EXPECT_EQ(info.avgRtt, 8);
    EXPECT_TRUE(session->SetReceivePending(4096));
    uint32_t pending = 0;
    session->GetReceivePending(&pending);
    EXPECT_EQ(pending, 4096u);
    EXPECT_FALSE(session->SetReceivePending(8193));

    session->Close();
    EXPECT_EQ(Private()->closes, 1);
    Private()->DeliverClose(10065);
    EXPECT_EQ(events.closes, std::vector<int>{10065});
    EXPECT_EQ(events.closeMessage, "VUPT closed by remote-peer");
    EXPECT_EQ(session->Release(), 0);
    EXPECT_EQ(Private()->refs, 0) << "the session let go of its transport";
    // Handed over, then let go by the session: not the item's to release.
    handler.results.clear();
}

TEST_F(UdpSessionTest, OnlyPlainUdpSessionsAnswerTheExports) {
    ZarikUdpPerformanceInfo info{};
    uint32_t a = 0, b = 0;
    EXPECT_FALSE(ZarikUdpExports::GetPerformanceInfo(nullptr, &info));
    EXPECT_FALSE(ZarikUdpExports::GetRecvDGramCountInfo(nullptr, &a, &b));
    ZarikUdpSession* session = NewSession();
    EXPECT_FALSE(ZarikUdpExports::GetPerformanceInfo(session, &info)) << "no transport yet";
    EXPECT_TRUE(ZarikUdpExports::GetRecvDGramCountInfo(session, &a, &b));
    // The secure session takes a plain one as its inner session.
    EXPECT_NE(dynamic_cast<ZarikSecureInnerUdpSession*>(static_cast<IZarikUdpSession*>(session)), nullptr);
    session->PreActiveSelfDelete();
}

TEST_F(UdpSessionTest, SessionWithATicketSendsOneCloseLine) {
    ZarikSheaf::ResetForTest();
    zariktest::UdpSink sink;
    ASSERT_TRUE(ZarikSheaf::SetInfo("127.0.0.1", sink.port, 0));
    UdpEvents events;
    // Accepted without a ticket: its close sends no line.
    {
        FakeVupt transport;
        auto* session = new ZarikUdpSession(nullptr, &connector, &timer);
        session->AddRef();
        session->SetEvents(&events);
        session->Accept(&transport, "peer", 0, 2, "", false);
        transport.DeliverClose(0);
        EXPECT_EQ(session->Release(), 0);
        EXPECT_EQ(transport.refs, 0);
    }
    ZarikSheaf::SendEventLine("MARK", 1, "x", 1);
    auto first = sink.Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("MARK ", 0), 0u) << *first;

    // Accepted with a ticket: one INFO line with the transport's counters.
    FakeVupt transport;
    auto* session = new ZarikUdpSession(nullptr, &connector, &timer);
    session->AddRef();
    session->SetEvents(&events);
    session->Accept(&transport, "peer", 0, 2, "3:4:peer", false);
    EXPECT_FALSE(session->IsRelay());
    transport.DeliverClose(10062);
    EXPECT_EQ(events.closeMessage, "VUPT Resend Timeout After Established");
    auto line = sink.Receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("ZARIK INFO ", 0), 0u) << *line;
    EXPECT_NE(line->find("\nUDP_DIRECT_CLOSE\n["), std::string::npos) << *line;
    EXPECT_NE(line->find("(ticket:3:4:peer) Session Closed 10062\n"), std::string::npos) << *line;
    EXPECT_NE(line->find("[INFO] #RTO:1, #DUP:2, #INV:3, #SBUF:4, #RBUF:5, mRTT:6, MRTT:7, aRTT:8"),
              std::string::npos)
        << *line;
    EXPECT_EQ(session->Release(), 0);
    ZarikSheaf::ResetForTest();
}

}  // namespace
