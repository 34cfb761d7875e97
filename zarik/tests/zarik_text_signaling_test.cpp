// The text signaling adapter over a host's messaging: the messages it sends,
// what it makes of the host's messages (malformed ones dropped, a close only
// from the channel's peer), listeners for new channels, close reasons and
// the thread that reports closes; and InitEx2 on the endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"
#include "ZarikFakes.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSheaf.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"
#include "zariksignalingnetwork/TextSignalingMessage.h"
#include "zariksignalingnetwork/ZarikSignalingNetworkImpl.h"

namespace {

using tcptest::Monitor;

std::string Bytes(const char* text, size_t length) { return std::string(text, length); }

// A host that records what the adapter sends; Send answers `sendResult`.
class FakeHost : public IZarikSignalingNetworkSimple {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingNetworkSimpleEvents* e) override {
        std::lock_guard<std::mutex> lock(m_lock);
        events = e;
        eventsHistory.push_back(e);
    }
    bool Send(const char* peerId, const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        sent.emplace_back(peerId, std::string(reinterpret_cast<const char*>(data), length));
        return sendResult;
    }
    std::vector<std::pair<std::string, std::string>> Sent() {
        std::lock_guard<std::mutex> lock(m_lock);
        return sent;
    }
    _IZarikSignalingNetworkSimpleEvents* events = nullptr;
    std::vector<_IZarikSignalingNetworkSimpleEvents*> eventsHistory;
    std::vector<std::pair<std::string, std::string>> sent;
    bool sendResult = true;

private:
    std::mutex m_lock;
};

// A channel's owner: records received payloads and the close.
class Owner : public _IZarikSignalingChannelEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override {
        if (onReceive) onReceive(channel);
        monitor.Update([&] { received.emplace_back(reinterpret_cast<const char*>(data), length); });
    }
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char* text) override {
        monitor.Update([&] {
            closes.emplace_back(reason, text);
            closeThread = std::this_thread::get_id();
        });
    }
    bool WaitClosed(size_t count = 1) {
        return monitor.WaitFor([&] { return closes.size() >= count; });
    }
    Monitor monitor;
    std::function<void(IZarikSignalingChannel*)> onReceive;
    std::vector<std::string> received;
    std::vector<std::pair<int, std::string>> closes;
    std::thread::id closeThread;
};

// A listener that takes new channels (giving them `owner`) or not, and
// records the order it was asked in.
class Listener : public _IZarikSignalingNetworkEvents {
public:
    Listener(std::vector<std::string>* order, std::string name, bool take)
        : m_order(order), m_name(std::move(name)), m_take(take) {}
    int GetVersion() override { return 1; }
    bool OnNewChannel(_IZarikSignalingNetwork*, IZarikSignalingChannel* channel, const uint8_t* data,
                      uint32_t length) override {
        m_order->push_back(m_name);
        firstData.assign(reinterpret_cast<const char*>(data), length);
        peer = channel->GetPeerId();
        if (m_take) channel->SetEvents(&owner);
        return m_take;
    }
    Owner owner;
    std::string firstData;
    std::string peer;

private:
    std::vector<std::string>* m_order;
    std::string m_name;
    bool m_take;
};

class TextSignalingTest : public ::testing::Test {
protected:
    void Receive(const std::string& from, const std::string& bytes) {
        adapter->OnRecvMessage(&host, from.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
    }
    void RouteFail(const std::string& to, const std::string& bytes) {
        adapter->OnRouteFail(&host, to.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
    }
    IZarikSignalingChannel* OpenChannel(const char* peer, Owner* events) {
        IZarikSignalingChannel* channel = adapter->CreateChannel(peer);
        channel->SetEvents(events);
        return channel;
    }
    // Owners outlive the adapter, which reports its last closes to them.
    Owner& NewOwner() { return m_owners.emplace_back(); }
    void TearDown() override { delete adapter; }

    std::deque<Owner> m_owners;
    FakeHost host;
    ZarikSignalingNetworkImpl* adapter = new ZarikSignalingNetworkImpl("me", &host);
};

TEST_F(TextSignalingTest, AttachesToTheHostAndNamesItselfByItsOwnId) {
    ASSERT_EQ(host.events, adapter->GetHostEvents());
    EXPECT_EQ(host.events->GetVersion(), 2);
    EXPECT_EQ(adapter->GetVersion(), 1);
    EXPECT_STREQ(adapter->GetMyServiceId(), "me");
    EXPECT_STREQ(adapter->GetMyContactAddress(), "me");
    EXPECT_EQ(adapter->GetLastErrorCode(), 0);
    EXPECT_EQ(adapter->GetErrorMsg(), nullptr);
    adapter->Shutdown();
    EXPECT_EQ(host.events, nullptr);
}

TEST_F(TextSignalingTest, DataAndCloseMessagesCarryTheChannelKey) {
    Owner& first = NewOwner();
    Owner& second = NewOwner();
    IZarikSignalingChannel* a = OpenChannel("peer-1", &first);
    IZarikSignalingChannel* b = OpenChannel("peer-2", &second);
    EXPECT_STREQ(a->GetPeerId(), "peer-1");
    EXPECT_TRUE(a->Send("abc", 3));
    EXPECT_TRUE(b->Send("", 0));
    b->Close();
    const auto sent = host.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, "peer-1");
    EXPECT_EQ(sent[0].second, Bytes("ROUTE|0:me\r\n\x03\x00" "abc", 17));  // key + payload + 10
    EXPECT_EQ(sent[1].first, "peer-2");
    EXPECT_EQ(sent[1].second, Bytes("ROUTE|1:me\r\n\x00\x00", 14));
    EXPECT_EQ(sent[2].first, "peer-2");
    EXPECT_EQ(sent[2].second, "CLOSE|1:me\r\n");
    // The channel's own close is reported on the adapter's thread, once.
    ASSERT_TRUE(second.WaitClosed());
    EXPECT_EQ(second.closes[0], std::make_pair(11, std::string("Channel is closed by local user")));
    EXPECT_NE(second.closeThread, std::this_thread::get_id());
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
}

TEST_F(TextSignalingTest, APayloadOver64KiBIsCutToItsLowSixteenBits) {
    Owner& owner = NewOwner();
    IZarikSignalingChannel* channel = OpenChannel("peer", &owner);
    const std::string payload(65536 + 2, 'x');
    channel->Send(payload.data(), static_cast<uint32_t>(payload.size()));
    const auto sent = host.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, Bytes("ROUTE|0:me\r\n\x02\x00xx", 16));
}

// What the adapter makes of each message from the channel's peer, to a
// channel "0:me" that it opened.
TEST_F(TextSignalingTest, MessagesFromThePeerByShape) {
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t extraLength;    // added to the length given (a length over 64 KiB)
        bool delivers;           // the owner gets a payload:
        std::string delivered;   // this one
        int closeReason;         // 12 when the message closes the channel, else 14 (closed at the end)
    };
    const std::string route = "ROUTE|0:me\r\n";
    const Case cases[] = {
        {"data", route + Bytes("\x03\x00" "abc", 5), 0, true, "abc", 14},
        {"data with bytes after the payload", route + Bytes("\x02\x00" "abc", 5), 0, true, "ab", 14},
        {"empty payload", route + Bytes("\x00\x00", 2), 0, true, "", 14},
        {"length taken modulo 65536", route + Bytes("\x01\x00" "z", 3), 65536, true, "z", 14},
        {"close", "CLOSE|0:me\r\n", 0, false, "", 12},
        {"any other first token closes", "BYE|0:me\r\n", 0, false, "", 12},
        {"empty pieces are skipped", "||CLOSE||0:me|\r\n", 0, false, "", 12},
        {"five bytes are too short", "C|0\r\n", 0, false, "", 14},
        {"no line feed", "CLOSE|0:me\r", 0, false, "", 14},
        {"no carriage return", "CLOSE|0:me\n", 0, false, "", 14},
        {"carriage return only after the line feed", "CLOSE|0:me\n\r", 0, false, "", 14},
        {"payload past the end", route + Bytes("\x04\x00" "abc", 5), 0, false, "", 14},
        {"length bytes missing", route + Bytes("\x03", 1), 0, false, "", 14},
        {"no length bytes", route, 0, false, "", 14},
        {"a data head not at the start", "|ROUTE|0:me\r\n" + Bytes("\xff\xff", 2), 0, false, "", 14},
        {"no key", "CLOSE\r\nxyz", 0, false, "", 14},
        {"close of another key", "CLOSE|1:me\r\n", 0, false, "", 14},
        {"no token", "|||\r\nabc", 0, false, "", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete adapter;
        host.sent.clear();
        adapter = new ZarikSignalingNetworkImpl("me", &host);
        Owner owner;
        OpenChannel("peer", &owner);
        std::string buffer = c.bytes;
        adapter->OnRecvMessage(&host, "peer", reinterpret_cast<const uint8_t*>(buffer.data()),
                               static_cast<uint32_t>(buffer.size()) + c.extraLength);
        if (c.delivers) {
            ASSERT_EQ(owner.received.size(), 1u);
            EXPECT_EQ(owner.received[0], c.delivered);
        } else {
            EXPECT_TRUE(owner.received.empty());
        }
        delete adapter;  // reports the close of a channel still open (14)
        adapter = nullptr;
        ASSERT_EQ(owner.closes.size(), 1u);
        EXPECT_EQ(owner.closes[0].first, c.closeReason);
        // Nothing the peer sends is answered.
        EXPECT_TRUE(host.Sent().empty());
    }
    adapter = new ZarikSignalingNetworkImpl("me", &host);
}

// A known key counts only from the channel's own peer: anyone else who
// guessed it can neither inject data nor close the channel.
TEST_F(TextSignalingTest, AnotherSenderCannotUseAKnownKey) {
    Owner& owner = NewOwner();
    OpenChannel("peer", &owner);
    std::vector<std::string> order;
    Listener listener(&order, "listener", true);
    adapter->RegisterListener(&listener);
    Receive("intruder", "ROUTE|0:me\r\n" + Bytes("\x03\x00" "bad", 5));
    Receive("intruder", "CLOSE|0:me\r\n");
    EXPECT_TRUE(owner.received.empty());
    EXPECT_TRUE(order.empty());  // not taken for a new channel either
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
    Receive("peer", "ROUTE|0:me\r\n" + Bytes("\x02\x00" "ok", 4));
    ASSERT_EQ(owner.received.size(), 1u);
    EXPECT_EQ(owner.received[0], "ok");
    Receive("peer", "CLOSE|0:me\r\n");
    ASSERT_TRUE(owner.WaitClosed());
    EXPECT_EQ(owner.closes[0], std::make_pair(12, std::string("Channel is closed by remote peer")));
}

TEST_F(TextSignalingTest, MessagesOfAnotherHostObjectAreIgnored) {
    Owner& owner = NewOwner();
    OpenChannel("peer", &owner);
    FakeHost other;
    const std::string close = "CLOSE|0:me\r\n";
    adapter->OnRecvMessage(&other, "peer", reinterpret_cast<const uint8_t*>(close.data()),
                           static_cast<uint32_t>(close.size()));
    adapter->OnRouteFail(&other, "peer", reinterpret_cast<const uint8_t*>(close.data()),
                         static_cast<uint32_t>(close.size()));
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
}

TEST_F(TextSignalingTest, ARouteFailClosesTheChannelWithoutSending) {
    Owner& failedSend = NewOwner();
    Owner& returned = NewOwner();
    Owner& kept = NewOwner();
    IZarikSignalingChannel* a = OpenChannel("gone", &failedSend);
    OpenChannel("far", &returned);
    OpenChannel("far", &kept);
    host.sendResult = false;
    EXPECT_FALSE(a->Send("x", 1));
    host.sendResult = true;
    // The host hands back a data message of "1:me" it could not deliver;
    // a close message or a malformed one handed back changes nothing.
    RouteFail("far", "ROUTE|1:me\r\n" + Bytes("\x01\x00" "y", 3));
    RouteFail("far", "CLOSE|2:me\r\n");
    RouteFail("far", "ROUTE|2:me\r\n" + Bytes("\x09\x00", 2));
    ASSERT_TRUE(failedSend.WaitClosed());
    ASSERT_TRUE(returned.WaitClosed());
    const std::pair<int, std::string> routeFail(15, "Channel is closed by route fail");
    EXPECT_EQ(failedSend.closes[0], routeFail);
    EXPECT_EQ(returned.closes[0], routeFail);
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
    // Only the failed data message itself was sent: no close message.
    EXPECT_EQ(host.Sent().size(), 1u);
}

TEST_F(TextSignalingTest, NewChannelsAreOfferedToListenersInOrderUntilOneTakesIt) {
    std::vector<std::string> order;
    Listener refuses(&order, "refuses", false);
    Listener takes(&order, "takes", true);
    Listener last(&order, "last", true);
    EXPECT_FALSE(adapter->RegisterListener(nullptr));
    EXPECT_TRUE(adapter->RegisterListener(&refuses));
    EXPECT_TRUE(adapter->RegisterListener(&takes));
    EXPECT_FALSE(adapter->RegisterListener(&refuses));  // no duplicate
    EXPECT_TRUE(adapter->RegisterListener(&last));
    Receive("peer", "ROUTE|7:peer\r\n" + Bytes("\x05\x00" "first", 7));
    EXPECT_EQ(order, (std::vector<std::string>{"refuses", "takes"}));
    EXPECT_EQ(takes.firstData, "first");
    EXPECT_EQ(takes.peer, "peer");
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
    // Later data of that key goes to the channel, not to the listeners.
    Receive("peer", "ROUTE|7:peer\r\n" + Bytes("\x04\x00" "next", 6));
    ASSERT_EQ(takes.owner.received.size(), 1u);
    EXPECT_EQ(takes.owner.received[0], "next");
    EXPECT_EQ(order.size(), 2u);

    // Nobody takes it: the channel is dropped, no close reported or sent.
    EXPECT_TRUE(adapter->UnregisterListener(&takes));
    EXPECT_TRUE(adapter->UnregisterListener(&last));
    EXPECT_FALSE(adapter->UnregisterListener(&last));
    Receive("peer", "ROUTE|8:peer\r\n" + Bytes("\x01\x00" "z", 3));
    EXPECT_EQ(order, (std::vector<std::string>{"refuses", "takes", "refuses"}));
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
    EXPECT_TRUE(host.Sent().empty());
    // A close of a key nobody holds does nothing.
    Receive("peer", "CLOSE|8:peer\r\n");
    EXPECT_EQ(adapter->GetChannelCount(), 1u);
    delete adapter;  // while the listener that owns the channel lives
    adapter = nullptr;
}

// A delivery holds its own reference: a close during the owner's receive
// takes the channel out of the map, but its close event waits until the
// receive has returned.
TEST_F(TextSignalingTest, ACloseDuringAReceiveIsReportedAfterIt) {
    Owner& owner = NewOwner();
    IZarikSignalingChannel* channel = OpenChannel("peer", &owner);
    long countInReceive = -1;
    size_t closesInReceive = 99;
    owner.onReceive = [&](IZarikSignalingChannel* c) {
        Receive("peer", "CLOSE|0:me\r\n");
        c->Close();  // closed already: nothing more is sent
        countInReceive = static_cast<ZarikSignalingChannelImpl*>(c)->GetRefCount();
        std::lock_guard<std::mutex> lock(owner.monitor.Mutex());
        closesInReceive = owner.closes.size();
    };
    Receive("peer", "ROUTE|0:me\r\n" + Bytes("\x01\x00" "q", 3));
    EXPECT_EQ(countInReceive, 1);
    EXPECT_EQ(closesInReceive, 0u);
    EXPECT_EQ(adapter->GetChannelCount(), 0u);
    ASSERT_TRUE(owner.WaitClosed());
    EXPECT_EQ(owner.closes.size(), 1u);
    EXPECT_EQ(owner.closes[0].first, 12);
    EXPECT_TRUE(host.Sent().empty());
    (void)channel;
}

TEST_F(TextSignalingTest, DestroyingTheAdapterReportsOpenChannelsBeforeItReturns) {
    Owner& first = NewOwner();
    Owner& second = NewOwner();
    Owner& closedEarlier = NewOwner();
    OpenChannel("a", &first);
    OpenChannel("b", &second);
    OpenChannel("c", &closedEarlier)->Close();
    delete adapter;
    adapter = nullptr;
    const std::pair<int, std::string> sessionClosed(14, "Session is closed");
    ASSERT_EQ(first.closes.size(), 1u);
    ASSERT_EQ(second.closes.size(), 1u);
    EXPECT_EQ(first.closes[0], sessionClosed);
    EXPECT_EQ(second.closes[0], sessionClosed);
    ASSERT_EQ(closedEarlier.closes.size(), 1u);
    EXPECT_EQ(closedEarlier.closes[0].first, 11);
    // Detached from the host; only the explicit close was sent.
    EXPECT_EQ(host.events, nullptr);
    EXPECT_EQ(host.Sent().size(), 1u);
    adapter = new ZarikSignalingNetworkImpl("me", &host);
}

TEST(TextSignalingMessageTest, BuildAndParseAgree) {
    const std::string route = ZarikTextSignaling::BuildRoute("3:id", "payload", 7);
    EXPECT_EQ(route.size(), 4u + 7u + 10u);
    ZarikTextSignaling::Message message;
    ASSERT_TRUE(ZarikTextSignaling::Parse(reinterpret_cast<const uint8_t*>(route.data()),
                                          static_cast<uint32_t>(route.size()), &message));
    EXPECT_EQ(message.tokens, (std::vector<std::string>{"ROUTE", "3:id"}));
    ASSERT_TRUE(message.routeChecked);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.payload), message.payloadLength), "payload");
    const std::string close = ZarikTextSignaling::BuildClose("3:id");
    ASSERT_TRUE(ZarikTextSignaling::Parse(reinterpret_cast<const uint8_t*>(close.data()),
                                          static_cast<uint32_t>(close.size()), &message));
    EXPECT_EQ(message.tokens, (std::vector<std::string>{"CLOSE", "3:id"}));
    EXPECT_FALSE(message.routeChecked);
}

// ---------------------------------------------------------------------------
// The connector's shutdown against a network that offers a channel

// Offers new channels under its listener lock, as the signaling networks do;
// UnregisterListener waits for that lock.
class OfferingNetwork : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override {
        entered.set_value();
        std::lock_guard<std::mutex> lock(listenerLock);
        return true;
    }
    IZarikSignalingChannel* CreateChannel(const char*) override { return nullptr; }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "me"; }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return nullptr; }
    std::mutex listenerLock;
    std::promise<void> entered;
};

// A peer's first message offered while the connector shuts down: Uninit must
// not wait for the listener lock while it holds the connector lock that the
// offer needs.
TEST(ConnectorShutdownTest, AChannelOfferedDuringUninitIsRefusedWithoutDeadlock) {
    OfferingNetwork network;
    ZarikConnectorMain connector;
    ZarikConnectorMain::Settings settings;
    settings.network = &network;
    settings.listenType = 3;
    connector.Init(settings);
    std::unique_lock<std::mutex> offering(network.listenerLock);
    std::thread stopper([&] { connector.Uninit(); });
    const bool stopping = network.entered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto offer = std::async(std::launch::async, [&] {
        zariktest::FakeChannel channel;
        const uint8_t request[4] = {0x01, 0x01, 0x00, 0x00};
        return connector.OnNewChannel(&network, &channel, request, sizeof(request));
    });
    const bool offered = offer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    offering.unlock();  // lets a deadlocked pair go on, so the test ends either way
    stopper.join();
    EXPECT_TRUE(stopping);
    EXPECT_TRUE(offered);
    EXPECT_FALSE(offer.get());
}

// ---------------------------------------------------------------------------
// InitEx2 on the endpoint

class Events : public _IZarikNexusEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikNexus_OnInitComplete(IZarikNexus*) override {}
    void ZarikNexus_OnInitFail(IZarikNexus*, int, const char*) override {}
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
};

class InitEx2Test : public ::testing::Test {
protected:
    void SetUp() override { ZarikSheaf::ResetForTest(); }
    void TearDown() override {
        nexus->SelfDelete();
        ZarikSheaf::ResetForTest();
    }
    void ExpectError(int code, const char* message) {
        EXPECT_EQ(nexus->GetLastErrorCode(), code);
        EXPECT_STREQ(nexus->GetErrorMsg(), message);
    }
    Events events;
    FakeHost host;
    ZarikMain* nexus = new ZarikMain();
};

TEST_F(InitEx2Test, FailedChecksLeaveNoAdapterAttached) {
    nexus->SetEvents(&events);
    EXPECT_FALSE(nexus->InitEx2(0, "127.0.0.1:7000", "me", nullptr, 3));
    ExpectError(4, "pSignalingNetworkSimple is NULL.");
    EXPECT_TRUE(host.eventsHistory.empty());
    // Listen type 0 fails the checks after the adapter was made: it is
    // detached from the host and gone.
    EXPECT_FALSE(nexus->InitEx2(0, "127.0.0.1:7000", "me", &host, 0));
    ExpectError(4, "nZarikListenType is zero.");
    ASSERT_EQ(host.eventsHistory.size(), 2u);
    EXPECT_NE(host.eventsHistory[0], nullptr);
    EXPECT_EQ(host.eventsHistory[1], nullptr);
    EXPECT_EQ(nexus->Get_IZarikSignalingNetwork(), nullptr);
    EXPECT_EQ(nexus->GetSignalingAdapter(), nullptr);
    // An empty own id is the empty service id.
    EXPECT_FALSE(nexus->InitEx2(0, "127.0.0.1:7000", "", &host, 3));
    ExpectError(4, "szMyServiceId is empty.");
}

TEST_F(InitEx2Test, TheAdapterServesFromTheStartAndAnotherInitIsRefused) {
    nexus->SetEvents(&events);
    // No service code is needed; the start goes on in the background (no
    // NetChecker answers at this port).
    ASSERT_TRUE(nexus->InitEx2(0, "127.0.0.1:1", "me", &host, 3)) << nexus->GetErrorMsg();
    ASSERT_NE(nexus->GetSignalingAdapter(), nullptr);
    EXPECT_EQ(nexus->Get_IZarikSignalingNetwork(), nexus->GetSignalingAdapter());
    EXPECT_STREQ(nexus->GetContactAddress(), "me");
    EXPECT_EQ(host.events, nexus->GetSignalingAdapter()->GetHostEvents());
    EXPECT_EQ(ZarikSheaf::GetUser(), "|me");
    EXPECT_FALSE(nexus->InitEx2(0, "127.0.0.1:1", "me", &host, 3));
    ExpectError(82, "m_pSignalingNetwork is not NULL.");
    nexus->SelfDelete();
    EXPECT_EQ(host.events, nullptr);
    nexus = new ZarikMain();
}

}  // namespace
