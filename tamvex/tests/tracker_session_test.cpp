// The tracker session against the tracker tool on 127.0.0.1: registration,
// peer lists, refusals and their budget, the load balancer, the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
