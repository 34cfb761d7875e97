// Relayed UDP connects between peers, driven with fakes: the connect and
// accept items over a recording relay connection, reliable-UDP sessions,
// signaling channels and timers; the tests play the relay server and the
// peer. Also the messages both sides read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VuqBase/QuorReader.h"
#include "VuqBase/Vuq_BinaryScanner.h"
#include "ZarikUdpFakes.h"
#include "testsupport.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikUdpSession.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/UdpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

using namespace ZarikSignaling;
using zariktest::FakeChannel;
using zariktest::FakeNetwork;
using zariktest::FakeQuorSession;
using zariktest::FakeTimer;
using zariktest::FakeVupt;

class TcpSession : public FakeQuorSession {
public:
    bool Connect(const char* h, uint16_t p, IOrbalConnector*, int, uint16_t, bool, int) override {
        host = h;
        port = p;
        return accepts;
    }
    bool accepts = true;
    std::string host;
    uint16_t port = 0;
    bool closeDelivered = false;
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
    bool IsReply() override { return (m_command & 0x8000) != 0; }
    const uint8_t* GetRawData() override { return GetBody(); }
    uint32_t GetRawDataLen() override { return GetBodyDataLen(); }

private:
    uint16_t m_command;
    std::string m_body;
};

struct Result {
    int code;
    IVuptOrbalSession* session;
    std::string peer;
    std::string text;
    std::string ticket;
};

class Handler : public _IZarikUdpConnectResultHandler {
public:
    void OnDirectConnectResult(IZarikConnector*, void*, int, IVuptOrbalSession*, const char*, const char*,
                               const char*) override {}
    void OnRecvREQC_RES(IZarikConnector*, void*, uint16_t) override {}
    void OnRelayConnectResult(IZarikConnector*, void*, int error, IVuptOrbalSession* session, const char* peer,
                              const char* text, const char* ticket) override {
        results.push_back(Result{error, session, peer, text, ticket});
    }
    std::vector<Result> results;
};

struct Accepted {
    int serviceKey;
    int secure;
    IVuptOrbalSession* session;
    std::string data;
    std::string peer;
    int qos;
    std::string ticket;
};

class Host : public _IZarikConnectorEvents {
public:
    void ZarikConnector_OnAcceptedTcpSession(IZarikConnector*, int, int, IOrbalSession*, const uint8_t*, uint32_t,
                                             const char*, int) override {}
    void ZarikConnector_OnAcceptedRelayUdpSession(IZarikConnector*, int serviceKey, int secure,
                                                  IVuptOrbalSession* session, const uint8_t* data, uint32_t length,
                                                  const char* peer, int qos, const char* ticket) override {
        accepted.push_back(Accepted{serviceKey, secure, session,
                                    std::string(reinterpret_cast<const char*>(data), length), peer, qos, ticket});
    }
    std::vector<Accepted> accepted;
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

// The relay's answer to the pair request; null values are left out.
std::string PairAnswer(int code, const char* ticket, const char* mine, const char* his) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ResultCode"), Char(code));
    if (ticket != nullptr) map.Insert(wisp::Variant("RelaySessionTicket"), wisp::Variant(ticket));
    if (mine != nullptr) map.Insert(wisp::Variant("RelaySessionAddress"), wisp::Variant(mine));
    if (his != nullptr) map.Insert(wisp::Variant("PairRelaySessionAddress"), wisp::Variant(his));
    return wisp::MapMessageBody(map);
}

std::string CodeAnswer(int code) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ResultCode"), Char(code));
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

struct RelayMessage {
    uint16_t command = 0;
    std::string field7;
    std::string ticket;
};

// A whole Quor packet an item sent on its reliable-UDP session.
RelayMessage ReadRelayMessage(const std::string& bytes) {
    RelayMessage m;
    QuorReader reader;
    const int header = reader.Parse(bytes.data(), bytes.size());
    if (header <= 0) return m;
    m.command = reader.GetCmmd();
    size_t n = 0;
    const char* text = reader.GetField(1, QuorTransport::kFieldText7, &n);
    m.field7 = text != nullptr ? std::string(text, n) : "";
    m.ticket = Text(ReadMap(bytes.substr(static_cast<size_t>(header))), "RelaySessionTicket");
    return m;
}

class UdpRelayTest : public ::testing::Test {
public:
    void SetUp() override {
        ZarikConnectorMain::Settings settings;
        settings.network = &network;
        settings.events = &host;
        settings.timer = &timer;
        settings.listenType = ZarikConnectorMain::kAcceptUdp;
        settings.newQuorSession = [this]() -> IVuqQuorSession* {
            tcp.push_back(std::make_unique<TcpSession>());
            tcp.back()->accepts = tcpAccepts;
            return tcp.back().get();
        };
        settings.newVuptSession = [this]() -> IVuptOrbalSession2* {
            vupt.push_back(std::make_unique<FakeVupt>());
            vupt.back()->failBinds = failBinds;
            return vupt.back().get();
        };
        if (relayList) settings.isKnownRelayHost = [](const std::string& host) { return host == "127.0.0.1"; };
        connector.Init(settings);
    }
    void TearDown() override {
        for (UdpRelayConnectItem* item : items) connector.CancelUdpRelayConnectItem(item, 4);
        Settle();
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        connector.Uninit();
        // Every session the items made and did not hand over was let go.
        for (auto& session : vupt) {
            if (!HandedOver(session.get())) {
                EXPECT_EQ(session->refs, 0);
            }
        }
        for (auto& session : tcp) EXPECT_EQ(session->refs, 0);
    }
    bool HandedOver(FakeVupt* session) {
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
            for (auto& channel : accepted) {
                if (channel->closes > 0 && channel->events != nullptr) {
                    auto* events = channel->events;
                    channel->events = nullptr;
                    events->ZarikSignalingChannel_OnClosed(channel.get(), 11, "closed");
                    any = true;
                }
            }
            for (auto& session : vupt) {
                if (session->closes > 0 && !session->closeDelivered && !HandedOver(session.get())) {
                    session->DeliverClose();
                    any = true;
                }
            }
            for (auto& session : tcp) {
                if (session->closes > 0 && !session->closeDelivered && session->events != nullptr) {
                    session->closeDelivered = true;
                    session->events->VuqQuorSession_OnClose(session.get(), 0);
                    any = true;
                }
            }
            if (!any) break;
        }
    }
    UdpRelayConnectItem* Connect(const char* relay = "127.0.0.1:7000", int qos = 2) {
        UdpRelayConnectItem* item = connector.CreateUdpRelayConnectItem(5, 1, "peer", relay, &handler, qos);
        if (item != nullptr) items.push_back(item);
        return item;
    }
    FakeChannel* Channel(size_t i = 0) { return network.channels.at(i).get(); }
    static void Receive(FakeChannel* channel, const std::string& frame) {
        channel->events->ZarikSignalingChannel_OnReceive(channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                                         static_cast<uint32_t>(frame.size()));
    }
    static void TcpReceive(TcpSession& session, uint16_t command, const std::string& body) {
        Packet packet(command, body);
        session.events->VuqQuorSession_OnRecvPacket(&session, &packet);
    }
    static void UdpReceive(FakeVupt* session, const std::string& bytes) {
        session->events->VuptOrbalSession_OnRecv(session, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    static void RelaySays(FakeVupt* session, uint16_t command, const std::string& body = "") {
        UdpReceive(session, UdpRelayPacket(command, "", body));
    }
    // A connect item whose pair request was answered ("T1", ports 7001 and
    // 7002); its relay session connects.
    void Answered() {
        ASSERT_NE(Connect(), nullptr);
        ASSERT_EQ(tcp.size(), 1u);
        tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 0);
        TcpReceive(*tcp[0], P2P_REQUEST_UDP_RELAY_ACK, PairAnswer(0, "T1", "7001", "7002"));
        ASSERT_EQ(vupt.size(), 1u);
    }
    // ... and whose bind the relay acknowledged: the peer was told (state 7).
    void Told() {
        Answered();
        vupt[0]->DeliverConnect(0);
        RelaySays(vupt[0].get(), P2P_UDP_RELAY_BIND_ACK, CodeAnswer(0));
    }
    // An accept item started by a peer's request naming `host`.
    FakeChannel* Accepting(const char* host = "127.0.0.1", uint32_t qos = 1) {
        accepted.push_back(std::make_unique<FakeChannel>());
        FakeChannel* channel = accepted.back().get();
        const std::string frame = Frame(ZARIK_REQC_UDP_RELAY, UdpRelayRequestBody("T9", host, 7002, qos, 42, 1));
        EXPECT_TRUE(connector.OnNewChannel(&network, channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                           static_cast<uint32_t>(frame.size())));
        return channel;
    }

    pelmora::test::ScopedStateRoot root;
    FakeNetwork network;
    FakeTimer timer;
    Host host;
    Handler handler;
    std::vector<std::unique_ptr<TcpSession>> tcp;
    std::vector<std::unique_ptr<FakeVupt>> vupt;
    std::vector<std::unique_ptr<FakeChannel>> accepted;
    std::vector<UdpRelayConnectItem*> items;
    bool tcpAccepts = true;
    bool failBinds = false;
    bool relayList = true;  // the connector is given its relay hosts
    ZarikConnectorMain connector;
};

// A connector that was given no relay hosts.
class UdpRelayNoListTest : public UdpRelayTest {
public:
    void SetUp() override {
        relayList = false;
        UdpRelayTest::SetUp();
    }
};

// ---------------------------------------------------------------------------
// Messages

TEST(UdpRelayMessages, PortTextsReadTheirLeadingNumber) {
    const struct {
        const char* text;
        uint16_t port;
    } cases[] = {
        {"7001", 7001}, {"  7001", 7001}, {"+7001", 7001}, {"7001 and more", 7001}, {"x7001", 0},
        {"", 0},        {"-5", 0},        {"65535", 65535}, {"65536", 0},           {"99999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RelayPortOf(c.text), c.port) << c.text;
}

TEST(UdpRelayMessages, PairAnswerReadingRefusesWhatItCannotUse) {
    const struct {
        const char* name;
        std::string body;
        const char* error;
    } cases[] = {
        {"code 5", PairAnswer(5, "T", "1", "2"), "relay bind fail, server ResultCode=5"},
        {"no ticket", PairAnswer(0, nullptr, "1", "2"), "cannot found 'RelaySessionTicket' in hessian map"},
        {"no pair port", PairAnswer(0, "T", "1", nullptr), "cannot found 'PairRelaySessionAddress' in hessian map"},
        {"not hessian", "garbage", "P2P_REQUEST_UDP_RELAY_ACK, hessian parse error!!, body len=7"},
        {"empty", "", "P2P_REQUEST_UDP_RELAY_ACK, hessian parse error!!, body len=0"},
    };
    for (const auto& c : cases) {
        UdpRelayAnswer answer;
        std::string error;
        EXPECT_FALSE(ReadUdpRelayAnswer(reinterpret_cast<const uint8_t*>(c.body.data()),
                                        static_cast<uint32_t>(c.body.size()), &answer, &error))
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    wisp::VariantMap wrongType;
    wrongType.Insert(wisp::Variant("ResultCode"), wisp::Variant(0));
    const std::string body = wisp::MapMessageBody(wrongType);
    UdpRelayAnswer answer;
    std::string error;
    EXPECT_FALSE(ReadUdpRelayAnswer(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                                    &answer, &error));
    EXPECT_EQ(error.rfind("type of 'ResultCode' is not [", 0), 0u) << error;
}

TEST(UdpRelayMessages, RequestRoundTripsAndOldVersionsReadDefaults) {
    UdpRelayRequest request;
    const std::string body = UdpRelayRequestBody("T", "relay.example", 9, 2, 7, 1);
    ASSERT_EQ(ScanUdpRelayRequest(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                                  &request),
              ScanResult::kOk);
    EXPECT_EQ(request.ticket, "T");
    EXPECT_EQ(request.relayHost, "relay.example");
    EXPECT_EQ(request.relayPort, 9);
    EXPECT_EQ(request.version, 3u);
    EXPECT_EQ(request.qos, 2u);
    EXPECT_EQ(request.serviceKey, 7u);
    EXPECT_EQ(request.sessionType, 1u);
    // Version 1: the first three fields only.
    const std::string old = body.substr(0, 2 + 1 + 1 + 13 + 2);
    UdpRelayRequest first;
    ASSERT_EQ(ScanUdpRelayRequest(reinterpret_cast<const uint8_t*>(old.data()), static_cast<uint32_t>(old.size()),
                                  &first),
              ScanResult::kOk);
    EXPECT_EQ(first.version, 1u);
    EXPECT_EQ(first.qos, 0u);
    UdpRelayRequest cut;
    EXPECT_EQ(ScanUdpRelayRequest(reinterpret_cast<const uint8_t*>(old.data()), 5, &cut), ScanResult::kShort);
    const std::string qos3 = UdpRelayRequestBody("T", "h", 9, 3, 0, 0);
    EXPECT_EQ(ScanUdpRelayRequest(reinterpret_cast<const uint8_t*>(qos3.data()), static_cast<uint32_t>(qos3.size()),
                                  &cut),
              ScanResult::kBadQos);
}

// ---------------------------------------------------------------------------
// Connecting side

TEST_F(UdpRelayTest, PairIsRequestedBoundAndHandedOverWhenComplete) {
    ASSERT_NE(Connect("127.0.0.1:7000, 192.0.2.9:1", 2), nullptr);
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0]->host, "127.0.0.1");
    EXPECT_EQ(tcp[0]->port, 7000);
    tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 0);
    ASSERT_EQ(tcp[0]->sent.size(), 1u);
    EXPECT_EQ(tcp[0]->sent[0].command, P2P_REQUEST_UDP_RELAY);
    const wisp::VariantMap request = ReadMap(tcp[0]->sent[0].body);
    EXPECT_EQ(Text(request, "Account"), "me");
    EXPECT_EQ(Text(request, "AuthKey"), "");

    TcpReceive(*tcp[0], P2P_REQUEST_UDP_RELAY_ACK, PairAnswer(0, "T1", "7001", " 7002"));
    ASSERT_EQ(vupt.size(), 1u);
    FakeVupt* session = vupt[0].get();
    EXPECT_EQ(session->connectHost, "127.0.0.1");
    EXPECT_EQ(session->connectPort, 7001);
    EXPECT_FALSE(session->fast);

    session->DeliverConnect(0);
    ASSERT_EQ(session->reliable.size(), 1u);
    const RelayMessage bind = ReadRelayMessage(session->reliable[0]);
    EXPECT_EQ(bind.command, P2P_UDP_RELAY_BIND);
    EXPECT_EQ(bind.field7, "relay");
    EXPECT_EQ(bind.ticket, "T1");
    EXPECT_EQ(session->credits, 1);
    EXPECT_TRUE(Channel()->sent.empty()) << "the peer hears of the pair only once this side is bound";

    RelaySays(session, P2P_UDP_RELAY_BIND_ACK, CodeAnswer(0));
    ASSERT_EQ(Channel()->sent.size(), 1u);
    UdpRelayRequest told;
    const std::string& frame = Channel()->sent[0];
    ASSERT_EQ(ScanUdpRelayRequest(reinterpret_cast<const uint8_t*>(frame.data()) + 4,
                                  static_cast<uint32_t>(frame.size() - 4), &told),
              ScanResult::kOk);
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), ZARIK_REQC_UDP_RELAY & 0xFF);
    EXPECT_EQ(told.ticket, "T1");
    EXPECT_EQ(told.relayHost, "127.0.0.1");
    EXPECT_EQ(told.relayPort, 7002);
    EXPECT_EQ(told.qos, 2u);
    EXPECT_EQ(told.serviceKey, 5u);
    EXPECT_EQ(told.sessionType, 1u);
    EXPECT_EQ(timer.Armed(UdpRelayConnectItem::kWaitResMs).size(), 1u);
    EXPECT_EQ(session->credits, 2);

    Receive(Channel(), Frame(ZARIK_REQC_UDP_RELAY_RES));
    EXPECT_TRUE(timer.Armed(UdpRelayConnectItem::kWaitResMs).empty());
    RelaySays(session, P2P_UDP_RELAY_INIT_COMPLETE);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 0);
    EXPECT_EQ(handler.results[0].session, session);
    EXPECT_EQ(handler.results[0].peer, "peer");
    EXPECT_EQ(handler.results[0].text, "");
    EXPECT_EQ(handler.results[0].ticket, "T1");
    EXPECT_EQ(session->refs, 1) << "the session's reference passed to the handler";
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(Channel()->closes, 1);
    EXPECT_EQ(tcp[0]->closes, 1);
    session->refs = 0;  // the handler's, let go
}

TEST_F(UdpRelayTest, CompletionBeforeThePeersAnswerSucceedsAndEndsTheWait) {
    Told();
    RelaySays(vupt[0].get(), P2P_UDP_RELAY_INIT_COMPLETE);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 0);
    EXPECT_TRUE(timer.Armed(UdpRelayConnectItem::kWaitResMs).empty());
    vupt[0]->refs = 0;
}

TEST_F(UdpRelayTest, FailedBindAnswerClosesChannelConnectionSessionAndTimers) {
    Answered();
    TcpSession* connection = tcp[0].get();
    FakeVupt* session = vupt[0].get();
    FakeChannel* channel = Channel();
    session->DeliverConnect(0);
    RelaySays(session, P2P_UDP_RELAY_BIND_ACK, CodeAnswer(5));
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 42);
    EXPECT_EQ(handler.results[0].session, nullptr);
    EXPECT_EQ(handler.results[0].text,
              "FAIL on parsing OnRecv_UDP_RELAY_BIND_ACK, errmsg=[relay bind fail, server ResultCode=5]");
    EXPECT_EQ(Zarik::GetErrorCode(), 42);
    EXPECT_EQ(session->closes, 1);
    EXPECT_EQ(channel->closes, 1);
    EXPECT_EQ(connection->closes, 1);
    EXPECT_TRUE(channel->sent.empty()) << "the peer was never told";
    Settle();
    EXPECT_EQ(connector.GetItemsAlive(), 0) << "the item ends at once, not when the peer's side gives up";
    EXPECT_EQ(handler.results.size(), 1u);
}

TEST_F(UdpRelayTest, EveryFailureIsReportedOnceWithItsCode) {
    struct Case {
        const char* name;
        void (*run)(UdpRelayTest* t);
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"relay refuses the pair",
         [](UdpRelayTest* t) {
             ASSERT_NE(t->Connect(), nullptr);
             t->tcp[0]->events->VuqQuorSession_OnConnected(t->tcp[0].get(), 0);
             TcpReceive(*t->tcp[0], P2P_REQUEST_UDP_RELAY_ACK, PairAnswer(5, "T", "1", "2"));
         },
         42, "relay bind fail, server ResultCode=5"},
        {"tcp connect fails",
         [](UdpRelayTest* t) {
             ASSERT_NE(t->Connect(), nullptr);
             t->tcp[0]->events->VuqQuorSession_OnConnected(t->tcp[0].get(), 10061);
         },
         41,
         "relay tcp connect fail(10061)"},
        {"tcp closes before the answer",
         [](UdpRelayTest* t) {
             ASSERT_NE(t->Connect(), nullptr);
             t->tcp[0]->events->VuqQuorSession_OnConnected(t->tcp[0].get(), 0);
             t->tcp[0]->closeDelivered = true;
             t->tcp[0]->events->VuqQuorSession_OnClose(t->tcp[0].get(), 10054);
         },
         43, "relay tcp session closed(10054)"},
        {"vupt connect fails",
         [](UdpRelayTest* t) {
             t->Answered();
             t->vupt[0]->DeliverConnect(10060);
         },
         41, "relay vupt connect fail(10060)"},
        {"vupt closes before the pair is complete",
         [](UdpRelayTest* t) {
             t->Told();
             t->vupt[0]->closeDelivered = true;
             t->vupt[0]->events->VuptOrbalSession_OnClose(t->vupt[0].get(), 10063);
         },
         43, "relay vupt session closed(10063)"},
        {"peer refuses",
         [](UdpRelayTest* t) {
             t->Told();
             Receive(t->Channel(), U16Frame(ZARIK_REQC_UDP_RELAY_FAIL, 41));
         },
         3, "recv ZARIK_REQC_UDP_RELAY_FAIL, usResCode=41"},
        {"no answer from the peer",
         [](UdpRelayTest* t) {
             t->Told();
             t->timer.FireArmed(UdpRelayConnectItem::kWaitResMs);
         },
         35, "time out : recv REQC_RES"},
        {"channel closed late",
         [](UdpRelayTest* t) {
             t->Told();
             Receive(t->Channel(), Frame(ZARIK_REQC_UDP_RELAY_RES));
             auto* events = t->Channel()->events;
             t->Channel()->events = nullptr;
             events->ZarikSignalingChannel_OnClosed(t->Channel(), 11, "gone");
             EXPECT_TRUE(t->handler.results.empty());
             t->timer.FireArmed(UdpRelayConnectItem::kAfterChannelClosedMs);
         },
         34, "time out after channel closed"},
        {"channel closed while the peer was told",
         [](UdpRelayTest* t) {
             t->Told();
             auto* events = t->Channel()->events;
             t->Channel()->events = nullptr;
             events->ZarikSignalingChannel_OnClosed(t->Channel(), 13, "no peer");
         },
         13, "no peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(this);
        ASSERT_EQ(handler.results.size(), 1u);
        EXPECT_EQ(handler.results[0].code, c.code);
        EXPECT_EQ(handler.results[0].text, c.text);
        Settle();
        EXPECT_EQ(handler.results.size(), 1u) << "reported once";
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        handler.results.clear();
        tcp.clear();
        vupt.clear();
        network.channels.clear();
        items.clear();
    }
}

TEST_F(UdpRelayTest, RelaySessionThatCannotConnectOrBindEndsAtOnceWith41) {
    for (const bool failBind : {true, false}) {
        SCOPED_TRACE(failBind ? "bind fails" : "connect to port 0");
        failBinds = failBind;
        ASSERT_NE(Connect(), nullptr);
        tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 0);
        TcpReceive(*tcp[0], P2P_REQUEST_UDP_RELAY_ACK, PairAnswer(0, "T1", failBind ? "7001" : "none", "7002"));
        ASSERT_EQ(handler.results.size(), 1u);
        EXPECT_EQ(handler.results[0].code, 41);
        EXPECT_EQ(handler.results[0].text, "relay vupt connect fail(0)");
        Settle();
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        handler.results.clear();
        tcp.clear();
        vupt.clear();
        network.channels.clear();
        items.clear();
    }
    failBinds = false;
}

TEST_F(UdpRelayTest, RelayConnectionRefusedAtOnceFailsWhenTheChannelHasClosed) {
    tcpAccepts = false;
    ASSERT_NE(Connect(), nullptr);
    EXPECT_TRUE(handler.results.empty()) << "the handler learns of the item before its result";
    EXPECT_EQ(Channel()->closes, 1);
    Settle();
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 41);
}

TEST_F(UdpRelayTest, StartRefusesBadAddressesAndMissingChannels) {
    EXPECT_EQ(Connect("127.0.0.1"), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 87);
    EXPECT_EQ(Connect(":7000"), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 87);
    network.refuseChannels = true;
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 51);
    EXPECT_TRUE(tcp.empty());
    EXPECT_TRUE(handler.results.empty());
}

TEST_F(UdpRelayTest, ChannelLostWhileTheRequestIsPendingIsRecreated) {
    ASSERT_NE(Connect(), nullptr);
    tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 0);
    for (int i = 0; i < 2; ++i) {
        FakeChannel* channel = network.channels.back().get();
        auto* events = channel->events;
        channel->events = nullptr;
        events->ZarikSignalingChannel_OnClosed(channel, 12, "lost");
        EXPECT_TRUE(handler.results.empty());
        EXPECT_EQ(network.channels.size(), static_cast<size_t>(i + 2));
    }
    // The new channel carries the request once the pair is bound.
    TcpReceive(*tcp[0], P2P_REQUEST_UDP_RELAY_ACK, PairAnswer(0, "T1", "7001", "7002"));
    vupt[0]->DeliverConnect(0);
    RelaySays(vupt[0].get(), P2P_UDP_RELAY_BIND_ACK, CodeAnswer(0));
    EXPECT_EQ(network.channels.back()->sent.size(), 1u);
    // A third loss is one too many.
    FakeChannel* channel = network.channels.back().get();
    auto* events = channel->events;
    channel->events = nullptr;
    events->ZarikSignalingChannel_OnClosed(channel, 12, "lost");
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].code, 12);
}

TEST_F(UdpRelayTest, CancelTellsThePeerOnlyOnceItWasTold) {
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "told" : "not told");
        if (told) {
            Told();
        } else {
            ASSERT_NE(Connect(), nullptr);
            tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 0);
        }
        const size_t sentBefore = Channel()->sent.size();
        EXPECT_TRUE(connector.CancelUdpRelayConnectItem(items[0], 1));
        EXPECT_TRUE(connector.CancelUdpRelayConnectItem(items[0], 1)) << "a second cancel is still true";
        ASSERT_EQ(Channel()->sent.size(), sentBefore + (told ? 1 : 0));
        if (told) {
            EXPECT_EQ(static_cast<uint8_t>(Channel()->sent.back()[1]), ZARIK_REQC_UDP_RELAY_CANCEL & 0xFF);
        }
        // A completion on its way loses to the cancel.
        if (told) RelaySays(vupt[0].get(), P2P_UDP_RELAY_INIT_COMPLETE);
        EXPECT_TRUE(handler.results.empty());
        Settle();
        ASSERT_EQ(handler.results.size(), 1u);
        EXPECT_EQ(handler.results[0].code, 2);
        EXPECT_EQ(handler.results[0].text, "user canceled");
        EXPECT_FALSE(connector.CancelUdpRelayConnectItem(items[0], 1)) << "decided items are gone";
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        handler.results.clear();
        tcp.clear();
        vupt.clear();
        network.channels.clear();
        items.clear();
    }
}

TEST_F(UdpRelayTest, ClosedChannelCarriesNothingMore) {
    Answered();
    vupt[0]->DeliverConnect(0);
    // An unexpected frame closes the channel; its close event is late.
    Receive(Channel(), Frame(0x0199));
    EXPECT_EQ(Channel()->closes, 1);
    RelaySays(vupt[0].get(), P2P_UDP_RELAY_BIND_ACK, CodeAnswer(0));
    EXPECT_TRUE(Channel()->sent.empty()) << "no request on a channel being closed";
}

// ---------------------------------------------------------------------------
// Accepting side

TEST_F(UdpRelayTest, AcceptJoinsThePairAndHandsOverWithTheFirstDatagram) {
    FakeChannel* channel = Accepting();
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(channel->sent[0][1]), ZARIK_REQC_UDP_RELAY_RES & 0xFF);
    ASSERT_EQ(vupt.size(), 1u);
    FakeVupt* session = vupt[0].get();
    EXPECT_EQ(session->connectHost, "127.0.0.1");
    EXPECT_EQ(session->connectPort, 7002);
    EXPECT_FALSE(session->fast);
    EXPECT_EQ(timer.Armed(UdpRelayAcceptItem::kSelfDestroyMs).size(), 1u);

    session->DeliverConnect(0);
    ASSERT_EQ(session->reliable.size(), 1u);
    const RelayMessage join = ReadRelayMessage(session->reliable[0]);
    EXPECT_EQ(join.command, P2P_UDP_RELAY_JOIN);
    EXPECT_EQ(join.field7, "relay");
    EXPECT_EQ(join.ticket, "T9");
    RelaySays(session, P2P_UDP_RELAY_JOIN_ACK);
    EXPECT_TRUE(host.accepted.empty());
    UdpReceive(session, "hello");
    ASSERT_EQ(host.accepted.size(), 1u);
    EXPECT_EQ(host.accepted[0].session, session);
    EXPECT_EQ(host.accepted[0].data, "hello");
    EXPECT_EQ(host.accepted[0].serviceKey, 42);
    EXPECT_EQ(host.accepted[0].secure, 1);
    EXPECT_EQ(host.accepted[0].peer, "peer");
    EXPECT_EQ(host.accepted[0].qos, 1);
    EXPECT_EQ(host.accepted[0].ticket, "T9");
    EXPECT_EQ(session->refs, 1);
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(channel->closes, 1);
    session->refs = 0;
}

TEST_F(UdpRelayTest, AcceptHandsOverOnAPlainFirstDatagramToo) {
    Accepting();
    FakeVupt* session = vupt[0].get();
    session->DeliverConnect(0);
    session->events->VuptOrbalSession_OnRecvUnreliable(session, "early", 5);
    EXPECT_TRUE(host.accepted.empty()) << "not before the join is acknowledged";
    RelaySays(session, P2P_UDP_RELAY_JOIN_ACK);
    session->events->VuptOrbalSession_OnRecvUnreliable(session, "plain", 5);
    ASSERT_EQ(host.accepted.size(), 1u);
    EXPECT_EQ(host.accepted[0].data, "plain");
    session->refs = 0;
}

TEST_F(UdpRelayTest, AcceptSendsNothingToARelayOutsideItsOwnList) {
    FakeChannel* channel = Accepting("198.51.100.77");
    EXPECT_TRUE(vupt.empty()) << "no datagram goes to an address the peer chose";
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0], U16Frame(ZARIK_REQC_UDP_RELAY_FAIL, 41));
    Settle();
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpRelayNoListTest, AcceptWithoutARelayListRefusesEveryRelay) {
    FakeChannel* channel = Accepting("127.0.0.1");
    EXPECT_TRUE(vupt.empty()) << "no datagram goes out when no relay is known";
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0], U16Frame(ZARIK_REQC_UDP_RELAY_FAIL, 41));
    Settle();
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpRelayTest, AcceptWhoseSessionCannotBindRefusesWith41) {
    failBinds = true;
    FakeChannel* channel = Accepting();
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[1], U16Frame(ZARIK_REQC_UDP_RELAY_FAIL, 41));
    Settle();
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

TEST_F(UdpRelayTest, AcceptEndsOnBadDataCancelsAndItsTimeLimit) {
    struct Case {
        const char* name;
        void (*run)(UdpRelayTest* t, FakeChannel* channel);
    };
    const Case cases[] = {
        {"not a Quor packet before the join answer",
         [](UdpRelayTest* t, FakeChannel*) {
             t->vupt[0]->DeliverConnect(0);
             UdpReceive(t->vupt[0].get(), "not quor");
             EXPECT_EQ(t->vupt[0]->closes, 1);
         }},
        {"peer cancels twice",
         [](UdpRelayTest* t, FakeChannel* channel) {
             Receive(channel, Frame(ZARIK_REQC_UDP_RELAY_CANCEL));
             EXPECT_EQ(t->vupt[0]->closes, 1);
             EXPECT_EQ(channel->closes, 1);
             Receive(channel, Frame(ZARIK_REQC_UDP_RELAY_CANCEL));
             EXPECT_EQ(channel->closes, 1);
         }},
        {"self-destroy limit", [](UdpRelayTest* t, FakeChannel*) {
             EXPECT_TRUE(t->timer.FireArmed(UdpRelayAcceptItem::kSelfDestroyMs));
         }},
        {"channel closed after the join, then its wait ran out",
         [](UdpRelayTest* t, FakeChannel* channel) {
             t->vupt[0]->DeliverConnect(0);
             RelaySays(t->vupt[0].get(), P2P_UDP_RELAY_JOIN_ACK);
             auto* events = channel->events;
             channel->events = nullptr;
             events->ZarikSignalingChannel_OnClosed(channel, 11, "gone");
             EXPECT_EQ(t->vupt[0]->closes, 0) << "the session goes on";
             // Both waits are 60 s: the later one is the channel's.
             const auto armed = t->timer.Armed(UdpRelayAcceptItem::kAfterChannelClosedMs);
             ASSERT_EQ(armed.size(), 2u);
             t->timer.Fire(armed.back());
             EXPECT_EQ(t->vupt[0]->closes, 1);
         }},
        {"relay session closes", [](UdpRelayTest* t, FakeChannel*) {
             t->vupt[0]->DeliverConnect(0);
             t->vupt[0]->closeDelivered = true;
             t->vupt[0]->events->VuptOrbalSession_OnClose(t->vupt[0].get(), 10064);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel* channel = Accepting();
        c.run(this, channel);
        Settle();
        EXPECT_TRUE(host.accepted.empty());
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        vupt.clear();
        accepted.clear();
    }
}

TEST_F(UdpRelayTest, AcceptRefusesQosThreeWithoutAnItem) {
    accepted.push_back(std::make_unique<FakeChannel>());
    FakeChannel* channel = accepted.back().get();
    const std::string frame = Frame(ZARIK_REQC_UDP_RELAY, UdpRelayRequestBody("T9", "127.0.0.1", 7002, 3, 0, 0));
    EXPECT_FALSE(connector.OnNewChannel(&network, channel, reinterpret_cast<const uint8_t*>(frame.data()),
                                        static_cast<uint32_t>(frame.size())));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0], U16Frame(ZARIK_REQC_UDP_RELAY_FAIL, 0x1010));
    EXPECT_EQ(connector.GetItemsAlive(), 0);
}

// ---------------------------------------------------------------------------
// The public UDP session over the relayed connect

class UdpEvents : public _IZarikUdpSessionEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikUdpSession_OnConnect(IZarikUdpSession*, int error, const char* text) override {
        connects.push_back(error);
        lastText = text;
    }
    void ZarikUdpSession_OnRecv(IZarikUdpSession*, const uint8_t*, uint32_t) override {}
    void ZarikUdpSession_OnClose(IZarikUdpSession*, int, const char*) override {}
    std::vector<int> connects;
    std::string lastText;
};

class UdpRelaySessionTest : public UdpRelayTest {
public:
    void SetUp() override {
        UdpRelayTest::SetUp();
        ZarikConfigMgr::GetInstance()->SetCrestpeerList({"127.0.0.1:7000", "127.0.0.1:7100"});
        ZarikConfigMgr::GetInstance()->SetCurrentIndex(0);
    }
    void TearDown() override {
        UdpRelayTest::TearDown();
        ZarikConfigMgr::GetInstance()->SetCrestpeerList({});
    }
    ZarikUdpSession* NewSession() {
        auto* session = new ZarikUdpSession(nullptr, &connector, &timer);
        session->AddRef();
        session->SetEvents(&events);
        return session;
    }
    UdpEvents events;
};

TEST_F(UdpRelaySessionTest, RelayedConnectGivesARelaySessionThatMayDeliver) {
    ZarikUdpSession* session = NewSession();
    ASSERT_TRUE(session->ConnectEx(3, "peer", 2, 2));
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0]->port, 7000) << "the current crestpeer";
    EXPECT_EQ(timer.Armed(20000).size(), 1u);
    tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 0);
    TcpReceive(*tcp[0], P2P_REQUEST_UDP_RELAY_ACK, PairAnswer(0, "T1", "7001", "7002"));
    vupt[0]->DeliverConnect(0);
    RelaySays(vupt[0].get(), P2P_UDP_RELAY_BIND_ACK, CodeAnswer(0));
    const int creditsBefore = vupt[0]->credits;
    RelaySays(vupt[0].get(), P2P_UDP_RELAY_INIT_COMPLETE);
    Settle();
    ASSERT_EQ(events.connects, std::vector<int>{0});
    EXPECT_TRUE(session->IsRelay());
    EXPECT_TRUE(session->IsConnected());
    EXPECT_EQ(session->GetTicket(), "T1");
    EXPECT_NE(events.lastText.find("DIRECT_ABLE="), std::string::npos) << events.lastText;
    EXPECT_EQ(vupt[0]->credits, creditsBefore + 1) << "told to deliver once the host knew";
    EXPECT_EQ(vupt[0]->events, static_cast<_IVuptOrbalSessionEvents*>(session));
    EXPECT_TRUE(timer.Armed(20000).empty());
    EXPECT_TRUE(session->Send("abc", 3));
    EXPECT_EQ(vupt[0]->reliable.back(), "abc");
    session->Close();
    vupt[0]->DeliverClose();
    Settle();
    EXPECT_EQ(session->Release(), 0);
    EXPECT_EQ(vupt[0]->refs, 0);
}

TEST_F(UdpRelaySessionTest, UnreachableRelayFailsOnceAndTheNextConnectTakesAnotherCrestpeer) {
    ZarikUdpSession* session = NewSession();
    ASSERT_TRUE(session->ConnectEx(0, "peer", 2, 0));
    tcp[0]->events->VuqQuorSession_OnConnected(tcp[0].get(), 10061);
    Settle();
    ASSERT_EQ(events.connects, std::vector<int>{41});
    EXPECT_FALSE(session->IsRelay());
    EXPECT_EQ(ZarikConfigMgr::GetInstance()->GetCrestpeerList(), std::vector<std::string>{"127.0.0.1:7100"});
    session->Close();
    Settle();
    EXPECT_EQ(session->Release(), 0);
}

}  // namespace
