// The TCP relay connect and accept items, driven with fakes: the signaling
// channels, the timer and the relay connections record what the items ask
// of them, and the tests deliver their events. Also the connector's reading
// of a relay request and the relay server messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZarikFakes.h"
#include "ZarikUdpFakes.h"
#include "testsupport.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "zarik/ZarikError.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

using namespace ZarikSignaling;
using zariktest::FakeChannel;
using zariktest::FakeQuorSession;

char g_transport;  // stands for a detached transport; never called (QoS 0)
IOrbalSession* const kTransport = reinterpret_cast<IOrbalSession*>(&g_transport);

class Session : public FakeQuorSession {
public:
    bool Connect(const char* h, uint16_t p, IOrbalConnector*, int prio, uint16_t, bool, int) override {
        host = h;
        port = p;
        priority = prio;
        return accepts;
    }
    void Send(uint16_t command, const void* body, uint32_t length, const char* text6, const char* text7) override {
        FakeQuorSession::Send(command, body, length);
        field6 = text6 != nullptr ? text6 : "";
        field7 = text7 != nullptr ? text7 : "";
    }
    IOrbalSession* Detach() override { return kTransport; }
    bool accepts = true;
    std::string host;
    uint16_t port = 0;
    int priority = -1;
    std::string field6;
    std::string field7;
    bool closeDelivered = false;
};

using Timer = zariktest::FakeTimer;

class Network : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override {
        if (!creates) return nullptr;
        channels.push_back(std::make_unique<FakeChannel>());
        return channels.back().get();
    }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "192.0.2.1:1 TAMVEX me"; }
    int GetLastErrorCode() override { return 9; }
    const char* GetErrorMsg() override { return "no route"; }
    bool creates = true;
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
    std::string peer;
    std::string text;
};

class Handler : public _IZarikTcpConnectResultHandler {
public:
    void OnDirectConnectResult(IZarikConnector*, void*, int, IOrbalSession*, const char*, const char*) override {
        ++direct;
    }
    void OnRecvREQC_RES(IZarikConnector*, void*, bool, uint32_t) override {}
    void OnRelayConnectResult(IZarikConnector*, void*, int error, IOrbalSession* session, const char* peer,
                              const char* text) override {
        results.push_back(Result{error, session, peer, text});
    }
    std::vector<Result> results;
    int direct = 0;
};

class Host : public _IZarikConnectorEvents {
public:
    void ZarikConnector_OnAcceptedTcpSession(IZarikConnector*, int, int, IOrbalSession*, const uint8_t*, uint32_t,
                                             const char*, int) override {
        ++direct;
    }
    void ZarikConnector_OnAcceptedRelayTcpSession(IZarikConnector*, int serviceKey, int secure, IOrbalSession* session,
                                                  const uint8_t* data, uint32_t length, const char* peer,
                                                  int qos) override {
        sessions.push_back(session);
        first.assign(reinterpret_cast<const char*>(data), length);
        this->serviceKey = serviceKey;
        this->secure = secure;
        this->peer = peer;
        this->qos = qos;
    }
    std::vector<IOrbalSession*> sessions;
    std::string first;
    int serviceKey = -1;
    int secure = -1;
    std::string peer;
    int qos = -1;
    int direct = 0;
};

wisp::VariantMap ReadMap(const std::string& body) {
    wisp::VariantList values;
    wisp::MemoryReader reader(body.data(), body.size());
    wisp::HessianMessage message;
    wisp::VariantMap map;
    if (message.Read(values, reader) && values.GetCount() >= 1 && values[0].GetMap() != nullptr)
        map = *values[0].GetMap();
    return map;
}

std::string Text(const wisp::VariantMap& map, const char* key) {
    wisp::Variant value;
    if (!map.Get(wisp::Variant(key, 0), value) || value.GetString() == nullptr) return "<none>";
    return std::string(value.GetString(), value.GetDataSize());
}

wisp::Variant Char(int value) {
    wisp::Variant v;
    v.SetChar(static_cast<int8_t>(value));
    return v;
}

// A bind answer with a result code and, unless null, a ticket value.
std::string BindAck(int code, const wisp::Variant* ticket) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ResultCode"), Char(code));
    if (ticket != nullptr) map.Insert(wisp::Variant("RelaySessionTicket"), *ticket);
    return wisp::MapMessageBody(map);
}

std::string Frame(uint16_t command, const std::string& body = "") {
    FrameWriter w;
    for (char c : body) w.U8(static_cast<uint8_t>(c));
    return w.Frame(command);
}

std::string U16Frame(uint16_t command, uint16_t value) {
    FrameWriter w;
    w.U16(value);
    return w.Frame(command);
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikConnectorMain::Settings settings;
        settings.network = &network;
        settings.events = &host;
        settings.timer = &timer;
        settings.listenType = ZarikConnectorMain::kAcceptTcp;
        settings.newQuorSession = [this]() -> IVuqQuorSession* {
            sessions.push_back(std::make_unique<Session>());
            sessions.back()->accepts = relayAccepts;
            return sessions.back().get();
        };
        if (relayList) {
            settings.isKnownRelay = [this](const std::string& host, uint16_t port) {
                return host == "127.0.0.1" && port == knownPort;
            };
        }
        connector.Init(settings);
    }
    void TearDown() override {
        for (TcpRelayConnectItem* item : items) connector.CancelTcpRelayConnectItem(item, 4);
        Settle();
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        connector.Uninit();
    }
    // Delivers every close the items asked for until nothing is pending.
    void Settle() {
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
                if (session->closes > 0 && !session->closeDelivered && session->events != nullptr) {
                    session->closeDelivered = true;
                    session->events->VuqQuorSession_OnClose(session.get(), 0);
                    any = true;
                }
            }
            if (!any) break;
        }
    }
    TcpRelayConnectItem* Connect(const char* relay = "127.0.0.1:7000", int qos = 0) {
        TcpRelayConnectItem* item = connector.CreateTcpRelayConnectItem(5, 1, "peer", relay, &handler, qos);
        if (item != nullptr) items.push_back(item);
        return item;
    }
    void Deliver(FakeChannel& channel, const std::string& frame) {
        channel.events->ZarikSignalingChannel_OnReceive(&channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                                        static_cast<uint32_t>(frame.size()));
    }
    static void Receive(Session& session, uint16_t command, const std::string& body = "") {
        Packet packet(command, body);
        session.events->VuqQuorSession_OnRecvPacket(&session, &packet);
    }
    static uint32_t Raw(Session& session, const std::string& bytes) {
        return session.events->VuqQuorSession_OnRecvRawData(&session, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                            static_cast<uint32_t>(bytes.size()));
    }
    // A connect item that bound its relay session (ticket "T1") and sent its
    // request.
    void Requested(int qos = 0) {
        ASSERT_NE(Connect("127.0.0.1:7000", qos), nullptr);
        ASSERT_EQ(sessions.size(), 1u);
        sessions[0]->events->VuqQuorSession_OnConnected(sessions[0].get(), 0);
        const wisp::Variant ticket("T1");
        Receive(*sessions[0], P2P_TCP_RELAY_BIND_ACK, BindAck(0, &ticket));
    }
    // An accept item started by a relay request that names `port`.
    FakeChannel& Accepting(uint16_t port = 7000) {
        network.channels.push_back(std::make_unique<FakeChannel>());
        FakeChannel& channel = *network.channels.back();
        const std::string frame = Frame(ZARIK_REQC_TCP_RELAY, TcpRelayRequestBody("T9", "127.0.0.1", port, 0, 42, 1));
        EXPECT_TRUE(connector.OnNewChannel(&network, &channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                           static_cast<uint32_t>(frame.size())));
        return channel;
    }

    pelmora::test::ScopedStateRoot root;
    Network network;
    Timer timer;
    Host host;
    Handler handler;
    ZarikConnectorMain connector;
    bool relayAccepts = true;
    uint16_t knownPort = 7000;
    bool relayList = true;  // the connector is given its relay servers
    std::vector<TcpRelayConnectItem*> items;
    std::vector<std::unique_ptr<Session>> sessions;
};

// A connector that was given no relay servers.
class RelayNoListTest : public RelayTest {
protected:
    void SetUp() override {
        relayList = false;
        RelayTest::SetUp();
    }
};

TEST_F(RelayTest, RelayAddressForms) {
    struct Case {
        const char* address;
        bool starts;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", true, 7000},  {"127.0.0.1:7001,other:1", true, 7001}, {"127.0.0.1:7002 TAMVEX x", true, 7002},
        {"127.0.0.1", false, 0},         {"127.0.0.1:0", false, 0},             {":7000", false, 0},
        {"127.0.0.1:70000", false, 0},   {"127.0.0.1:12ab", false, 0},          {"127.0.0.1:", false, 0},
    };
    for (const Case& c : cases) {
        const size_t before = sessions.size();
        TcpRelayConnectItem* item = Connect(c.address);
        EXPECT_EQ(item != nullptr, c.starts) << c.address;
        if (c.starts) {
            ASSERT_EQ(sessions.size(), before + 1) << c.address;
            EXPECT_EQ(sessions.back()->host, "127.0.0.1");
            EXPECT_EQ(sessions.back()->port, c.port);
            EXPECT_EQ(sessions.back()->priority, CONNECTABLE_PEER);
        } else {
            EXPECT_EQ(Zarik::GetErrorCode(), 87) << c.address;
            EXPECT_EQ(sessions.size(), before) << c.address;
        }
    }
    // No channel to the target: 51 with the network's reason.
    network.creates = false;
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 51);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "SChannel create fail. target=[peer], SignalingNetwork error code=9, msg=no route");
    EXPECT_TRUE(handler.results.empty());
}

TEST_F(RelayTest, ConnectBindsRequestsAndHandsOverTheJoinedConnection) {
    ASSERT_NE(Connect("127.0.0.1:7000", 0), nullptr);
    ASSERT_EQ(network.channels.size(), 1u);
    Session& relay = *sessions[0];
    relay.events->VuqQuorSession_OnConnected(&relay, 0);
    // The bind: own service id and "RELAY" in the header, the map in the body.
    ASSERT_EQ(relay.sent.size(), 1u);
    EXPECT_EQ(relay.sent[0].command, P2P_TCP_RELAY_BIND);
    EXPECT_EQ(relay.field6, "me");
    EXPECT_EQ(relay.field7, "RELAY");
    const wisp::VariantMap bind = ReadMap(relay.sent[0].body);
    EXPECT_EQ(Text(bind, "Account"), "me");
    EXPECT_EQ(Text(bind, "AuthKey"), "");
    wisp::Variant qos;
    ASSERT_TRUE(bind.Get(wisp::Variant("QoS"), qos));
    EXPECT_EQ(qos.GetType(), wisp::Variant::TYPE_INT);
    // An answer from the peer before the request was sent changes nothing.
    FakeChannel& channel = *network.channels[0];
    Deliver(channel, Frame(ZARIK_REQC_TCP_RELAY_RES));
    EXPECT_TRUE(timer.Armed(15000).empty());
    // The bind answer: the request goes to the peer with the ticket, and the
    // answer is waited for 15 s.
    const wisp::Variant ticket("T1");
    Receive(relay, P2P_TCP_RELAY_BIND_ACK, BindAck(0, &ticket));
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], Frame(ZARIK_REQC_TCP_RELAY, TcpRelayRequestBody("T1", "127.0.0.1", 7000, 0, 5, 1)));
    EXPECT_EQ(timer.Armed(15000).size(), 1u);
    Deliver(channel, Frame(ZARIK_REQC_TCP_RELAY_RES));
    EXPECT_TRUE(timer.Armed(15000).empty());
    EXPECT_TRUE(handler.results.empty());
    // The pair is complete: the connection is the result, once.
    Receive(relay, P2P_TCP_RELAY_INIT_COMPLETE);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 0);
    EXPECT_EQ(handler.results[0].session, kTransport);
    EXPECT_EQ(handler.results[0].peer, "peer");
    EXPECT_EQ(handler.results[0].text, "success");
    EXPECT_GE(channel.closes, 1);
    Receive(relay, P2P_TCP_RELAY_INIT_COMPLETE);
    EXPECT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.direct, 0);
}

TEST_F(RelayTest, UnusableBindAnswersFailWithTheirReason) {
    const wisp::Variant number(7);
    const wisp::Variant ticket("T");
    struct Case {
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {BindAck(1, &ticket), "OnRecv_TCP_RELAY_BIND_ACK(), fail. server ResultCode=1"},
        {BindAck(0, nullptr), "cannot found 'RelaySessionTicket' in hessian map"},
        {BindAck(0, &number), "type of 'RelaySessionTicket' is not [8:string]; this type=[4:int]"},
        {"\x01\x02", "P2P_TCP_RELAY_BIND_ACK, hessian parse error!!, body len=2"},
    };
    for (const Case& c : cases) {
        handler.results.clear();
        sessions.clear();
        ASSERT_NE(Connect(), nullptr);
        sessions[0]->events->VuqQuorSession_OnConnected(sessions[0].get(), 0);
        Receive(*sessions[0], P2P_TCP_RELAY_BIND_ACK, c.body);
        ASSERT_EQ(handler.results.size(), 1u) << c.text;
        EXPECT_EQ(handler.results[0].code, 42);
        EXPECT_EQ(handler.results[0].text, c.text);
        EXPECT_EQ(sessions[0]->closes, 1);
        Settle();
        EXPECT_EQ(handler.results.size(), 1u);
    }
}

TEST_F(RelayTest, ChannelLostDuringTheBindIsRecreatedTwice) {
    ASSERT_NE(Connect(), nullptr);
    sessions[0]->events->VuqQuorSession_OnConnected(sessions[0].get(), 0);
    for (size_t round = 0; round < 2; ++round) {
        FakeChannel& lost = *network.channels[round];
        lost.events->ZarikSignalingChannel_OnClosed(&lost, 14, "Contact Session Closed");
        ASSERT_EQ(network.channels.size(), round + 2);
        EXPECT_TRUE(handler.results.empty());
    }
    // The new channel carries the request once the bind is answered.
    const wisp::Variant ticket("T1");
    Receive(*sessions[0], P2P_TCP_RELAY_BIND_ACK, BindAck(0, &ticket));
    EXPECT_EQ(network.channels[2]->sent.size(), 1u);
    // A third loss while the answer is outstanding ends it (no retry left).
    FakeChannel& last = *network.channels[2];
    last.events->ZarikSignalingChannel_OnClosed(&last, 14, "Contact Session Closed");
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 14);
    EXPECT_EQ(handler.results[0].text, "Contact Session Closed");
    Settle();
    EXPECT_EQ(handler.results.size(), 1u);
}

TEST_F(RelayTest, PeerFailuresTimeOutsAndLostConnectionsReportOnce) {
    struct Case {
        const char* name;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"peer fail", 3, "recv ZARIK_REQC_TCP_RELAY_FAIL, usResCode=4117"},
        {"no answer", 35, "time out : recv REQC_RES"},
        {"relay closed", 43, "relay session closed(10054)"},
        {"channel gone after the answer", 34, "time out after channel closed"},
    };
    for (const Case& c : cases) {
        handler.results.clear();
        sessions.clear();
        network.channels.clear();
        Requested();
        FakeChannel& channel = *network.channels[0];
        const std::string name = c.name;
        if (name == "peer fail") {
            Deliver(channel, U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kRelayFailConnectFailed));
        } else if (name == "no answer") {
            timer.FireOnly(15000);
        } else if (name == "relay closed") {
            sessions[0]->events->VuqQuorSession_OnClose(sessions[0].get(), 10054);
            sessions[0]->closeDelivered = true;
            // The peer is told to give up.
            EXPECT_EQ(channel.sent.back(), Frame(ZARIK_REQC_TCP_RELAY_CANCEL));
        } else {
            Deliver(channel, Frame(ZARIK_REQC_TCP_RELAY_RES));
            channel.events->ZarikSignalingChannel_OnClosed(&channel, 11, "closed");
            channel.events = nullptr;
            EXPECT_TRUE(handler.results.empty());
            timer.FireOnly(1000);
        }
        ASSERT_EQ(handler.results.size(), 1u) << c.name;
        EXPECT_EQ(handler.results[0].code, c.code) << c.name;
        EXPECT_EQ(handler.results[0].text, c.text) << c.name;
        EXPECT_EQ(handler.results[0].session, nullptr);
        Settle();
        EXPECT_EQ(handler.results.size(), 1u) << c.name;
        EXPECT_EQ(connector.GetItemsAlive(), 0) << c.name;
    }
}

TEST_F(RelayTest, RelayServerRefusingTheConnectFailsWith41) {
    relayAccepts = false;
    ASSERT_NE(Connect(), nullptr);
    // The channel closes; without a relay connection no new one is made.
    EXPECT_EQ(network.channels[0]->closes, 1);
    Settle();
    EXPECT_EQ(network.channels.size(), 1u);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 41);
    EXPECT_EQ(handler.results[0].text, "relay connect fail(0)");
}

TEST_F(RelayTest, CancelTellsThePeerAndReportsOnceEverythingClosed) {
    Requested();
    FakeChannel& channel = *network.channels[0];
    EXPECT_TRUE(connector.CancelTcpRelayConnectItem(items[0], 1));
    EXPECT_TRUE(connector.CancelTcpRelayConnectItem(items[0], 1));  // canceled before: still true
    EXPECT_EQ(channel.sent.back(), Frame(ZARIK_REQC_TCP_RELAY_CANCEL));
    EXPECT_TRUE(handler.results.empty());
    // The pair completing meanwhile hands nothing over.
    Receive(*sessions[0], P2P_TCP_RELAY_INIT_COMPLETE);
    EXPECT_TRUE(handler.results.empty());
    Settle();
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 2);
    EXPECT_EQ(handler.results[0].text, "user canceled");
    // Gone from the connector: a later cancel is refused.
    EXPECT_FALSE(connector.CancelTcpRelayConnectItem(items[0], 1));
    items.clear();
}

TEST_F(RelayTest, AcceptJoinsAndHandsTheFirstForwardedBytesToTheEndpoint) {
    FakeChannel& channel = Accepting();
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], Frame(ZARIK_REQC_TCP_RELAY_RES));
    ASSERT_EQ(sessions.size(), 1u);
    Session& relay = *sessions[0];
    EXPECT_EQ(relay.host, "127.0.0.1");
    EXPECT_EQ(relay.port, 7000);
    EXPECT_EQ(timer.Armed(60000).size(), 1u);
    relay.events->VuqQuorSession_OnConnected(&relay, 0);
    ASSERT_EQ(relay.sent.size(), 1u);
    EXPECT_EQ(relay.sent[0].command, P2P_TCP_RELAY_JOIN);
    EXPECT_EQ(Text(ReadMap(relay.sent[0].body), "RelaySessionTicket"), "T9");
    EXPECT_EQ(relay.field6, "me");
    EXPECT_EQ(relay.field7, "RELAY");
    // Before the join answer, bytes are the server's packets, not the peer's.
    EXPECT_EQ(Raw(relay, "early"), 0u);
    wisp::VariantMap ok;
    ok.Insert(wisp::Variant("ResultCode"), Char(0));
    Receive(relay, P2P_TCP_RELAY_JOIN_ACK, wisp::MapMessageBody(ok));
    EXPECT_TRUE(host.sessions.empty());
    EXPECT_EQ(Raw(relay, "hello"), 5u);
    ASSERT_EQ(host.sessions.size(), 1u);
    EXPECT_EQ(host.sessions[0], kTransport);
    EXPECT_EQ(host.first, "hello");
    EXPECT_EQ(host.serviceKey, 42);
    EXPECT_EQ(host.secure, 1);
    EXPECT_EQ(host.peer, "peer");
    EXPECT_EQ(host.qos, 0);
    EXPECT_EQ(host.direct, 0);
    EXPECT_GE(channel.closes, 1);
}

TEST_F(RelayTest, AcceptFailuresTellTheRequester) {
    struct Case {
        const char* name;
        std::string sent;  // the last frame on the channel
    };
    const Case cases[] = {
        {"refused at once", U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kRelayFailConnectRefused)},
        {"unknown relay server", U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kRelayFailConnectRefused)},
        {"connect failed", U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kRelayFailConnectFailed)},
        {"closed after the join", U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kRelayFailClosed)},
        {"join refused", Frame(ZARIK_REQC_TCP_RELAY_RES)},
        {"requester canceled", Frame(ZARIK_REQC_TCP_RELAY_RES)},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        sessions.clear();
        network.channels.clear();
        relayAccepts = name != "refused at once";
        FakeChannel& channel = Accepting(name == "unknown relay server" ? 7777 : 7000);
        if (name == "refused at once" || name == "unknown relay server") {
            // Nothing connects and no timer runs: the refusal ends the item
            // at once, its channel closed by itself (as a UDP accept does),
            // whether or not the requester keeps the channel open.
            EXPECT_TRUE(timer.Armed(60000).empty()) << name;
            EXPECT_EQ(sessions.size(), name == "refused at once" ? 1u : 0u) << name;
            EXPECT_GE(channel.closes, 1) << name;
        } else if (name == "connect failed") {
            sessions[0]->events->VuqQuorSession_OnConnected(sessions[0].get(), 10061);
            sessions[0]->closeDelivered = true;
        } else {
            sessions[0]->events->VuqQuorSession_OnConnected(sessions[0].get(), 0);
            if (name == "closed after the join") {
                sessions[0]->events->VuqQuorSession_OnClose(sessions[0].get(), 10054);
                sessions[0]->closeDelivered = true;
            } else if (name == "join refused") {
                wisp::VariantMap refused;
                refused.Insert(wisp::Variant("ResultCode"), Char(3));
                Receive(*sessions[0], P2P_TCP_RELAY_JOIN_ACK, wisp::MapMessageBody(refused));
                EXPECT_EQ(sessions[0]->closes, 1);
                EXPECT_EQ(Raw(*sessions[0], "late"), 0u);
            } else {
                Deliver(channel, Frame(ZARIK_REQC_TCP_RELAY_CANCEL));
                EXPECT_EQ(sessions[0]->closes, 1);
            }
        }
        ASSERT_FALSE(channel.sent.empty()) << name;
        EXPECT_EQ(channel.sent.back(), c.sent) << name;
        Settle();
        EXPECT_TRUE(host.sessions.empty()) << name;
        EXPECT_EQ(connector.GetItemsAlive(), 0) << name;
    }
}

TEST_F(RelayNoListTest, AcceptWithoutARelayListConnectsNowhere) {
    FakeChannel& channel = Accepting(7000);
    EXPECT_TRUE(sessions.empty()) << "no connection goes out when no relay is known";
    ASSERT_FALSE(channel.sent.empty());
    EXPECT_EQ(channel.sent.back(), U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kRelayFailConnectRefused));
    EXPECT_GE(channel.closes, 1);
    Settle();
    EXPECT_TRUE(timer.Armed(60000).empty());
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(RelayTest, RelayRequestVersionsAndRefusals) {
    std::vector<TcpRelayRequest> requests;
    connector.SetTcpRelayAcceptStarter([&](IZarikSignalingChannel*, const TcpRelayRequest& request) {
        requests.push_back(request);
        return true;
    });
    FakeChannel channel;
    auto offer = [&](const std::string& body) {
        const std::string frame = Frame(ZARIK_REQC_TCP_RELAY, body);
        return connector.OnNewChannel(&network, &channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                      static_cast<uint32_t>(frame.size()));
    };
    auto head = [] {
        FrameWriter w;
        w.Text16("ticket");
        w.Text8("10.1.2.3");
        w.U16(9000);
        return w;
    };
    // Version 1: no version field; version 2: QoS; version 3: key and type.
    FrameWriter v1 = head();
    FrameWriter v2 = head();
    v2.U32(2);
    v2.U32(1);
    ASSERT_TRUE(offer(v1.Body()));
    ASSERT_TRUE(offer(v2.Body()));
    ASSERT_TRUE(offer(TcpRelayRequestBody("ticket", "10.1.2.3", 9000, 0, 77, 1)));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].version, 1u);
    EXPECT_EQ(requests[1].qos, 1u);
    EXPECT_EQ(requests[1].serviceKey, 0u);
    EXPECT_EQ(requests[2].serviceKey, 77u);
    EXPECT_EQ(requests[2].sessionType, 1u);
    for (const TcpRelayRequest& r : requests) {
        EXPECT_EQ(r.ticket, "ticket");
        EXPECT_EQ(r.relayHost, "10.1.2.3");
        EXPECT_EQ(r.relayPort, 9000);
    }
    EXPECT_TRUE(channel.sent.empty());
    // A QoS TCP does not allow: FAIL 0x1010; a cut body: refused quietly.
    EXPECT_FALSE(offer(TcpRelayRequestBody("ticket", "10.1.2.3", 9000, 2, 0, 0)));
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], U16Frame(ZARIK_REQC_TCP_RELAY_FAIL, kFailQos));
    const std::string whole = TcpRelayRequestBody("ticket", "10.1.2.3", 9000, 0, 77, 1);
    for (size_t cut : {1u, 5u, 9u, 17u, 25u, 27u}) EXPECT_FALSE(offer(whole.substr(0, cut))) << cut;
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(channel.sent.size(), 1u);
}

}  // namespace
