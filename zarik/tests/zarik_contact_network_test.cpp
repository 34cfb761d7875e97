// The contact network: start against a crestpeer broker (fail-over, kick,
// reconnect), channels between endpoints through the broker and directly,
// the contact protocol against a raw peer, and who may speak on a channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "ZarikProcessSupport.h"
#include "VuqBase/VuqTimer.h"
#include "heldport.h"
#include "testsupport.h"
#include "zarik/TcpListener.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarikcontactnetwork/ContactProtocol.h"
#include "zarikcontactnetwork/ZarikContactNetworkMain.h"

namespace {

using tcptest::Monitor;
using zariktest::CrestpeerProcess;
using zariktest::RawListener;
using zariktest::RawQuorPeer;

constexpr const char* kCode = "TAMVEX";

// Waits for a condition that no event announces (30 s at most).
bool PollFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Records one channel's events.
class ChannelSink : public _IZarikSignalingChannelEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data, uint32_t length) override {
        monitor.Update([&] { messages.emplace_back(reinterpret_cast<const char*>(data), length); });
    }
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char* text) override {
        monitor.Update([&] {
            closeReason = reason;
            closeText = text != nullptr ? text : "";
        });
    }
    bool WaitMessages(size_t n) {
        return monitor.WaitFor([&] { return messages.size() >= n; });
    }
    bool WaitClosed() {
        return monitor.WaitFor([&] { return closeReason != 0; });
    }
    Monitor monitor;
    std::vector<std::string> messages;
    int closeReason = 0;
    std::string closeText;
};

// One endpoint's contact network with its pool, connect queue, timer and
// listen port; it takes every channel peers open and records them.
class Node : public _IZarikContactNetworkEvents, public _IZarikSignalingNetworkEvents {
public:
    explicit Node(std::string id) : id(std::move(id)) {
        connector = new OrbalConnector();
        EXPECT_TRUE(connector->Start(pool.handle));
        timer = new VuqTimer();
        EXPECT_TRUE(listener.StartListen(0, pool.handle));
        network = new ZarikContactNetworkMain();
        network->SetEvents(this);
        network->RegisterListener(this);
    }
    ~Node() override {
        listener.StopListen();
        connector->Stop();
        network->SelfDelete();
        connector->Release();
        timer->Release();
    }
    std::string LocalAddress() const { return "127.0.0.1:" + std::to_string(listener.GetListenPort()); }
    bool InitBroker() {
        return network->Init(id.c_str(), kCode, &listener, connector, LocalAddress().c_str(), true, "", timer);
    }
    bool InitDirect() {
        return network->Init(id.c_str(), kCode, &listener, connector, LocalAddress().c_str(), false,
                             LocalAddress().c_str(), timer);
    }
    bool WaitStarted() {
        return monitor.WaitFor([&] { return completes + static_cast<int>(fails.size()) > 0; });
    }
    bool WaitIncoming(size_t n) {
        return monitor.WaitFor([&] { return incoming.size() >= n; });
    }
    std::string ContactAddress() { return network->GetMyContactAddress(); }
    // A sink that lives as long as the node (its channels may report after
    // the test body).
    ChannelSink& NewSink() {
        sinks.push_back(std::make_unique<ChannelSink>());
        return *sinks.back();
    }

    int GetVersion() override { return 1; }
    void ZarikContactNetwork_OnInitComplete() override {
        monitor.Update([&] { ++completes; });
    }
    void ZarikContactNetwork_OnInitFail(int code, const char* message) override {
        monitor.Update([&] { fails.emplace_back(code, message); });
    }
    void ZarikContactNetwork_OnKicked() override {
        monitor.Update([&] { ++kicks; });
    }
    bool OnNewChannel(_IZarikSignalingNetwork*, IZarikSignalingChannel* channel, const uint8_t* data,
                      uint32_t length) override {
        if (!take) return false;
        auto sink = std::make_unique<ChannelSink>();
        channel->SetEvents(sink.get());
        sink->messages.emplace_back(reinterpret_cast<const char*>(data), length);
        monitor.Update([&] {
            incoming.push_back(Incoming{channel, channel->GetPeerId(), std::move(sink)});
        });
        return true;
    }

    struct Incoming {
        IZarikSignalingChannel* channel;
        std::string peerId;
        std::unique_ptr<ChannelSink> sink;
    };
    const std::string id;
    tcptest::Pool pool;
    OrbalConnector* connector = nullptr;
    VuqTimer* timer = nullptr;
    TcpListener listener;
    ZarikContactNetworkMain* network = nullptr;
    Monitor monitor;
    int completes = 0;
    int kicks = 0;
    bool take = true;
    std::vector<std::pair<int, std::string>> fails;
    std::vector<Incoming> incoming;
    std::vector<std::unique_ptr<ChannelSink>> sinks;
};

class ContactNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { ZarikConfigMgr::DestroyInstance(); }
    void TearDown() override { ZarikConfigMgr::DestroyInstance(); }
    static void SetCrestpeers(const std::vector<std::string>& list) {
        ZarikConfigMgr::GetInstance()->SetCrestpeerList(list);
        ZarikConfigMgr::GetInstance()->SetCurrentIndex(0);
    }
    // A port on 127.0.0.1 that refuses connects until the test ends.
    std::string DeadAddress() { return dead.emplace_back().Address(); }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::deque<pelmora::test::HeldPort> dead;
};

TEST(ContactProtocolTest, CommandNames) {
    const std::pair<uint16_t, const char*> names[] = {
        {0x1000, "P2P_Ping"},   {0x9000, "P2P_Pong"},      {0x1001, "P2P_Bind"},
        {0x9001, "P2P_BindAck"}, {0x9003, "P2P_KickAck"},  {0x9005, "P2P_RouteFail"},
        {0x900A, "P2P_TCP_RELAY_JOIN_ACK"}, {0x100F, "P2P_UDP_RELAY_INIT_COMPLETE"},
        {0x9111, "P2P_ReqSvcAck"}, {0x900B, "unknown"},   {0x900F, "unknown"}, {0x1006, "unknown"},
    };
    for (const auto& [command, name] : names) EXPECT_STREQ(GetP2PCommandName(command), name) << command;
}

TEST_F(ContactNetworkTest, InitChecksItsArgumentsAndState) {
    Node node("L");
    // No Crestpeer at all.
    EXPECT_FALSE(node.InitDirect());
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "listCrestpeer does not contain any address");
    SetCrestpeers({"127.0.0.1:1"});
    EXPECT_FALSE(node.network->Init("L", kCode, &node.listener, node.connector, "", false, "1.2.3.4:5000",
                                    node.timer));
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    // Without a broker the public address names the endpoint.
    ASSERT_TRUE(node.network->Init("L", "N", &node.listener, node.connector, node.LocalAddress().c_str(), false,
                                   "1.2.3.4:5000", node.timer));
    EXPECT_EQ(node.ContactAddress(), "1.2.3.4:5000 N L");
    EXPECT_EQ(node.network->GetState(), ZarikContactNetworkMain::kRunning);
    EXPECT_FALSE(node.network->Init("L", "N", &node.listener, node.connector, node.LocalAddress().c_str(), false,
                                    "1.2.3.4:5000", node.timer));
    EXPECT_EQ(Zarik::GetErrorCode(), 7);
    // Back to ready, and again without the public address.
    node.network->Uninit();
    EXPECT_FALSE(node.network->Init("L", "N", &node.listener, node.connector, node.LocalAddress().c_str(), false,
                                    "", node.timer));
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "szPublicListenAddr is must not NULL");
}

TEST_F(ContactNetworkTest, UnusableContactAddressesGiveNoChannel) {
    SetCrestpeers({"127.0.0.1:1"});
    Node node("L");
    ASSERT_TRUE(node.InitDirect());
    const char* addresses[] = {
        "127.0.0.1:5000 OTHER peer",     // another service code
        "localhost:5000 TAMVEX peer",    // a host name
        "127.0.0.1:0 TAMVEX peer",       // port 0
        "127.0.0.1:65536 TAMVEX peer",   // port too large
        "127.0.0.1:5000 TAMVEX",         // no service id
        "127.0.0.1 TAMVEX peer",         // no port
        "",
    };
    for (const char* address : addresses) {
        Zarik::SetError(0, "-");
        EXPECT_EQ(node.network->CreateChannel(address), nullptr) << address;
        EXPECT_EQ(Zarik::GetErrorCode(), 87) << address;
    }
    EXPECT_EQ(node.network->CreateChannel(nullptr), nullptr);
}

TEST_F(ContactNetworkTest, ChannelThroughTheBrokerCarriesMessagesInOrder) {
    CrestpeerProcess broker(dir, "cp");
    SetCrestpeers({broker.Address()});
    Node a("peer-a");
    Node b("peer-b");
    ASSERT_TRUE(a.InitBroker());
    ASSERT_TRUE(b.InitBroker());
    ASSERT_TRUE(a.WaitStarted());
    ASSERT_TRUE(b.WaitStarted());
    EXPECT_EQ(a.completes, 1);
    EXPECT_EQ(a.ContactAddress(), broker.Address() + " TAMVEX peer-a");
    EXPECT_EQ(b.ContactAddress(), broker.Address() + " TAMVEX peer-b");

    IZarikSignalingChannel* channel = a.network->CreateChannel(b.ContactAddress().c_str());
    ASSERT_NE(channel, nullptr);
    ChannelSink& sink = a.NewSink();
    channel->SetEvents(&sink);
    EXPECT_STREQ(channel->GetPeerId(), "peer-b");
    for (const std::string text : {"one", "two", "three"})
        ASSERT_TRUE(channel->Send(text.data(), static_cast<uint32_t>(text.size())));
    ASSERT_TRUE(b.WaitIncoming(1));
    ChannelSink* incoming = b.incoming[0].sink.get();
    ASSERT_TRUE(incoming->WaitMessages(3));
    EXPECT_EQ(incoming->messages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(b.incoming[0].peerId, "peer-a");
    // The answer comes back on the same channel.
    ASSERT_TRUE(b.incoming[0].channel->Send("back", 4));
    ASSERT_TRUE(sink.WaitMessages(1));
    EXPECT_EQ(sink.messages[0], "back");
    // Closing: reason 11 here (through the 1 ms timer), 12 at the peer.
    channel->Close();
    ASSERT_TRUE(sink.WaitClosed());
    EXPECT_EQ(sink.closeReason, 11);
    EXPECT_EQ(sink.closeText, "closed by user request");
    ASSERT_TRUE(incoming->WaitClosed());
    EXPECT_EQ(incoming->closeReason, 12);
    EXPECT_EQ(incoming->closeText, "recv ZARIK_PCN_CHANNEL_CLOSE");
}

TEST_F(ContactNetworkTest, RouteToAnUnboundPeerFailsTheChannel) {
    CrestpeerProcess broker(dir, "cp");
    SetCrestpeers({broker.Address()});
    Node a("peer-a");
    ASSERT_TRUE(a.InitBroker());
    ASSERT_TRUE(a.WaitStarted());
    IZarikSignalingChannel* channel = a.network->CreateChannel((broker.Address() + " TAMVEX nobody").c_str());
    ASSERT_NE(channel, nullptr);
    ChannelSink& sink = a.NewSink();
    channel->SetEvents(&sink);
    ASSERT_TRUE(channel->Send("hello", 5));
    ASSERT_TRUE(sink.WaitClosed());
    EXPECT_EQ(sink.closeReason, 15);
    EXPECT_EQ(sink.closeText, "ROUTE FAIL, from=nobody, code=1");
    // The main session stays.
    EXPECT_EQ(a.network->GetState(), ZarikContactNetworkMain::kRunning);
}

TEST_F(ContactNetworkTest, StartFailsOverToTheNextCrestpeerOnce) {
    CrestpeerProcess broker(dir, "cp");
    const std::string dead = DeadAddress();
    // Nobody else may start listening there meanwhile.
    {
        const uint16_t deadPort = static_cast<uint16_t>(std::stoi(dead.substr(dead.rfind(':') + 1)));
        const int other = plat::SocketOpen(plat::SockType::kStream);
        plat::SocketSetOption(other, plat::SockOption::kReuseAddr, 1);
        EXPECT_NE(plat::SocketBind(other, zariktest::LoopbackAddress(deadPort)), 0) << dead << " could be taken";
        plat::SocketClose(other);
    }
    SetCrestpeers({dead, broker.Address()});
    {
        Node a("peer-a");
        ASSERT_TRUE(a.InitBroker());
        ASSERT_TRUE(a.WaitStarted());
        EXPECT_EQ(a.completes, 1);
        EXPECT_TRUE(a.fails.empty());
        EXPECT_EQ(ZarikConfigMgr::GetInstance()->GetCrestpeerList(), std::vector<std::string>{broker.Address()});
        EXPECT_EQ(a.ContactAddress(), broker.Address() + " TAMVEX peer-a");
    }
    // Both unreachable: the second failure ends the start.
    SetCrestpeers({DeadAddress(), DeadAddress()});
    Node b("peer-b");
    ASSERT_TRUE(b.InitBroker());
    ASSERT_TRUE(b.WaitStarted());
    ASSERT_EQ(b.fails.size(), 1u);
    EXPECT_EQ(b.fails[0].first, 61);
    EXPECT_NE(b.fails[0].second.find("Contact Session Connect Fail"), std::string::npos) << b.fails[0].second;
    EXPECT_NE(b.fails[0].second.find("CPR"), std::string::npos) << b.fails[0].second;
    EXPECT_EQ(b.completes, 0);
}

TEST_F(ContactNetworkTest, KickedEndpointBindsAgainAfterAWait) {
    CrestpeerProcess broker(dir, "cp");
    SetCrestpeers({broker.Address()});
    Node a("peer-a");
    ASSERT_TRUE(a.InitBroker());
    ASSERT_TRUE(a.WaitStarted());
    EXPECT_EQ(broker.Control("kick peer-a"), "ok\n");
    ASSERT_TRUE(a.monitor.WaitFor([&] { return a.kicks > 0; }));
    EXPECT_EQ(a.kicks, 1);
    // The host hears of the kick; the network binds again, not at once.
    EXPECT_EQ(a.network->GetState(), ZarikContactNetworkMain::kKicked);
    EXPECT_EQ(a.network->GetReconnectCount(), 0u);
    EXPECT_GE(a.network->GetLastReconnectWaitMs(), 3000u);
    EXPECT_LT(a.network->GetLastReconnectWaitMs(), 4000u);
    ASSERT_TRUE(PollFor([&] { return a.network->GetState() == ZarikContactNetworkMain::kRunning; }));
    EXPECT_TRUE(broker.IsBound("peer-a"));
    EXPECT_EQ(a.network->GetReconnectCount(), 1u);
    EXPECT_EQ(a.completes, 1);  // binding again is no second start
    EXPECT_EQ(a.ContactAddress(), broker.Address() + " TAMVEX peer-a");
    // Reachable again under its id.
    Node b("peer-b");
    ASSERT_TRUE(b.InitBroker());
    ASSERT_TRUE(b.WaitStarted());
    IZarikSignalingChannel* channel = b.network->CreateChannel(a.ContactAddress().c_str());
    ASSERT_NE(channel, nullptr);
    channel->SetEvents(&b.NewSink());
    ASSERT_TRUE(channel->Send("back", 4));
    ASSERT_TRUE(a.WaitIncoming(1));
    EXPECT_EQ(a.incoming[0].sink->messages[0], "back");
    EXPECT_EQ(broker.Control("kick nobody"), "unknown\n");
}

// Between endpoints and the broker: what one side sends goes to the other,
// until Cut() closes the endpoints' side of every connection so far while
// the broker's side stays open and reads nothing back: to the broker those
// sessions are half-open, as after a peer's link went down unseen.
// Connections made after the cut are carried as before.
class CuttableForwarder {
public:
    explicit CuttableForwarder(uint16_t brokerPort) : m_brokerPort(brokerPort) {
        m_listener = plat::SocketOpen(plat::SockType::kStream);
        EXPECT_EQ(plat::SocketBind(m_listener, zariktest::LoopbackAddress(0)), 0);
        EXPECT_EQ(plat::SocketListen(m_listener), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(m_listener, &bound);
        m_port = plat::NetToHost16(bound.port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CuttableForwarder() {
        m_stop = true;
        m_thread.join();
        for (Pair& pair : m_pairs) {
            if (pair.down != -1) plat::SocketClose(pair.down);
            if (pair.up != -1) plat::SocketClose(pair.up);
        }
        plat::SocketClose(m_listener);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Returns once every endpoint side so far is closed.
    void Cut() {
        const int wanted = ++m_cutsAsked;
        ASSERT_TRUE(m_monitor.WaitFor([&] { return m_cutsDone >= wanted; }));
    }

private:
    struct Pair {
        int down = -1;  // the endpoint's side (-1 once cut)
        int up = -1;    // the broker's side
    };

    void Run() {
        while (!m_stop) {
            const int asked = m_cutsAsked.load();
            if (asked > m_cutsDone) {
                for (Pair& pair : m_pairs) {
                    if (pair.down != -1) plat::SocketClose(pair.down);
                    pair.down = -1;
                }
                m_monitor.Update([&] { m_cutsDone = asked; });
            }
            std::vector<plat::PollItem> items(1);
            items[0].descriptor = m_listener;
            items[0].want = plat::kPollIn;
            for (Pair& pair : m_pairs) {
                plat::PollItem item;
                item.want = plat::kPollIn;
                item.descriptor = pair.down;
                items.push_back(item);
                item.descriptor = pair.up;
                items.push_back(item);
            }
            if (plat::SocketPoll(items.data(), items.size(), 20) <= 0) continue;
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                Pair& pair = m_pairs[i];
                if (pair.down != -1 && (items[1 + 2 * i].ready & (plat::kPollIn | plat::kPollError)))
                    Carry(&pair.down, &pair.up);
                if (pair.up != -1 && (items[2 + 2 * i].ready & (plat::kPollIn | plat::kPollError)))
                    Carry(&pair.up, &pair.down);
            }
            if (items[0].ready & plat::kPollIn) {
                Pair pair;
                pair.down = plat::SocketAccept(m_listener, nullptr);
                pair.up = plat::SocketOpen(plat::SockType::kStream);
                if (plat::SocketConnect(pair.up, zariktest::LoopbackAddress(m_brokerPort)) != 0) {
                    plat::SocketClose(pair.up);
                    pair.up = -1;
                }
                m_pairs.push_back(pair);
            }
        }
    }
    // One read from `from` for `to`; a side that ended takes the other with
    // it, unless the other is a cut pair's broker side, which reads on and
    // drops what comes.
    static void Carry(int* from, int* to) {
        char buffer[16384];
        const int got = plat::SocketRecv(*from, buffer, sizeof(buffer));
        if (got <= 0) {
            plat::SocketClose(*from);
            *from = -1;
            if (*to != -1) plat::SocketClose(*to);
            *to = -1;
            return;
        }
        if (*to == -1) return;
        for (int done = 0; done < got;) {
            const int sent = plat::SocketSend(*to, buffer + done, static_cast<uint32_t>(got - done));
            if (sent <= 0) break;
            done += sent;
        }
    }

    uint16_t m_brokerPort;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::vector<Pair> m_pairs;  // the forwarder thread's own
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cutsAsked{0};
    int m_cutsDone = 0;  // under the monitor
    Monitor m_monitor;
    std::thread m_thread;
};

TEST_F(ContactNetworkTest, ReconnectCountStartsOverOnceABindingHeld) {
    // A process whose broker was lost three times before: the next loss
    // waits about 30 s, unless its binding has held long enough since.
    struct Case {
        const char* name;
        uint64_t steadyMs;      // how long a binding must hold
        uint32_t countAfter;    // the count when the wait is armed
        uint32_t shortestWait;  // the wait armed after a kick
    };
    const Case cases[] = {
        {"held long enough", 0, 0, 3000},
        {"not held long enough", ZarikContactNetworkMain::kSteadyBindingMs, 3, 30000},
    };
    CrestpeerProcess broker(dir, "cp");
    SetCrestpeers({broker.Address()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node a("peer-a");
        ASSERT_TRUE(a.InitBroker());
        ASSERT_TRUE(a.WaitStarted());
        a.network->SetReconnectCountForTest(3);
        a.network->SetSteadyBindingMsForTest(c.steadyMs);
        EXPECT_EQ(broker.Control("kick peer-a"), "ok\n");
        ASSERT_TRUE(a.monitor.WaitFor([&] { return a.kicks > 0; }));
        EXPECT_EQ(a.network->GetReconnectCount(), c.countAfter);
        EXPECT_GE(a.network->GetLastReconnectWaitMs(), c.shortestWait);
        EXPECT_LT(a.network->GetLastReconnectWaitMs(), c.shortestWait + c.shortestWait / 3);
        if (c.countAfter == 0) {
            ASSERT_TRUE(PollFor([&] { return a.network->GetState() == ZarikContactNetworkMain::kRunning; }));
            EXPECT_EQ(a.network->GetReconnectCount(), 1u);
            EXPECT_TRUE(broker.IsBound("peer-a"));
        }
    }
}

TEST_F(ContactNetworkTest, SilentlyCutPeerLosesItsIdToItsOwnReconnect) {
    // The broker's session of peer-a stays open but silent after the cut:
    // peer-a's reconnect binds the id once that session missed its
    // keep-alive round trip, and the broker kicks it into the void.
    CrestpeerProcess broker(dir, "cp", 0, {"--bind-probe-ms", "1000"});
    CuttableForwarder forwarder(broker.port);
    SetCrestpeers({forwarder.Address()});
    Node a("peer-a");
    ASSERT_TRUE(a.InitBroker());
    ASSERT_TRUE(a.WaitStarted());
    EXPECT_EQ(a.ContactAddress(), forwarder.Address() + " TAMVEX peer-a");
    forwarder.Cut();
    ASSERT_TRUE(PollFor([&] { return broker.Output().find("rebound peer-a ") != std::string::npos; }))
        << broker.Output();
    // Its own reconnect, which the broker bound in place of the silent one.
    EXPECT_EQ(a.network->GetReconnectCount(), 1u);
    EXPECT_EQ(a.network->GetState(), ZarikContactNetworkMain::kRunning);
    EXPECT_EQ(a.kicks, 0);
    EXPECT_EQ(broker.Output().find("refused bind-taken"), std::string::npos) << broker.Output();
    // Messages for peer-a reach its new session.
    Node b("peer-b");
    ASSERT_TRUE(b.InitBroker());
    ASSERT_TRUE(b.WaitStarted());
    IZarikSignalingChannel* channel = b.network->CreateChannel(a.ContactAddress().c_str());
    ASSERT_NE(channel, nullptr);
    channel->SetEvents(&b.NewSink());
    ASSERT_TRUE(channel->Send("after the cut", 13));
    ASSERT_TRUE(a.WaitIncoming(1));
    EXPECT_EQ(a.incoming[0].sink->messages[0], "after the cut");
}

// The wait before a reconnect: short after one or two outages while the
// outage is young, long from the third outage or once it lasted 30 s; the
// jitter is a third of the wait.
TEST(ReconnectWait, GrowsWithOutagesAndTheirLengthAndSpreadsWithTheWait) {
    const struct {
        uint32_t outages;
        uint64_t outageMs;
        uint32_t base;
    } cases[] = {
        {1, 0, 3000},     {2, 0, 3000},         {2, 29999, 3000},        {3, 0, 30000},
        {1, 30000, 30000}, {0, 0, 3000},        {7, 100, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.outages) + " outages, " + std::to_string(c.outageMs) + " ms");
        EXPECT_EQ(ZarikContactNetworkMain::ReconnectWaitMs(c.outages, c.outageMs, 0), c.base);
        EXPECT_EQ(ZarikContactNetworkMain::ReconnectWaitMs(c.outages, c.outageMs, c.base / 3 - 1),
                  c.base + c.base / 3 - 1);
        EXPECT_EQ(ZarikContactNetworkMain::ReconnectWaitMs(c.outages, c.outageMs, c.base / 3), c.base);
    }
}

// The first jitter draw of a contact network made in a child forked now
// (nothing when the child could not tell).
std::optional<uint32_t> FirstJitterDrawInAChild() {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(fds[0]);
        ZarikContactNetworkMain* network = new ZarikContactNetworkMain();
        const uint32_t draw = network->NextJitterRandom();
        _exit(write(fds[1], &draw, sizeof draw) == sizeof draw ? 0 : 1);
    }
    close(fds[1]);
    uint32_t draw = 0;
    const bool got = read(fds[0], &draw, sizeof draw) == sizeof draw;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got) return std::nullopt;
    return draw;
}

// Endpoints started together (two processes in the same second, or two
// endpoints of one process) draw different jitters, so that after an
// outage they come back spread out rather than all at once.
TEST(ReconnectWait, EndpointsStartedTogetherDrawDifferentJitters) {
    const std::optional<uint32_t> first = FirstJitterDrawInAChild();
    const std::optional<uint32_t> second = FirstJitterDrawInAChild();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);

    ZarikContactNetworkMain* one = new ZarikContactNetworkMain();
    const uint32_t oneDraw = one->NextJitterRandom();
    ZarikContactNetworkMain* two = new ZarikContactNetworkMain();
    const uint32_t twoDraw = two->NextJitterRandom();
    EXPECT_NE(oneDraw, twoDraw);
    one->SelfDelete();
    two->SelfDelete();
}

// Two short outages of the broker in a row: each counts once, so the
// second is waited for in short steps too.
TEST_F(ContactNetworkTest, ASecondShortOutageIsWaitedForInShortSteps) {
    CrestpeerProcess broker(dir, "cp");
    SetCrestpeers({broker.Address()});
    Node a("peer-a");
    ASSERT_TRUE(a.InitBroker());
    ASSERT_TRUE(a.WaitStarted());
    for (uint32_t outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        broker.Stop();
        // The immediate try is refused; then a wait is armed.
        ASSERT_TRUE(PollFor([&] { return a.network->IsReconnectWaitArmed(); }));
        EXPECT_EQ(a.network->GetReconnectCount(), outage);
        EXPECT_GE(a.network->GetLastReconnectWaitMs(), 3000u);
        EXPECT_LT(a.network->GetLastReconnectWaitMs(), 4000u);
        broker.Restart();
        ASSERT_TRUE(PollFor([&] { return broker.IsBound("peer-a"); }));
        EXPECT_EQ(a.network->GetReconnectCount(), outage);
    }
}

TEST_F(ContactNetworkTest, LostBrokerIsReconnectedAndChannelsAreEnded) {
    CrestpeerProcess broker(dir, "cp");
    SetCrestpeers({broker.Address()});
    Node a("peer-a");
    Node b("peer-b");
    ASSERT_TRUE(a.InitBroker());
    ASSERT_TRUE(b.InitBroker());
    ASSERT_TRUE(a.WaitStarted());
    ASSERT_TRUE(b.WaitStarted());
    // Three channels on the main session end with reason 14 when it goes.
    ChannelSink* sinks[3] = {&a.NewSink(), &a.NewSink(), &a.NewSink()};
    for (ChannelSink* sink : sinks) {
        IZarikSignalingChannel* channel = a.network->CreateChannel(b.ContactAddress().c_str());
        ASSERT_NE(channel, nullptr);
        channel->SetEvents(sink);
    }
    broker.Stop();
    for (ChannelSink* sink : sinks) {
        ASSERT_TRUE(sink->WaitClosed());
        EXPECT_EQ(sink->closeReason, 14);
        EXPECT_EQ(sink->closeText.rfind("Contact Session Closed (", 0), 0u) << sink->closeText;
        EXPECT_NE(sink->closeText.find(") CPR"), std::string::npos) << sink->closeText;
    }
    // One immediate reconnect, refused; then a wait of 3-4 s.
    ASSERT_TRUE(PollFor([&] { return a.network->GetLastReconnectWaitMs() != 0; }));
    EXPECT_GE(a.network->GetLastReconnectWaitMs(), 3000u);
    EXPECT_LT(a.network->GetLastReconnectWaitMs(), 4000u);
    broker.Restart();
    ASSERT_TRUE(PollFor([&] { return broker.IsBound("peer-a") && broker.IsBound("peer-b"); }));
    EXPECT_EQ(a.network->GetState(), ZarikContactNetworkMain::kRunning);
    // One outage, however many tries it took.
    EXPECT_EQ(a.network->GetReconnectCount(), 1u);
    EXPECT_EQ(a.completes, 1);  // a reconnect is no second start
    // Channels work again.
    IZarikSignalingChannel* channel = a.network->CreateChannel(b.ContactAddress().c_str());
    ASSERT_NE(channel, nullptr);
    ChannelSink& sink = a.NewSink();
    channel->SetEvents(&sink);
    ASSERT_TRUE(PollFor([&] { return a.network->GetSessionCount() == 1; }));
    ASSERT_TRUE(channel->Send("again", 5));
    ASSERT_TRUE(b.WaitIncoming(1));
    EXPECT_EQ(b.incoming.back().sink->messages[0], "again");
}

TEST_F(ContactNetworkTest, DirectChannelToAnEndpointThatAcceptsBindings) {
    SetCrestpeers({"127.0.0.1:1"});
    Node a("peer-a");
    Node b("peer-b");
    ASSERT_TRUE(a.InitDirect());
    ASSERT_TRUE(b.InitDirect());
    EXPECT_EQ(b.ContactAddress(), b.LocalAddress() + " TAMVEX peer-b");
    IZarikSignalingChannel* channel = a.network->CreateChannel(b.ContactAddress().c_str());
    ASSERT_NE(channel, nullptr);
    ChannelSink& sink = a.NewSink();
    channel->SetEvents(&sink);
    for (const std::string text : {"1", "22", "333"})
        ASSERT_TRUE(channel->Send(text.data(), static_cast<uint32_t>(text.size())));
    ASSERT_TRUE(b.WaitIncoming(1));
    ASSERT_TRUE(b.incoming[0].sink->WaitMessages(3));
    EXPECT_EQ(b.incoming[0].sink->messages, (std::vector<std::string>{"1", "22", "333"}));
    EXPECT_EQ(b.incoming[0].peerId, "peer-a");
    ASSERT_TRUE(b.incoming[0].channel->Send("ok", 2));
    ASSERT_TRUE(sink.WaitMessages(1));
    EXPECT_EQ(sink.messages[0], "ok");
    // The own contact address reaches the own listen port.
    IZarikSignalingChannel* self = b.network->CreateChannel(b.ContactAddress().c_str());
    EXPECT_NE(self, nullptr);
    if (self != nullptr) self->SetEvents(&sink);
}

// Channels to one peer share one session: a channel asked for while that
// session still connects (its address is being learnt on a connect thread)
// and one asked for once it is up.
TEST_F(ContactNetworkTest, ChannelsToOnePeerShareItsSessionWhileItConnectsAndAfter) {
    SetCrestpeers({"127.0.0.1:1"});
    Node a("peer-a");
    Node b("peer-b");
    ASSERT_TRUE(a.InitDirect());
    ASSERT_TRUE(b.InitDirect());
    std::vector<IZarikSignalingChannel*> channels;
    channels.push_back(a.network->CreateChannel(b.ContactAddress().c_str()));
    channels.push_back(a.network->CreateChannel(b.ContactAddress().c_str()));
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_NE(channels[i], nullptr);
        channels[i]->SetEvents(&a.NewSink());
        const std::string text = std::to_string(i);
        ASSERT_TRUE(channels[i]->Send(text.data(), static_cast<uint32_t>(text.size())));
    }
    ASSERT_TRUE(b.WaitIncoming(2));
    channels.push_back(a.network->CreateChannel(b.ContactAddress().c_str()));
    ASSERT_NE(channels[2], nullptr);
    channels[2]->SetEvents(&a.NewSink());
    ASSERT_TRUE(channels[2]->Send("2", 1));
    ASSERT_TRUE(b.WaitIncoming(3));
    EXPECT_EQ(a.network->GetSessionCount(), 1u);
    std::vector<std::string> first;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(b.incoming[i].sink->WaitMessages(1));
        first.push_back(b.incoming[i].sink->messages[0]);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"0", "1", "2"}));
}

// A raw broker that the node binds to; the test speaks for the broker.
class RawBrokerTest : public ContactNetworkTest {
protected:
    // The node's sessions may still be ending on the pool: it goes before
    // the settings they read.
    void TearDown() override {
        node.reset();
        ContactNetworkTest::TearDown();
    }
    void StartNode() {
        SetCrestpeers({"127.0.0.1:" + std::to_string(listener.port)});
        node = std::make_unique<Node>("peer-a");
        ASSERT_TRUE(node->InitBroker());
        broker = RawQuorPeer(listener.Accept());
        auto bind = broker.ReadCommand(ContactProtocol::P2P_Bind);
        ASSERT_TRUE(bind.has_value());
        EXPECT_EQ(bind->field6, "peer-a");
        wisp::VariantMap map = zariktest::ReadMap(bind->body);
        EXPECT_EQ(zariktest::MapText(map, "GlobalPeerId"), "peer-a");
        EXPECT_EQ(zariktest::MapText(map, "SvcType"), "TcpContactBroker");
        bindTrid = bind->trid;
    }
    void SendBindAck(int result) {
        wisp::VariantMap ack;
        ack.Insert(wisp::Variant("ResultCode"), zariktest::CharValue(result));
        ack.Insert(wisp::Variant("LocalPeerId"), wisp::Variant(7));
        ASSERT_TRUE(broker.Send(ContactProtocol::P2P_BindAck, bindTrid, "", "", zariktest::MapBody(ack)));
    }
    std::string RouteBody(const std::string& key, const std::string& data) {
        wisp::VariantMap route;
        route.Insert(wisp::Variant("ChannelKey"), wisp::Variant(key.c_str()));
        route.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
        route.Insert(wisp::Variant("Data"), zariktest::BinaryValue(data));
        return zariktest::MapBody(route);
    }

    RawListener listener;
    RawQuorPeer broker;
    std::unique_ptr<Node> node;
    uint32_t bindTrid = 0;
};

TEST_F(RawBrokerTest, RoutesSentBeforeTheBindAckFollowItInOrder) {
    StartNode();
    IZarikSignalingChannel* channel = node->network->CreateChannel(
        ("127.0.0.1:" + std::to_string(listener.port) + " TAMVEX peer-b").c_str());
    ASSERT_NE(channel, nullptr);
    ChannelSink& sink = node->NewSink();
    channel->SetEvents(&sink);
    ASSERT_TRUE(channel->Send("first", 5));
    ASSERT_TRUE(channel->Send("second", 6));
    SendBindAck(0);
    ASSERT_TRUE(node->WaitStarted());
    EXPECT_EQ(node->completes, 1);
    std::string key;
    for (const char* text : {"first", "second"}) {
        auto route = broker.ReadCommand(ContactProtocol::P2P_Route);
        ASSERT_TRUE(route.has_value());
        EXPECT_EQ(route->field6, "peer-a");
        EXPECT_EQ(route->field7, "peer-b");
        wisp::VariantMap map = zariktest::ReadMap(route->body);
        EXPECT_EQ(zariktest::MapText(map, "Data"), text);
        key = zariktest::MapText(map, "ChannelKey");
    }
    EXPECT_NE(key.find(":peer-a"), std::string::npos) << key;
}

TEST_F(RawBrokerTest, RoutedDataReachesAChannelOnlyFromItsPeer) {
    StartNode();
    SendBindAck(0);
    ASSERT_TRUE(node->WaitStarted());
    IZarikSignalingChannel* channel = node->network->CreateChannel(
        ("127.0.0.1:" + std::to_string(listener.port) + " TAMVEX peer-b").c_str());
    ASSERT_NE(channel, nullptr);
    ChannelSink& sink = node->NewSink();
    channel->SetEvents(&sink);
    ASSERT_TRUE(channel->Send("hi", 2));
    auto route = broker.ReadCommand(ContactProtocol::P2P_Route);
    ASSERT_TRUE(route.has_value());
    const std::string key = zariktest::MapText(zariktest::ReadMap(route->body), "ChannelKey");
    // Someone else naming the channel's key is not its peer.
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 1, "mallory", "peer-a", RouteBody(key, "forged")));
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 2, "peer-b", "peer-a", RouteBody(key, "genuine")));
    ASSERT_TRUE(sink.WaitMessages(1));
    EXPECT_EQ(sink.messages, std::vector<std::string>{"genuine"});
    // Nor may a stranger close it.
    wisp::VariantMap close;
    close.Insert(wisp::Variant("ChannelKey"), wisp::Variant(key.c_str()));
    close.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x12));
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 3, "mallory", "peer-a", zariktest::MapBody(close)));
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 4, "peer-b", "peer-a", RouteBody(key, "still")));
    ASSERT_TRUE(sink.WaitMessages(2));
    EXPECT_EQ(sink.closeReason, 0);
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 5, "peer-b", "peer-a", zariktest::MapBody(close)));
    ASSERT_TRUE(sink.WaitClosed());
    EXPECT_EQ(sink.closeReason, 12);
    // An unknown key from anyone opens a channel to that sender.
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 6, "carol", "peer-a", RouteBody("9:carol", "new")));
    ASSERT_TRUE(node->WaitIncoming(1));
    EXPECT_EQ(node->incoming[0].peerId, "carol");
    EXPECT_EQ(node->incoming[0].sink->messages[0], "new");
}

// A channel host with a lock of its own around its state, as the connect
// items have: its handlers take that lock, and it sends on and closes its
// channel while holding it.
class LockingHostSink : public _IZarikSignalingChannelEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data, uint32_t length) override {
        Entered();
        std::lock_guard<std::mutex> lock(hostLock);
        messages.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char*) override {
        Entered();
        std::lock_guard<std::mutex> lock(hostLock);
        closeReason = reason;
    }
    bool WaitEntered(int n) {
        return monitor.WaitFor([&] { return entered >= n; });
    }

    std::mutex hostLock;
    std::vector<std::string> messages;
    int closeReason = 0;

private:
    void Entered() {
        monitor.Update([&] { ++entered; });
    }
    Monitor monitor;
    int entered = 0;
};

// Runs `call` on another thread and waits for it; a call that cannot end
// (two threads waiting for each other's lock) ends the test program, as
// nothing could release those threads.
void MustReturn(const char* what, const std::function<void()>& call) {
    Monitor monitor;
    bool done = false;
    std::thread caller([&] {
        call();
        monitor.Update([&] { done = true; });
    });
    if (!monitor.WaitFor([&] { return done; })) {
        ADD_FAILURE() << what << " waits for the channel's handler, which waits for the host's lock";
        std::fprintf(stderr, "%s never returned: two threads wait for each other\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    caller.join();
}

TEST_F(RawBrokerTest, HostSendsAndClosesUnderItsLockWhileThePeersMessagesArrive) {
    StartNode();
    SendBindAck(0);
    ASSERT_TRUE(node->WaitStarted());
    IZarikSignalingChannel* channel = node->network->CreateChannel(
        ("127.0.0.1:" + std::to_string(listener.port) + " TAMVEX peer-b").c_str());
    ASSERT_NE(channel, nullptr);
    LockingHostSink sink;
    channel->SetEvents(&sink);
    ASSERT_TRUE(channel->Send("hi", 2));
    auto route = broker.ReadCommand(ContactProtocol::P2P_Route);
    ASSERT_TRUE(route.has_value());
    const std::string key = zariktest::MapText(zariktest::ReadMap(route->body), "ChannelKey");

    // The peer's message is being handed over while the host, holding its
    // lock, answers on the channel.
    {
        std::unique_lock<std::mutex> host(sink.hostLock);
        ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 1, "peer-b", "peer-a", RouteBody(key, "question")));
        ASSERT_TRUE(sink.WaitEntered(1));
        MustReturn("Send", [&] { EXPECT_TRUE(channel->Send("answer", 6)); });
    }
    auto answer = broker.ReadCommand(ContactProtocol::P2P_Route);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(zariktest::MapText(zariktest::ReadMap(answer->body), "Data"), "answer");
    // The handler ends once the host lets go of its lock.
    ASSERT_TRUE(PollFor([&] {
        std::lock_guard<std::mutex> lock(sink.hostLock);
        return !sink.messages.empty();
    }));

    // The peer closes the channel while the host, holding its lock, closes
    // it too (a connect item that just finished).
    {
        std::unique_lock<std::mutex> host(sink.hostLock);
        wisp::VariantMap close;
        close.Insert(wisp::Variant("ChannelKey"), wisp::Variant(key.c_str()));
        close.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x12));
        ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 2, "peer-b", "peer-a", zariktest::MapBody(close)));
        ASSERT_TRUE(sink.WaitEntered(2));
        MustReturn("Close", [&] { channel->Close(); });
    }
    ASSERT_TRUE(PollFor([&] {
        std::lock_guard<std::mutex> lock(sink.hostLock);
        return sink.closeReason != 0;
    }));
    std::lock_guard<std::mutex> lock(sink.hostLock);
    EXPECT_EQ(sink.messages, std::vector<std::string>{"question"});
    EXPECT_EQ(sink.closeReason, 12);
}

TEST_F(RawBrokerTest, PingIsAnsweredAndARouteForAnotherIdClosesTheSession) {
    StartNode();
    SendBindAck(0);
    ASSERT_TRUE(node->WaitStarted());
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Ping, 3, "", "", ""));
    auto pong = broker.ReadCommand(ContactProtocol::P2P_Pong);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->trid, 0u);
    ASSERT_TRUE(broker.Send(ContactProtocol::P2P_Route, 4, "peer-b", "someone-else", RouteBody("1:x", "x")));
    auto unbind = broker.ReadCommand(ContactProtocol::P2P_Unbind);
    ASSERT_TRUE(unbind.has_value());
    EXPECT_TRUE(broker.WaitClosed());
}

TEST_F(RawBrokerTest, RefusedBindAckClosesWithoutBinding) {
    StartNode();
    SendBindAck(1);
    EXPECT_TRUE(broker.WaitClosed());
    // The one retry of the start goes to the same (last) Crestpeer.
    RawQuorPeer second(listener.Accept());
    auto bind = second.ReadCommand(ContactProtocol::P2P_Bind);
    ASSERT_TRUE(bind.has_value());
    second.Close();
    ASSERT_TRUE(node->WaitStarted());
    ASSERT_EQ(node->fails.size(), 1u);
    EXPECT_EQ(node->fails[0].first, 62);
    EXPECT_EQ(node->completes, 0);
}

TEST_F(ContactNetworkTest, PeerBoundToThisEndpointSpeaksOnlyForItself) {
    SetCrestpeers({"127.0.0.1:1"});
    Node b("peer-b");
    ASSERT_TRUE(b.InitDirect());
    RawQuorPeer peer = RawQuorPeer::Connect(b.listener.GetListenPort());
    wisp::VariantMap bind;
    bind.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant("alice"));
    bind.Insert(wisp::Variant("SvcType"), wisp::Variant("TcpContactBroker"));
    bind.Insert(wisp::Variant("QoS"), wisp::Variant(0));
    ASSERT_TRUE(peer.Send(ContactProtocol::P2P_Bind, 41, "alice", "", zariktest::MapBody(bind)));
    auto ack = peer.ReadCommand(ContactProtocol::P2P_BindAck);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->trid, 41u);
    wisp::VariantMap map = zariktest::ReadMap(ack->body);
    EXPECT_EQ(zariktest::MapText(map, "SvcStatus"), "A");
    wisp::VariantMap route;
    route.Insert(wisp::Variant("ChannelKey"), wisp::Variant("5:alice"));
    route.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
    route.Insert(wisp::Variant("Data"), zariktest::BinaryValue("spoof"));
    ASSERT_TRUE(peer.Send(ContactProtocol::P2P_Route, 42, "mallory", "peer-b", zariktest::MapBody(route)));
    wisp::VariantMap genuine;
    genuine.Insert(wisp::Variant("ChannelKey"), wisp::Variant("6:alice"));
    genuine.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
    genuine.Insert(wisp::Variant("Data"), zariktest::BinaryValue("real"));
    ASSERT_TRUE(peer.Send(ContactProtocol::P2P_Route, 43, "alice", "peer-b", zariktest::MapBody(genuine)));
    ASSERT_TRUE(b.WaitIncoming(1));
    {
        std::lock_guard<std::mutex> lock(b.monitor.Mutex());
        ASSERT_EQ(b.incoming.size(), 1u);
        EXPECT_EQ(b.incoming[0].peerId, "alice");
        EXPECT_EQ(b.incoming[0].sink->messages[0], "real");
    }
    // An answer goes back with the endpoint's id and the peer's.
    ASSERT_TRUE(b.incoming[0].channel->Send("answer", 6));
    auto answer = peer.ReadCommand(ContactProtocol::P2P_Route);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->field6, "peer-b");
    EXPECT_EQ(answer->field7, "alice");
}

TEST_F(ContactNetworkTest, AcceptedSessionWithoutAUsableBindIsClosed) {
    SetCrestpeers({"127.0.0.1:1"});
    Node b("peer-b");
    ASSERT_TRUE(b.InitDirect());
    wisp::VariantMap noId;
    noId.Insert(wisp::Variant("SvcType"), wisp::Variant("TcpContactBroker"));
    wisp::VariantMap wrongType;
    wrongType.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(5));
    const std::string bodies[] = {zariktest::MapBody(noId), zariktest::MapBody(wrongType), "garbage"};
    for (const std::string& body : bodies) {
        RawQuorPeer peer = RawQuorPeer::Connect(b.listener.GetListenPort());
        ASSERT_TRUE(peer.Send(ContactProtocol::P2P_Bind, 1, "x", "", body));
        EXPECT_TRUE(peer.WaitClosed());
    }
    ASSERT_TRUE(PollFor([&] { return b.network->GetSessionCount() == 0; }));
}

}  // namespace
