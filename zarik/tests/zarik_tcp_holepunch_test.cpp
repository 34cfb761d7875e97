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
#include "zarik/ZarikModule.h"
#include "zarikconnectorcore/DirectAuth.h"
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

// The endpoint's key (Zarik_SetAuthKey) for one test.
struct ScopedAuthKey {
    explicit ScopedAuthKey(const char* key) { ZarikModule::SetAuthKey(key); }
    ~ScopedAuthKey() { ZarikModule::SetAuthKey(""); }
};

TEST(DirectAuthTest, WithoutAKeyTheBodiesAreAsTheyWere) {
    std::string nonce = "stale";
    EXPECT_EQ(DirectAuth::OpenBody("", 1, "1:2:me", &nonce), std::string("\x01\x00\x06" "1:2:me", 9));
    EXPECT_TRUE(nonce.empty());
    DirectAuth::Open open;
    // Bytes after the ticket are not looked at.
    const std::string longer = std::string("\x00\x00\x01x", 4) + "more";
    ASSERT_TRUE(DirectAuth::ReadOpen("", reinterpret_cast<const uint8_t*>(longer.data()),
                                     static_cast<uint32_t>(longer.size()), &open));
    EXPECT_EQ(open.ticket, "x");
    EXPECT_EQ(DirectAuth::AnswerBody("", 0, open), std::string("\x00\x00", 2));
    EXPECT_EQ(DirectAuth::AnswerBody("", 1, open), std::string("\x00\x01", 2));
    EXPECT_EQ(DirectAuth::ReadAnswer("", reinterpret_cast<const uint8_t*>("\x00\x00"), 2, 1, "x", ""), 0);
}

TEST(DirectAuthTest, EachSideProvesTheKeyForThisTicketAndNonce) {
    const std::string key = "k3y";
    std::string nonce;
    const std::string body = DirectAuth::OpenBody(key, 1, "1:2:me", &nonce);
    ASSERT_EQ(nonce.size(), DirectAuth::kNonceLength);
    auto read = [](const std::string& k, const std::string& bytes, DirectAuth::Open* open) {
        return DirectAuth::ReadOpen(k, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<uint32_t>(bytes.size()), open);
    };
    DirectAuth::Open open;
    ASSERT_TRUE(read(key, body, &open));
    EXPECT_EQ(open.isActive, 1);
    EXPECT_EQ(open.ticket, "1:2:me");
    EXPECT_EQ(open.nonce, nonce);
    EXPECT_TRUE(DirectAuth::OpenProven(key, open));
    // The opener's proof fits nothing else.
    struct OpenCase {
        const char* name;
        std::string key;
        DirectAuth::Open open;
    };
    DirectAuth::Open otherTicket = open;
    otherTicket.ticket = "1:2:you";
    DirectAuth::Open otherSide = open;
    otherSide.isActive = 0;
    DirectAuth::Open otherNonce = open;
    otherNonce.nonce[0] ^= 1;
    DirectAuth::Open shortNonce = open;
    shortNonce.nonce.resize(8);
    DirectAuth::Open noProof = open;
    noProof.proof.clear();
    for (const OpenCase& test : {OpenCase{"another key", "guess", open}, OpenCase{"another ticket", key, otherTicket},
                                 OpenCase{"the other side", key, otherSide}, OpenCase{"another nonce", key, otherNonce},
                                 OpenCase{"a short nonce", key, shortNonce}, OpenCase{"no proof", key, noProof}}) {
        SCOPED_TRACE(test.name);
        EXPECT_FALSE(DirectAuth::OpenProven(test.key, test.open));
    }
    // Without the nonce and proof the body is too short for a keyed reader.
    EXPECT_FALSE(read(key, DirectAuth::OpenBody("", 1, "1:2:me", &nonce), &open));

    // The answer proves the key for the opener's nonce; the opener takes
    // nothing less.
    ASSERT_TRUE(read(key, body, &open));
    const std::string answer = DirectAuth::AnswerBody(key, 0, open);
    auto answered = [&](const std::string& k, const std::string& bytes, const std::string& n) {
        return DirectAuth::ReadAnswer(k, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size()), 1, "1:2:me", n);
    };
    EXPECT_EQ(answered(key, answer, open.nonce), 0);
    std::string otherNonceText = open.nonce;
    otherNonceText[3] ^= 1;
    EXPECT_EQ(answered(key, answer, otherNonceText), DirectAuth::kUnproven);
    EXPECT_EQ(answered("guess", answer, open.nonce), DirectAuth::kUnproven);
    EXPECT_EQ(answered(key, std::string("\x00\x00", 2), open.nonce), DirectAuth::kUnproven);
    // The opener's own proof sent back is not an answer's.
    ZarikSignaling::FrameWriter reflected;
    reflected.U16(0);
    reflected.Text16(open.proof);
    EXPECT_EQ(answered(key, reflected.Body(), open.nonce), DirectAuth::kUnproven);
    EXPECT_EQ(answered(key, DirectAuth::AnswerBody(key, 1, open), open.nonce), 1);
}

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

// With a key, the connection that won hole punching must prove it from the
// far side too: an answer of 0 without the proof is not taken.
TEST_F(HolepunchTest, WithAKeyAnAnswerWithoutTheProofIsNotTaken) {
    ScopedAuthKey key("k3y");
    PunchingConnectItem();
    Deliver(0, Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES, U32U16(1, 41002)));
    ASSERT_EQ(sessions.size(), 1u);
    Session& punched = *sessions[0];
    punched.events->VuqQuorSession_OnConnected(&punched, 0);
    ASSERT_EQ(punched.sent.size(), 1u);
    DirectAuth::Open open;
    ASSERT_TRUE(DirectAuth::ReadOpen("k3y", reinterpret_cast<const uint8_t*>(punched.sent[0].body.data()),
                                     static_cast<uint32_t>(punched.sent[0].body.size()), &open));
    EXPECT_TRUE(DirectAuth::OpenProven("k3y", open));
    // Accepted by someone who only knows the ticket.
    Receive(&punched, ZARIK_AUTH_TCP_DIRECT_SESSION_RES, std::string("\x00\x00", 2));
    EXPECT_TRUE(handler.results.empty());
    EXPECT_EQ(punched.closes, 1);
}

TEST_F(HolepunchTest, WithAKeyTheProvenAnswerWins) {
    ScopedAuthKey key("k3y");
    PunchingConnectItem();
    Deliver(0, Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES, U32U16(1, 41002)));
    ASSERT_EQ(sessions.size(), 1u);
    Session& punched = *sessions[0];
    punched.events->VuqQuorSession_OnConnected(&punched, 0);
    ASSERT_EQ(punched.sent.size(), 1u);
    DirectAuth::Open open;
    ASSERT_TRUE(DirectAuth::ReadOpen("k3y", reinterpret_cast<const uint8_t*>(punched.sent[0].body.data()),
                                     static_cast<uint32_t>(punched.sent[0].body.size()), &open));
    Receive(&punched, ZARIK_AUTH_TCP_DIRECT_SESSION_RES, DirectAuth::AnswerBody("k3y", 0, open));
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 0);
    EXPECT_EQ(handler.results[0].session, kTransport);
}

TEST_F(AcceptHolepunchTest, WithAKeyTheTicketAloneDoesNotAuthenticate) {
    ScopedAuthKey key("k3y");
    StartPunching();
    punched->events->VuqQuorSession_OnConnected(punched, 0);
    std::string nonce;
    const std::string proven = DirectAuth::OpenBody("k3y", 1, kTicket, &nonce);
    const std::string wrongKey = DirectAuth::OpenBody("guess", 1, kTicket, &nonce);
    for (const std::string& body : {Auth(1, kTicket), wrongKey}) {
        punched->sent.clear();
        const int closes = punched->closes;
        Receive(punched, ZARIK_AUTH_TCP_DIRECT_SESSION, body);
        // Refused for want of the key's proof, saying so.
        ASSERT_EQ(punched->sent.size(), 1u);
        EXPECT_EQ(punched->sent[0].body, std::string("\x00\x03", 2));
        EXPECT_EQ(punched->closes, closes + 1);
    }
    const uint8_t data[] = {9};
    EXPECT_EQ(punched->events->VuqQuorSession_OnRecvRawData(punched, data, sizeof(data)), 0u);
    EXPECT_TRUE(host.sessions.empty());
    // With the proof it is taken, and the answer proves the key back.
    punched->sent.clear();
    Receive(punched, ZARIK_AUTH_TCP_DIRECT_SESSION, proven);
    ASSERT_EQ(punched->sent.size(), 1u);
    DirectAuth::Open open;
    ASSERT_TRUE(DirectAuth::ReadOpen("k3y", reinterpret_cast<const uint8_t*>(proven.data()),
                                     static_cast<uint32_t>(proven.size()), &open));
    const std::string& answer = punched->sent[0].body;
    EXPECT_EQ(DirectAuth::ReadAnswer("k3y", reinterpret_cast<const uint8_t*>(answer.data()),
                                     static_cast<uint32_t>(answer.size()), 1, kTicket, open.nonce),
              0);
    const std::string first = "hello";
    EXPECT_EQ(punched->events->VuqQuorSession_OnRecvRawData(punched, reinterpret_cast<const uint8_t*>(first.data()),
                                                            static_cast<uint32_t>(first.size())),
              first.size());
    EXPECT_EQ(host.sessions.size(), 1u);
}

// A keyed authentication on the listen port, recorded and played again on
// another connection, is refused: the item takes each nonce once.
TEST_F(AcceptHolepunchTest, WithAKeyARecordedAuthenticationIsRefusedOnTheListenPort) {
    ScopedAuthKey key("k3y");
    StartPunching();
    std::string nonce;
    const std::string body = DirectAuth::OpenBody("k3y", 1, kTicket, &nonce);
    auto offer = [&](Session* session) {
        connector.OnAuthPacket(session, ZARIK_AUTH_TCP_DIRECT_SESSION, reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<uint32_t>(body.size()));
    };
    sessions.push_back(std::make_unique<Session>());
    Session* first = sessions.back().get();
    offer(first);
    ASSERT_EQ(first->sent.size(), 1u);
    EXPECT_EQ(first->sent[0].command, ZARIK_AUTH_TCP_DIRECT_SESSION_RES);
    EXPECT_EQ(DirectAuth::ReadAnswer("k3y", reinterpret_cast<const uint8_t*>(first->sent[0].body.data()),
                                     static_cast<uint32_t>(first->sent[0].body.size()), 1, kTicket, nonce),
              0);
    EXPECT_EQ(first->closes, 0);
    sessions.push_back(std::make_unique<Session>());
    Session* replayed = sessions.back().get();
    offer(replayed);
    ASSERT_EQ(replayed->sent.size(), 1u);
    EXPECT_EQ(replayed->sent[0].body, std::string("\x00\x01", 2));
    EXPECT_EQ(replayed->closes, 1);
    // Unproven, the same ticket is refused too, for want of the key's proof.
    sessions.push_back(std::make_unique<Session>());
    Session* bare = sessions.back().get();
    const std::string plain = Auth(1, kTicket);
    connector.OnAuthPacket(bare, ZARIK_AUTH_TCP_DIRECT_SESSION, reinterpret_cast<const uint8_t*>(plain.data()),
                           static_cast<uint32_t>(plain.size()));
    ASSERT_EQ(bare->sent.size(), 1u);
    EXPECT_EQ(bare->sent[0].body, std::string("\x00\x03", 2));
    EXPECT_EQ(bare->closes, 1);
}

}  // namespace
