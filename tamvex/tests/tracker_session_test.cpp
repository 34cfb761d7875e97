// The tracker session against the tracker tool on 127.0.0.1: registration,
// peer lists, refusals and their budget, the load balancer, the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeNexus.h"
#include "MetaInfoBuilder.h"
#include "OrbalCore/ThreadPool.h"
#include "TrackerProcess.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "tamvexcore/TrackerSession.h"
#include "testsupport.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace {

using tamvex::TrackerSession;

class PeerNexus : public FakeNexus {
public:
    explicit PeerNexus(std::string id) : m_contact("127.0.0.1:7882 TAMVEX " + id) {}
    const char* GetContactAddress() override { return m_contact.c_str(); }

private:
    std::string m_contact;
};

class Recorder : public tamvex::_ITrackerSessionEvents {
public:
    void OnTrackerResult(TrackerSession* tracker, int code) override {
        std::lock_guard<std::mutex> hold(lock);
        results.push_back(code);
        texts.push_back(tracker->GetErrorText());
    }
    void NeedPeers(TrackerSession*, bool* need) override { *need = true; }
    void OnPeerList(TrackerSession*, const std::vector<tamvex::TrackerPeer>& list,
                    const tamvex::SwarmSettings& s) override {
        std::lock_guard<std::mutex> hold(lock);
        ++peerLists;
        peers = list;
        settings = s;
    }
    void GetReportValues(TrackerSession*, int* values, int* average) override {
        if (values != nullptr) {
            for (int i = 0; i < 6; ++i) values[i] = i;
        }
        *average = 7;
    }
    void OnCdnWeight(TrackerSession*, int index, int weight) override {
        std::lock_guard<std::mutex> hold(lock);
        weights.emplace_back(index, weight);
    }
    void OnTrackerStarted(TrackerSession*, const std::string&, int, int) override {}
    int GetPeerCount(TrackerSession*) override { return 0; }

    bool Has(int code) {
        std::lock_guard<std::mutex> hold(lock);
        for (int c : results) {
            if (c == code) return true;
        }
        return false;
    }
    std::string TextOf(int code) {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < results.size(); ++i) {
            if (results[i] == code) return texts[i];
        }
        return "";
    }
    int PeerLists() {
        std::lock_guard<std::mutex> hold(lock);
        return peerLists;
    }

    std::mutex lock;
    std::vector<int> results;
    std::vector<std::string> texts;
    int peerLists = 0;
    std::vector<tamvex::TrackerPeer> peers;
    tamvex::SwarmSettings settings;
    std::vector<std::pair<int, int>> weights;
};

std::string Meta(const std::string& tracker, const std::string& balancer) {
    using namespace metatest;
    MetaInfo m;
    m.top = Fields{{"spec ver", Int(5)}, {"service name", Str("game")}, {"creation date", Long(1)},
                   {"load balancer", Str(balancer)}};
    if (!tracker.empty()) m.top.Set("announce", Str(tracker));
    m.info = Fields{{"piece length", Int(16)}, {"name", Str("file.bin")}, {"pieces", Bin(Digests(1))},
                    {"is package", Bool(false)}, {"length", Long(16)}};
    return m.Bytes();
}

// The engine's connector with the close events of its connections held
// back while Hold() is in force, as a loaded machine may deliver them late.
// Its connections outlive the test's pool, so the held events unwind first.
class CloseHoldingConnector final : public IOrbalConnector, public _IOrbalConnectResultHandler {
public:
    explicit CloseHoldingConnector(IOrbalConnector* real) : m_real(real) {}

    void Hold() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_holding = true;
    }
    void Let() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_holding = false;
        }
        m_changed.notify_all();
    }
    int HeldCloses() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_held;
    }

    void Release() override {}
    bool Start(OrbalCore::ThreadPool::_THandle*, int) override { return true; }
    void Stop() override {}
    // One connect at a time, as the tracker session makes them.
    OrbalConnectItem* Connect(const char* host, uint16_t port, _IOrbalConnectResultHandler* handler, int priority,
                              uint16_t localPort, bool reuse, int unused) override {
        m_handler.store(handler);
        return m_real->Connect(host, port, this, priority, localPort, reuse, unused);
    }
    bool Cancel(OrbalConnectItem* item) override { return m_real->Cancel(item); }
    OrbalCore::ThreadPool::_THandle* GetThreadPool() override { return m_real->GetThreadPool(); }
    int GetLastErrorCode() override { return m_real->GetLastErrorCode(); }

    void OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem* item, IOrbalSession* session,
                                        int code) override {
        Connection* wrapped = nullptr;
        if (session != nullptr) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_connections.push_back(std::make_unique<Connection>(this, session));
            wrapped = m_connections.back().get();
        }
        m_handler.load()->OrbalConnector_OnConnectResult(this, item, wrapped, code);
    }

private:
    // Passes everything through but the close event, which waits for Let().
    class Connection final : public IOrbalSession, public _IOrbalSessionEvents {
    public:
        Connection(CloseHoldingConnector* owner, IOrbalSession* real) : m_owner(owner), m_real(real) {}
        void SetEvents(_IOrbalSessionEvents* sink) override {
            m_sink.store(sink);
            m_real->SetEvents(sink != nullptr ? this : nullptr);
        }
        bool Close() override { return m_real->Close(); }
        OrbalWire::Link::_THandle* GetLink() override { return m_real->GetLink(); }
        bool Send(OrbalCore::_XMemory* block, int length) override { return m_real->Send(block, length); }
        bool Send(OrbalCore::_XMemory* block) override { return m_real->Send(block); }
        bool Send(const void* bytes, int length) override { return m_real->Send(bytes, length); }
        long AddRef() override { return m_real->AddRef(); }
        long Release() override { return m_real->Release(); }
        bool SetNoDelay(bool on) override { return m_real->SetNoDelay(on); }
        bool GetNoDelay() override { return m_real->GetNoDelay(); }
        uintptr_t GetUserData() override { return m_real->GetUserData(); }
        void SetUserData(uintptr_t value) override { m_real->SetUserData(value); }
        void SetAutoRecv(bool on, int size) override { m_real->SetAutoRecv(on, size); }
        int Recv(int size) override { return m_real->Recv(size); }

        int OrbalSession_OnRecv(IOrbalSession*) override { return m_sink.load()->OrbalSession_OnRecv(this); }
        void OrbalSession_OnSent(IOrbalSession*) override { m_sink.load()->OrbalSession_OnSent(this); }
        void OrbalSession_OnClose(IOrbalSession*, int error) override {
            m_owner->WaitWhileHolding();
            m_sink.load()->OrbalSession_OnClose(this, error);
        }

    private:
        CloseHoldingConnector* m_owner;
        IOrbalSession* m_real;
        std::atomic<_IOrbalSessionEvents*> m_sink{nullptr};
    };

    void WaitWhileHolding() {
        std::unique_lock<std::mutex> hold(m_mutex);
        if (!m_holding) return;
        ++m_held;
        m_changed.wait(hold, [&] { return !m_holding; });
    }

    IOrbalConnector* m_real;
    std::atomic<_IOrbalConnectResultHandler*> m_handler{nullptr};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    int m_held = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

class TrackerSessionTest : public ::testing::Test {
protected:
    TrackerSessionTest() : pool(OrbalCore::ThreadPool::CreateHandle(4)), connector(new OrbalConnector) {
        EXPECT_TRUE(connector->Start(pool));
    }
    ~TrackerSessionTest() override {
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }

    std::unique_ptr<TrackerSession> Make(Recorder& events) {
        auto tracker = std::make_unique<TrackerSession>();
        tracker->SetConnector(connector);
        tracker->SetEvents(&events);
        return tracker;
    }
    void Load(TamvexMetaFile& meta, const std::string& tracker, const std::string& balancer = "") {
        const std::string bytes = Meta(tracker, balancer);
        ASSERT_TRUE(meta.Load(bytes.data(), bytes.size()));
    }
    // Ticks once every 10 ms until done() or the patience runs out.
    // A bound, not a timing check: each answer comes from another process,
    // which a loaded machine may take seconds to schedule.
    static bool TickUntil(TrackerSession& tracker, const std::function<bool()>& done, int ticks = 6000) {
        for (int i = 0; i < ticks; ++i) {
            if (done()) return true;
            tracker.OnTimerAlarm();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    static bool WaitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pelmora::test::ScopedStateRoot root;
    OrbalCore::ThreadPool::_THandle* pool;
    OrbalConnector* connector;
    // Destroyed after the pool: no event of its connections is running then.
    CloseHoldingConnector closeHolding{connector};
};

TEST_F(TrackerSessionTest, RegistrationIsFollowedByAPeerListThatNamesTheOtherPeer) {
    TrackerProcess server(root.path(), {"--cdn-rates", "30,70", "--request-interval", "9", "--min-req-queue", "32"});
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());

    Recorder firstEvents, secondEvents;
    PeerNexus firstNexus("AAAAAAAAAAAAAAAAAAAA"), secondNexus("BBBBBBBBBBBBBBBBBBBB");
    auto first = Make(firstEvents);
    first->StartTracker(&meta, &firstNexus, 0);
    ASSERT_TRUE(WaitUntil([&] { return firstEvents.PeerLists() == 1; }));
    EXPECT_EQ(first->GetState(), TrackerSession::START);
    EXPECT_TRUE(firstEvents.peers.empty());

    auto second = Make(secondEvents);
    second->StartTracker(&meta, &secondNexus, 0);
    ASSERT_TRUE(WaitUntil([&] { return secondEvents.PeerLists() == 1; }));
    ASSERT_EQ(secondEvents.peers.size(), 1u);
    EXPECT_STREQ(secondEvents.peers[0].GlobalPeerId, "AAAAAAAAAAAAAAAAAAAA");
    EXPECT_STREQ(secondEvents.peers[0].PeerAccessIp, "127.0.0.1");
    EXPECT_EQ(secondEvents.peers[0].PeerAccessPort, 7882);
    EXPECT_EQ(secondEvents.weights, (std::vector<std::pair<int, int>>{{0, 30}, {1, 70}}));
    EXPECT_EQ(second->GetRequestInterval(), 9);
    // The swarm settings the tracker prescribes; what it leaves out is 0.
    EXPECT_EQ(secondEvents.settings.MinPeerReqQLength, 32);
    EXPECT_EQ(secondEvents.settings.MaxPeerReqQLength, 0);
    // One registration and one peer list per peer, on one connection each.
    EXPECT_EQ(server.Count("request 1000"), 2);
    EXPECT_EQ(server.Count("request 1001"), 2);

    // Stopping sends the last report and unregisters.
    second->StopTracker();
    EXPECT_TRUE(WaitUntil([&] { return server.Count("request 1002 BBBB") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return second->IsStopped(); }));
    EXPECT_EQ(server.Count("request 1003 BBBB"), 1);
    first->StopTracker();
}

// A session's requests name the content it started with: a package's job
// loads its next item into the same metainfo while the session of the item
// before may still send its last report, on a pool worker.
TEST_F(TrackerSessionTest, RequestsNameTheContentTheSessionStartedWithWhateverTheMetainfoBecomes) {
    TrackerProcess server(root.path());
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());
    std::vector<uint8_t> firstHash(meta.GetInfoHash(), meta.GetInfoHash() + TamvexMetaFile::kInfoHashSize);
    Recorder events;
    PeerNexus nexus("AAAAAAAAAAAAAAAAAAAA");
    auto tracker = Make(events);
    tracker->StartTracker(&meta, &nexus, 0);

    using namespace metatest;
    MetaInfo next;
    next.top = Fields{{"spec ver", Int(5)}, {"service name", Str("game")}, {"creation date", Long(2)},
                      {"load balancer", Str("")}, {"announce", Str(server.TrackerUrl())}};
    next.info = Fields{{"piece length", Int(16)}, {"name", Str("next.bin")}, {"pieces", Bin(Digests(2))},
                       {"is package", Bool(false)}, {"length", Long(32)}};
    const std::string bytes = next.Bytes();
    ASSERT_TRUE(meta.Load(bytes.data(), bytes.size()));
    ASSERT_NE(std::memcmp(meta.GetInfoHash(), firstHash.data(), firstHash.size()), 0);

    wisp::VariantMap report;
    ASSERT_TRUE(tracker->BuildRequest(TrackerSession::kReportPeerStatus, &report));
    const wisp::Variant* hash = report.Find(wisp::Variant("HashKey"));
    const wisp::Variant* name = report.Find(wisp::Variant("ContentName"));
    ASSERT_NE(hash, nullptr);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(hash->GetDataSize(), firstHash.size());
    EXPECT_EQ(std::memcmp(hash->GetString(), firstHash.data(), firstHash.size()), 0);
    EXPECT_STREQ(name->GetString(), "file.bin");
    tracker->StopTracker();
    EXPECT_TRUE(WaitUntil([&] { return tracker->IsStopped(); }));
}

// A job that cannot go on asks for peers within a bound instead of the
// tracker's whole interval (300 s here): the list comes that many ticks
// after the last one, or at the next tick when that is longer ago.
TEST_F(TrackerSessionTest, AskedPeerListComesWithinTheBoundInsteadOfTheInterval) {
    TrackerProcess server(root.path(), {"--request-interval", "300"});
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());
    const struct {
        int ticksBefore;  // since the last list, when asked
        int within;
        int expected;     // seconds until the list, as answered
    } cases[] = {{5, 60, 55}, {100, 60, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticksBefore);
        Recorder events;
        PeerNexus nexus("EEEEEEEEEEEEEEEEEEEE");
        auto tracker = Make(events);
        EXPECT_EQ(tracker->AskPeersWithin(c.within), -1);  // not started: nothing to ask
        tracker->StartTracker(&meta, &nexus, 0);
        ASSERT_TRUE(WaitUntil([&] { return events.PeerLists() == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return tracker->SecondsToPeerList() == 300; }));
        for (int i = 0; i < c.ticksBefore; ++i) tracker->OnTimerAlarm();
        const int expected = c.expected;
        EXPECT_EQ(tracker->AskPeersWithin(c.within), expected);
        EXPECT_TRUE(tracker->IsPeerListAsked());
        // Nothing before its time.
        for (int i = 1; i < expected; ++i) tracker->OnTimerAlarm();
        EXPECT_EQ(events.PeerLists(), 1);
        ASSERT_TRUE(TickUntil(*tracker, [&] { return events.PeerLists() == 2; }));
        EXPECT_FALSE(tracker->IsPeerListAsked());
        EXPECT_TRUE(WaitUntil([&] { return tracker->SecondsToPeerList() == 300; }));
        tracker->StopTracker();
        EXPECT_TRUE(WaitUntil([&] { return tracker->IsStopped(); }));
    }
}

TEST_F(TrackerSessionTest, RefusedRegistrationsAreRetriedWithinTheBudget) {
    TrackerProcess server(root.path(), {"--refuse-registrations", "3"});
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());
    Recorder events;
    PeerNexus nexus("CCCCCCCCCCCCCCCCCCCC");
    auto tracker = Make(events);
    tracker->StartTracker(&meta, &nexus, 0);
    ASSERT_TRUE(TickUntil(*tracker, [&] { return tracker->GetState() == TrackerSession::START; }));
    EXPECT_EQ(server.Count("request 1000"), 4);
    EXPECT_EQ(tracker->GetRetryBudget(), TrackerSession::kRetryBudget);
    EXPECT_TRUE(events.results.empty());
}

// A refused registration closes its connection and is sent again after a
// back-off of 2 to 14 ticks. When the close event comes later than that (a
// loaded machine), the retry used to be spent without a connect, and the
// session stayed starting for ever.
TEST_F(TrackerSessionTest, ARetryDueBeforeTheRefusedConnectionClosedIsSentAfterTheClose) {
    TrackerProcess server(root.path(), {"--refuse-registrations", "1"});
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());
    Recorder events;
    PeerNexus nexus("CCCCCCCCCCCCCCCCCCCC");
    auto tracker = Make(events);
    tracker->SetConnector(&closeHolding);
    // Declared after the tracker: the close goes before the tracker waits for it.
    struct LetOnExit {
        CloseHoldingConnector& c;
        ~LetOnExit() { c.Let(); }
    } let{closeHolding};
    closeHolding.Hold();
    tracker->StartTracker(&meta, &nexus, 0);
    // The refusal is handled before its connection's close event comes.
    ASSERT_TRUE(WaitUntil([&] { return closeHolding.HeldCloses() == 1; }));
    for (int i = 0; i < 14; ++i) tracker->OnTimerAlarm();  // past the longest back-off
    EXPECT_EQ(server.Count("request 1000"), 1);
    closeHolding.Let();
    ASSERT_TRUE(TickUntil(*tracker, [&] { return tracker->GetState() == TrackerSession::START; }));
    EXPECT_EQ(server.Count("request 1000"), 2);
}

TEST_F(TrackerSessionTest, SixRefusedRegistrationsGiveUpWithCodeTwo) {
    TrackerProcess server(root.path(), {"--refuse-registrations", "100"});
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());
    Recorder events;
    PeerNexus nexus("DDDDDDDDDDDDDDDDDDDD");
    auto tracker = Make(events);
    tracker->StartTracker(&meta, &nexus, 0);
    ASSERT_TRUE(TickUntil(*tracker, [&] { return events.Has(2); }));
    EXPECT_EQ(server.Count("request 1000"), 6);
    EXPECT_EQ(tracker->GetState(), TrackerSession::STOP);
}

// A peer-list answer without a peer table used to put the retry budget back
// to full, so such answers were asked again for ever.
TEST_F(TrackerSessionTest, PeerListsWithoutATableSpendTheBudgetAndEndInCodeThree) {
    TrackerProcess server(root.path(), {"--no-peer-table"});
    TamvexMetaFile meta;
    Load(meta, server.TrackerUrl());
    Recorder events;
    PeerNexus nexus("EEEEEEEEEEEEEEEEEEEE");
    auto tracker = Make(events);
    tracker->StartTracker(&meta, &nexus, 0);
    ASSERT_TRUE(TickUntil(*tracker, [&] { return events.Has(3); }));
    EXPECT_EQ(server.Count("request 1001"), 6);
    EXPECT_EQ(tracker->GetState(), TrackerSession::STOP);
    EXPECT_EQ(events.PeerLists(), 0);
}

TEST_F(TrackerSessionTest, TheLoadBalancerNamesTheTracker) {
    TrackerProcess server(root.path());
    TamvexMetaFile meta;
    Load(meta, "", server.Balancer());
    Recorder events;
    PeerNexus nexus("FFFFFFFFFFFFFFFFFFFF");
    auto tracker = Make(events);
    tracker->StartTracker(&meta, &nexus, 0);
    ASSERT_TRUE(WaitUntil([&] { return events.PeerLists() == 1; }));
    EXPECT_EQ(tracker->GetTrackerList(), std::vector<std::string>{server.TrackerUrl()});
    EXPECT_EQ(server.Count("request CL2LB_GetList"), 1);
}

// Any result character used to count as the load balancer's success; only
// '0' does, so a refusal is reported as the load balancer's (code 6).
TEST_F(TrackerSessionTest, ALoadBalancerRefusalIsCodeSix) {
    struct Case {
        std::vector<std::string> options;
        int code;
    };
    const std::vector<Case> cases = {
        {{"--lb-result", "1"}, 6},
        {{"--lb-result", "NUL"}, 6},
        {{"--lb-no-addresses"}, 1},  // success without trackers: nothing to connect to
    };
    for (const Case& c : cases) {
        TrackerProcess server(root.path(), c.options);
        TamvexMetaFile meta;
        Load(meta, "", server.Balancer());
        Recorder events;
        PeerNexus nexus("GGGGGGGGGGGGGGGGGGGG");
        auto tracker = Make(events);
        tracker->StartTracker(&meta, &nexus, 0);
        ASSERT_TRUE(WaitUntil([&] { return events.Has(c.code); })) << c.options[0];
        EXPECT_EQ(events.TextOf(c.code), "VuqQuorSession_OnRecvPacket");
        EXPECT_EQ(server.Count("request 1000"), 0);
        EXPECT_EQ(tracker->GetState(), TrackerSession::ERROR_OCCURRED);
    }
}

TEST_F(TrackerSessionTest, StartFailuresRaiseTheirCodes) {
    Recorder events;
    TamvexMetaFile meta;
    Load(meta, "");
    PeerNexus nexus("HHHHHHHHHHHHHHHHHHHH");
    auto tracker = Make(events);
    tracker->StartTracker(&meta, &nexus, 0);
    ASSERT_TRUE(events.Has(1));
    EXPECT_EQ(events.TextOf(1), "StartTracker");
    EXPECT_EQ(tracker->GetState(), TrackerSession::ERROR_OCCURRED);
    EXPECT_TRUE(tracker->IsStopped());

    // A contact address without a second blank: every request fails with 4.
    TrackerProcess server(root.path());
    TamvexMetaFile other;
    Load(other, server.TrackerUrl());
    Recorder badEvents;
    FakeNexus badNexus;
    struct NoBlank : FakeNexus {
        const char* GetContactAddress() override { return "127.0.0.1:7882 TAMVEX"; }
    } noBlank;
    auto bad = Make(badEvents);
    bad->StartTracker(&other, &noBlank, 0);
    ASSERT_TRUE(WaitUntil([&] { return badEvents.Has(4); }));
    EXPECT_EQ(badEvents.TextOf(4), "_ParseZarikAddress_Fail");
}

TEST(TrackerAddress, LocalAddressParses) {
    TrackerSession::LocalAddress a;
    ASSERT_TRUE(TrackerSession::ParseLocalAddress("10.1.2.3:7882 TAMVEX 0123456789ABCDEF0123", &a));
    EXPECT_EQ(a.a, 10);
    EXPECT_EQ(a.d, 3);
    EXPECT_EQ(a.port, 7882);
    EXPECT_EQ(a.peerId, "0123456789ABCDEF0123");
    EXPECT_FALSE(TrackerSession::ParseLocalAddress("10.1.2.3:7882 TAMVEX", &a));
    EXPECT_FALSE(TrackerSession::ParseLocalAddress("", &a));
    EXPECT_FALSE(TrackerSession::ParseLocalAddress("10.1.2.3:7882 TAMVEX SHORT", &a));
    EXPECT_FALSE(TrackerSession::ParseLocalAddress("host:1 A BBBBBBBBBBBBBBBBBBBBBBBB", &a));
}

}  // namespace
