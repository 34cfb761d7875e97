// TCP hole punching of the direct connect and accept items, driven with
// fakes: the signaling channel, the timer, the connections and the NetChecker
// address sessions record what the items ask of them, and the tests deliver
// their events.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZarikFakes.h"
#include "ZarikUdpFakes.h"
#include "testsupport.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

using namespace ZarikSignaling;
using zariktest::FakeChannel;
using zariktest::FakeQuorSession;

char g_transport;  // stands for a detached transport; never called (QoS 0)
IOrbalSession* const kTransport = reinterpret_cast<IOrbalSession*>(&g_transport);

class Session : public FakeQuorSession {
public:
    bool Connect(const char* h, uint16_t p, IOrbalConnector*, int prio, uint16_t local, bool r, int) override {
        host = h;
        port = p;
        priority = prio;
        localPort = local;
        reuse = r;
        return true;
    }
    IOrbalSession* Detach() override { return kTransport; }
    std::string host;
    uint16_t port = 0;
    int priority = -1;
    uint16_t localPort = 0;
    bool reuse = false;
    bool closeDelivered = false;
};

class NetChecker : public IZarikHolepunchAddress {
public:
    explicit NetChecker(_IZarikNetCheckerAddressSessionEvents* e, bool accept) : events(e), accepts(accept) {}
    bool Start(const char* h, uint16_t p, IOrbalConnector*) override {
        host = h;
        port = p;
        return accepts;
    }
    void Close() override { ++closes; }
    uint16_t GetPublicPort() override { return publicPort; }
    uint16_t GetLocalPort() override { return localPort; }
    void Release() override { released = true; }
    _IZarikNetCheckerAddressSessionEvents* events;
    bool accepts;
    std::string host;
    uint16_t port = 0;
    uint16_t publicPort = 40001;
    uint16_t localPort = 50001;
    int closes = 0;
    bool released = false;
    bool closeDelivered = false;
};

using Timer = zariktest::FakeTimer;

class Network : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override {
        channels.push_back(std::make_unique<FakeChannel>());
        return channels.back().get();
    }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "192.0.2.1:1 TAMVEX me"; }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
    std::vector<std::unique_ptr<FakeChannel>> channels;
};

class Packet : public _IQuorPacket {
public:
    Packet(uint16_t command, std::string body) : m_command(command), m_body(std::move(body)) {}
    uint16_t GetCMMD() override { return m_command; }
    const uint8_t* GetBody() override { return reinterpret_cast<const uint8_t*>(m_body.data()); }
    uint32_t GetBodyDataLen() override { return static_cast<uint32_t>(m_body.size()); }
    uint32_t GetTrID() override { return 0; }
    const char* GetField6Text() override { return ""; }
    const char* GetField7Text() override { return ""; }
    bool IsReply() override { return false; }
    const uint8_t* GetRawData() override { return GetBody(); }
    uint32_t GetRawDataLen() override { return GetBodyDataLen(); }

private:
    uint16_t m_command;
    std::string m_body;
};

struct Result {
    int code;
    IOrbalSession* session;
    std::string text;
};

class Handler : public _IZarikTcpConnectResultHandler {
public:
    void OnDirectConnectResult(IZarikConnector*, void*, int error, IOrbalSession* session, const char*,
                               const char* text) override {
        results.push_back(Result{error, session, text});
    }
    void OnRecvREQC_RES(IZarikConnector*, void*, bool, uint32_t delayMs) override { hints.push_back(delayMs); }
    void OnRelayConnectResult(IZarikConnector*, void*, int, IOrbalSession*, const char*, const char*) override {}
    std::vector<Result> results;
    std::vector<uint32_t> hints;
};

class Host : public _IZarikConnectorEvents {
public:
    void ZarikConnector_OnAcceptedTcpSession(IZarikConnector*, int, int, IOrbalSession* session, const uint8_t* data,
                                             uint32_t length, const char*, int) override {
        sessions.push_back(session);
        first.assign(reinterpret_cast<const char*>(data), length);
    }
    std::vector<IOrbalSession*> sessions;
    std::string first;
};

std::string U32U16(uint32_t a, uint16_t b) {
    FrameWriter w;
    w.U32(a);
    w.U16(b);
    return w.Body();
}

std::string Frame(uint16_t command, const std::string& body) {
    FrameWriter w;
    for (char c : body) w.U8(static_cast<uint8_t>(c));
    return w.Frame(command);
}

class HolepunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikConnectorMain::Settings settings;
        settings.network = &network;
        settings.events = &host;
        settings.timer = &timer;
        settings.privateIp = "192.168.1.2";
        settings.publicIp = "198.51.100.1";
        settings.listenPort = 5000;
        settings.listenType = ZarikConnectorMain::kAcceptTcp;
        settings.newQuorSession = [this]() -> IVuqQuorSession* {
            sessions.push_back(std::make_unique<Session>());
            return sessions.back().get();
        };
        settings.newHolepunchAddress = [this](_IZarikNetCheckerAddressSessionEvents* events) {
            checkers.push_back(std::make_unique<NetChecker>(events, netCheckerAccepts));
            return checkers.back().get();
        };
        connector.Init(settings);
        connector.SetMyListenAddress("127.0.0.1", 7001, 7002);
    }
    void TearDown() override {
        // Items still waiting are canceled (a dead or gone one is refused).
        for (TcpDirectConnectItem* item : items) connector.CancelTcpDirectConnectItem(item, 4);
        // Deliver every close the items asked for until nothing is pending;
        // then no item may be left.
        for (int round = 0; round < 20; ++round) {
            bool any = timer.DrainKills();
            for (auto& channel : network.channels) {
                if (channel->closes > 0 && channel->events != nullptr) {
                    auto* events = channel->events;
                    channel->events = nullptr;
                    events->ZarikSignalingChannel_OnClosed(channel.get(), 11, "closed by user");
                    any = true;
                }
            }
            for (auto& session : sessions) {
                if (session->closes > 0 && !session->closeDelivered) {
                    session->closeDelivered = true;
                    session->events->VuqQuorSession_OnClose(session.get(), 0);
                    any = true;
                }
            }
            for (auto& checker : checkers) {
                if (checker->closes > 0 && !checker->closeDelivered && !checker->released) {
                    checker->closeDelivered = true;
                    checker->events->NetCheckerAddressSession_OnClose();
                    any = true;
                }
            }
            if (!any) break;
        }
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        connector.Uninit();
    }

    // A connect item that got an answer without a public path: it pings and
    // waits 200 ms for the pong.
    TcpDirectConnectItem* ConnectToAnsweringPeer(bool peerSymmetric) {
        TcpDirectConnectItem* item = connector.CreateTcpDirectConnectItem(0, 0, "peer", &handler, 0);
        EXPECT_NE(item, nullptr);
        items.push_back(item);
        FrameWriter res;
        res.Text8("10.0.0.9");
        res.Text8("203.0.113.7");
        res.U16(6000);
        res.U32(3);
        res.U8(0);  // not reachable from outside
        res.U32(1);
        res.U8(peerSymmetric ? 1 : 0);
        Deliver(network.channels.size() - 1, res.Frame(ZARIK_REQC_TCP_DIRECT_RES));
        return item;
    }
    void Deliver(size_t channel, const std::string& frame) {
        network.channels[channel]->events->ZarikSignalingChannel_OnReceive(
            network.channels[channel].get(), reinterpret_cast<const uint8_t*>(frame.data()),
            static_cast<uint32_t>(frame.size()));
    }
    VUQ_TIMER_HANDLE OnlyArmed(uint32_t ms) {
        auto armed = timer.Armed(ms);
        EXPECT_EQ(armed.size(), 1u) << ms;
        return armed.empty() ? nullptr : armed[0];
    }
    // Hole punching started and the NetChecker connection found its public port.
    TcpDirectConnectItem* PunchingConnectItem() {
        TcpDirectConnectItem* item = ConnectToAnsweringPeer(false);
        timer.Fire(OnlyArmed(200));
        EXPECT_EQ(checkers.size(), 1u);
        if (checkers.empty()) return item;
        checkers[0]->events->NetCheckerAddressSession_OnJobDone(0);
        return item;
    }
    static void Receive(Session* session, uint16_t command, const std::string& body) {
        Packet packet(command, body);
        session->events->VuqQuorSession_OnRecvPacket(session, &packet);
    }

    Network network;
    Timer timer;
    Host host;
    Handler handler;
    ZarikConnectorMain connector;
    bool netCheckerAccepts = true;
    std::vector<TcpDirectConnectItem*> items;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::unique_ptr<NetChecker>> checkers;
};

TEST_F(HolepunchTest, ConnectSidePunchesThroughTheNetCheckerAndWinsOnTheAuthenticatedConnection) {
    PunchingConnectItem();
    ASSERT_EQ(checkers.size(), 1u);
    EXPECT_EQ(checkers[0]->host, "127.0.0.1");
    EXPECT_EQ(checkers[0]->port, 7001);
    // The request with the public port the NetChecker saw, and a 12 s wait.
    FakeChannel& channel = *network.channels[0];
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1], Frame(ZARIK_REQC_TCP_HOLEPUNCHING, U32U16(1, 40001)));
    EXPECT_EQ(timer.Armed(12000).size(), 1u);
    EXPECT_TRUE(timer.Armed(15000).empty());
    EXPECT_TRUE(handler.hints.empty());
    // The answer: connect from the NetChecker connection's local port, with
    // address reuse, to the peer's public address and punched port.
    Deliver(0, Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES, U32U16(1, 41002)));
    ASSERT_EQ(handler.hints, std::vector<uint32_t>{700});
    EXPECT_TRUE(timer.Armed(12000).empty());
    ASSERT_EQ(sessions.size(), 1u);
    Session& punched = *sessions[0];
    EXPECT_EQ(punched.host, "203.0.113.7");
    EXPECT_EQ(punched.port, 41002);
    EXPECT_EQ(punched.priority, P2P_SERVER);
    EXPECT_EQ(punched.localPort, 50001);
    EXPECT_TRUE(punched.reuse);
    // Connected: the ticket goes out; accepted: the transport is the result.
    punched.events->VuqQuorSession_OnConnected(&punched, 0);
    ASSERT_EQ(punched.sent.size(), 1u);
    EXPECT_EQ(punched.sent[0].command, ZARIK_AUTH_TCP_DIRECT_SESSION);
    EXPECT_EQ(punched.sent[0].body[0], '\x01');
    Receive(&punched, ZARIK_AUTH_TCP_DIRECT_SESSION_RES, std::string("\x00\x00", 2));
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 0);
    EXPECT_EQ(handler.results[0].session, kTransport);
    EXPECT_EQ(handler.results[0].text, "connect out success");
    // The NetChecker connection and the channel are closed with the rest.
    EXPECT_EQ(checkers[0]->closes, 1);
    EXPECT_GE(channel.closes, 1);
}

TEST_F(HolepunchTest, AliveCheckTimeOutWithATcpSymmetricNatOnlyHastensTheRelay) {
    ConnectToAnsweringPeer(true);
    timer.Fire(OnlyArmed(200));
    EXPECT_TRUE(checkers.empty());
    EXPECT_EQ(handler.hints, std::vector<uint32_t>{1});
    EXPECT_TRUE(handler.results.empty());
    // Ours symmetric gives the same.
    connector.SetTcpSymmetric(true);
    ConnectToAnsweringPeer(false);
    timer.Fire(timer.Armed(200).back());
    EXPECT_TRUE(checkers.empty());
    EXPECT_EQ(handler.hints, (std::vector<uint32_t>{1, 1}));
}

TEST_F(HolepunchTest, NetCheckerFailuresHastenTheRelayAndTheWaitEndsTheItem) {
    // Refused at once: the relay is asked for with 700 ms, nothing is sent.
    netCheckerAccepts = false;
    ConnectToAnsweringPeer(false);
    timer.Fire(OnlyArmed(200));
    ASSERT_EQ(checkers.size(), 1u);
    EXPECT_TRUE(checkers[0]->released);
    EXPECT_EQ(handler.hints, std::vector<uint32_t>{700});
    EXPECT_EQ(network.channels[0]->sent.size(), 1u);
    // Failing later: the same, and its last event lets it go.
    netCheckerAccepts = true;
    ConnectToAnsweringPeer(false);
    timer.Fire(timer.Armed(200).back());
    ASSERT_EQ(checkers.size(), 2u);
    checkers[1]->events->NetCheckerAddressSession_OnJobDone(-1);
    EXPECT_TRUE(checkers[1]->released);
    EXPECT_EQ(handler.hints, (std::vector<uint32_t>{700, 700}));
    EXPECT_TRUE(handler.results.empty());
}

TEST_F(HolepunchTest, NoHolePunchingAnswerCancelsAndFailsWith35) {
    PunchingConnectItem();
    timer.Fire(OnlyArmed(12000));
    FakeChannel& channel = *network.channels[0];
    ASSERT_EQ(channel.sent.size(), 3u);
    EXPECT_EQ(channel.sent[2], Frame(ZARIK_REQC_TCP_DIRECT_CANCEL, ""));
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 35);
    EXPECT_EQ(handler.results[0].text, "time out : recv REQC_RES");
    EXPECT_EQ(checkers[0]->closes, 1);
}

TEST_F(HolepunchTest, HolePunchingAnswerInTheWrongStateChangesNothing) {
    ConnectToAnsweringPeer(false);
    Deliver(0, Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES, U32U16(1, 41002)));
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(handler.hints.empty());
    // A port of 0 starts no connection but still hastens the relay.
    timer.Fire(OnlyArmed(200));
    checkers[0]->events->NetCheckerAddressSession_OnJobDone(0);
    Deliver(0, Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES, U32U16(1, 0)));
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(handler.hints, std::vector<uint32_t>{700});
    EXPECT_TRUE(handler.results.empty());
}

class AcceptHolepunchTest : public HolepunchTest {
protected:
    // An accept item for a requester whose public address is not reachable,
    // that asked for hole punching with its punched port 41002.
    void StartPunching() {
        FrameWriter w;
        w.Text16(kTicket);
        w.Text8("10.0.0.2");
        w.Text8("203.0.113.9");
        w.U16(7000);
        w.U32(5);
        w.U32(0);
        w.U8(0);
        w.U32(1);
        w.U32(42);
        w.U32(0);
        w.U8(0);
        const std::string request = w.Frame(ZARIK_REQC_TCP_DIRECT);
        ASSERT_TRUE(connector.OnNewChannel(&network, &channel, reinterpret_cast<const uint8_t*>(request.data()),
                                           static_cast<uint32_t>(request.size())));
        ASSERT_EQ(channel.sent.size(), 1u);  // the answer
        const std::string punch = Frame(ZARIK_REQC_TCP_HOLEPUNCHING, U32U16(1, 41002));
        channel.events->ZarikSignalingChannel_OnReceive(&channel, reinterpret_cast<const uint8_t*>(punch.data()),
                                                        static_cast<uint32_t>(punch.size()));
        ASSERT_EQ(checkers.size(), 1u);
        EXPECT_EQ(checkers[0]->host, "127.0.0.1");
        EXPECT_EQ(checkers[0]->port, 7001);
        checkers[0]->publicPort = 42003;
        checkers[0]->localPort = 52003;
        checkers[0]->events->NetCheckerAddressSession_OnJobDone(0);
        ASSERT_EQ(sessions.size(), 1u);
        punched = sessions[0].get();
    }
    void TearDown() override {
        if (channel.closes == 0 && channel.events != nullptr) channel.Close();
        if (channel.events != nullptr) {
            auto* events = channel.events;
            channel.events = nullptr;
            events->ZarikSignalingChannel_OnClosed(&channel, 11, "closed");
        }
        // The 60 s self-destroy and the channel-loss timers end the item.
        for (VUQ_TIMER_HANDLE handle : timer.Armed(60000)) {
            if (timer.entries[handle].alive) timer.Fire(handle);
        }
        HolepunchTest::TearDown();
    }
    static std::string Auth(uint8_t isActive, const std::string& ticket) {
        FrameWriter w;
        w.U8(isActive);
        w.Text16(ticket);
        return w.Body();
    }
    static constexpr const char* kTicket = "12:34:requester";
    FakeChannel channel;
    Session* punched = nullptr;
};

TEST_F(AcceptHolepunchTest, AnswersWithItsPunchedPortAndConnectsFromTheNetCheckerPort) {
    StartPunching();
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1], Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES, U32U16(1, 42003)));
    EXPECT_EQ(punched->host, "203.0.113.9");
    EXPECT_EQ(punched->port, 41002);
    EXPECT_EQ(punched->priority, P2P_SERVER);
    EXPECT_EQ(punched->localPort, 52003);
    EXPECT_TRUE(punched->reuse);
    // Connected: the requester authenticates, nothing is sent.
    punched->events->VuqQuorSession_OnConnected(punched, 0);
    EXPECT_TRUE(punched->sent.empty());
    // Before the authentication the bytes are packets, not the winner.
    const uint8_t early[] = {1, 2, 3};
    EXPECT_EQ(punched->events->VuqQuorSession_OnRecvRawData(punched, early, sizeof(early)), 0u);
    EXPECT_TRUE(host.sessions.empty());
}

TEST_F(AcceptHolepunchTest, WrongTicketOnThePunchedConnectionIsRefusedAndClosed) {
    StartPunching();
    punched->events->VuqQuorSession_OnConnected(punched, 0);
    const std::string wrong[] = {Auth(1, "12:34:someone"), Auth(1, ""), Auth(1, std::string(kTicket) + "x"),
                                 std::string("\x01\x00\x20", 3)};
    for (const std::string& body : wrong) {
        punched->sent.clear();
        const int closes = punched->closes;
        Receive(punched, ZARIK_AUTH_TCP_DIRECT_SESSION, body);
        // Refused (or, for a cut body, closed without an answer).
        if (!punched->sent.empty()) {
            EXPECT_EQ(punched->sent[0].command, ZARIK_AUTH_TCP_DIRECT_SESSION_RES);
            EXPECT_EQ(punched->sent[0].body, std::string("\x00\x01", 2));
        }
        EXPECT_EQ(punched->closes, closes + 1);
    }
    // Still not authenticated: its bytes do not win.
    const uint8_t data[] = {9};
    EXPECT_EQ(punched->events->VuqQuorSession_OnRecvRawData(punched, data, sizeof(data)), 0u);
    EXPECT_TRUE(host.sessions.empty());
}

TEST_F(AcceptHolepunchTest, RightTicketIsAcceptedAndTheFirstBytesWin) {
    StartPunching();
    punched->events->VuqQuorSession_OnConnected(punched, 0);
    Receive(punched, ZARIK_AUTH_TCP_DIRECT_SESSION, Auth(1, kTicket));
    ASSERT_EQ(punched->sent.size(), 1u);
    EXPECT_EQ(punched->sent[0].command, ZARIK_AUTH_TCP_DIRECT_SESSION_RES);
    EXPECT_EQ(punched->sent[0].body, std::string("\x00\x00", 2));
    EXPECT_EQ(punched->closes, 0);
    const std::string first = "hello";
    EXPECT_EQ(punched->events->VuqQuorSession_OnRecvRawData(punched, reinterpret_cast<const uint8_t*>(first.data()),
                                                            static_cast<uint32_t>(first.size())),
              first.size());
    ASSERT_EQ(host.sessions.size(), 1u);
    EXPECT_EQ(host.sessions[0], kTransport);
    EXPECT_EQ(host.first, "hello");
    EXPECT_EQ(checkers[0]->closes, 1);
}

TEST_F(AcceptHolepunchTest, RefusedNetCheckerAnswersNothing) {
    netCheckerAccepts = false;
    FrameWriter w;
    w.Text16(kTicket);
    w.Text8("10.0.0.2");
    w.Text8("203.0.113.9");
    w.U16(7000);
    const std::string request = w.Frame(ZARIK_REQC_TCP_DIRECT);
    ASSERT_TRUE(connector.OnNewChannel(&network, &channel, reinterpret_cast<const uint8_t*>(request.data()),
                                       static_cast<uint32_t>(request.size())));
    const std::string punch = Frame(ZARIK_REQC_TCP_HOLEPUNCHING, U32U16(1, 41002));
    channel.events->ZarikSignalingChannel_OnReceive(&channel, reinterpret_cast<const uint8_t*>(punch.data()),
                                                    static_cast<uint32_t>(punch.size()));
    ASSERT_EQ(checkers.size(), 1u);
    EXPECT_TRUE(checkers[0]->released);
    EXPECT_EQ(channel.sent.size(), 1u);
    // A cut request closes the channel.
    const std::string cut = Frame(ZARIK_REQC_TCP_HOLEPUNCHING, std::string("\x00\x00", 2));
    channel.events->ZarikSignalingChannel_OnReceive(&channel, reinterpret_cast<const uint8_t*>(cut.data()),
                                                    static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(channel.closes, 1);
    EXPECT_EQ(checkers.size(), 1u);
}

}  // namespace
