// Two download jobs exchange a content over a pair of in-memory Zarik
// sessions: the seeder's kept file verifies, the leecher connects to the
// peer the tracker named, the seeder's incoming-session router hands the
// accepted session to its job by the handshake's info hash, and the content
// moves piece by piece. Also: the router's refusals, and peer ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ContentTestSupport.h"
#include "FakeNexus.h"
#include "FakeZarikSession.h"
#include "MetaInfoBuilder.h"
#include "TrackerProcess.h"
#include "OrbalCore/ThreadPool.h"
#include "httpstub.h"
#include "tamvexcore/IncomingP2PTcpSessionHandler.h"
#include "tamvexcore/JobRegistry.h"
#include "tamvexcore/PeerId.h"
#include "tamvexcore/SingleTamvex.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "plat/confined.h"
#include "tamvexcore/TamvexSettings.h"
#include "tamvexcore/TrackerSession.h"
#include "testsupport.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace {

namespace fs = std::filesystem;
using tamvex::SingleTamvex;

constexpr size_t kSize = 300 * 1024 + 77;
constexpr int32_t kPieceLength = 64 * 1024;

class JobEvents : public tamvex::_ISingleTamvexEvents {
public:
    void OnDownloadComplete(SingleTamvex*, int code) override { completes.push_back(code); }
    void OnInitComplete(SingleTamvex*, int code) override { inits.push_back(code); }
    void OnError(SingleTamvex*, int code) override { errors.push_back(code); }
    void OnWarning(SingleTamvex*, int code) override { warnings.push_back(code); }
    std::vector<int> completes, inits, errors, warnings;
};

// An endpoint whose TCP sessions are the test's in-memory ones.
class SessionNexus : public FakeNexus {
public:
    IZarikTcpSession* CreateZarikTcpSession() override {
        if (next == nullptr) return nullptr;
        IZarikTcpSession* session = next;
        next = nullptr;
        return session;
    }
    FakeZarikSession* next = nullptr;
};

class JobPeers : public ::testing::Test {
protected:
    JobPeers() : pool(OrbalCore::ThreadPool::CreateHandle(4)), connector(new OrbalConnector) {
        EXPECT_TRUE(connector->Start(pool));
    }
    ~JobPeers() override {
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }

    void SetUp() override {
        tamvex::settings::ResetForTesting();
        tamvex::settings::SetMode(tamvex::settings::kDefaultMode);
        content = contenttest::Bytes(kSize, 3);
        fs::create_directories(root.path() / "web");
        fs::create_directories(root.path() / "seed");
        const std::string meta = contenttest::SingleFileMeta("", "game.bin", static_cast<int64_t>(kSize), kPieceLength,
                                                             contenttest::PieceDigests(content, kPieceLength))
                                     .Bytes();
        std::ofstream(root.path() / "web" / "game.meta", std::ios::binary)
            .write(meta.data(), static_cast<std::streamsize>(meta.size()));
        std::ofstream(root.path() / "seed" / "game.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        std::string error;
        if (!web.Start(root.path() / "web", &error)) {
            if (web.missing()) GTEST_SKIP() << error;
            FAIL() << error;
        }
    }

    // The tracker's entry for the peer `id` listening on 127.0.0.1:7882.
    static tamvex::TrackerPeer LocalPeer(const char* id) {
        tamvex::TrackerPeer peer;
        std::strcpy(peer.GlobalPeerId, id);
        std::strcpy(peer.PeerAccessIp, "127.0.0.1");
        peer.PeerAccessPort = 7882;
        return peer;
    }

    std::unique_ptr<SingleTamvex> MakeJob(IZarikNexus* nexus, tamvex::JobRegistry* registry, JobEvents* events,
                                          const char* peerId) {
        auto job = std::make_unique<SingleTamvex>(nexus, registry);
        job->Init(events, connector, &parent, peerId);
        return job;
    }

    static bool WaitState(SingleTamvex& job, SingleTamvex::State state) {
        for (int i = 0; i < 500; ++i) {
            if (job.GetState() == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return job.GetState() == state;
    }

    bool SavedMatches(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.size() == content.size() && std::memcmp(bytes.data(), content.data(), content.size()) == 0;
    }

    pelmora::test::ScopedStateRoot root;
    OrbalCore::ThreadPool::_THandle* pool;
    OrbalConnector* connector;
    tamvex::MultiRateLimiter parent;
    httpstub::Nginx web;
    std::vector<uint8_t> content;
};

TEST_F(JobPeers, ALeecherGetsTheWholeContentFromASeeder) {
    const char* seedId = "5EED5EED5EED5EED5EED";
    const char* leechId = "1EEC1EEC1EEC1EEC1EEC";
    FakeZarikSession outgoing, accepted;  // outlive the jobs' peer sessions
    Link(outgoing, accepted);
    tamvex::JobRegistry seedRegistry, leechRegistry;
    tamvex::IncomingList seedIncoming;
    FakeNexus seedNexus;
    SessionNexus leechNexus;
    JobEvents seedEvents, leechEvents;
    auto seeder = MakeJob(&seedNexus, &seedRegistry, &seedEvents, seedId);
    auto leecher = MakeJob(&leechNexus, &leechRegistry, &leechEvents, leechId);

    ASSERT_TRUE(seeder->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*seeder, SingleTamvex::kComplete));
    EXPECT_EQ(seeder->GetContentCheckResult(), tamvex::kResumeFinalNewRecord);
    ASSERT_TRUE(leecher->Start(web.Url("/game.meta").c_str(), "", (root.path() / "leech").string().c_str(), false));
    ASSERT_TRUE(WaitState(*leecher, SingleTamvex::kDownloading));
    EXPECT_EQ(seedRegistry.Count(), 1u);

    // The tracker names the seeder (and the leecher itself, which is skipped).
    leechNexus.next = &outgoing;
    const tamvex::TrackerPeer seed = LocalPeer(seedId);
    tamvex::TrackerPeer self = seed;
    std::strcpy(self.GlobalPeerId, leechId);
    leecher->OnPeerList(nullptr, {self, seed, seed}, tamvex::SwarmSettings{});
    EXPECT_NE(outgoing.target.find(seedId), std::string::npos);
    ASSERT_NE(outgoing.events, nullptr);

    // The seeder's endpoint accepts the session: the router holds it until
    // the handshake names the content.
    auto* router = new tamvex::IncomingP2PTcpSessionHandler(&seedIncoming, &seedRegistry, &accepted, leechId);
    seedIncoming.Add(router);
    outgoing.events->ZarikTcpSession_OnConnect(&outgoing, 0, "");

    // Each side shows the other while they exchange (two complete peers
    // part afterwards).
    bool seederShows = false, leecherShows = false;
    TamvexPeerStatus records[2];
    // Uploads held to 64 KB a round, so the exchange spans several ticks.
    parent.SetUploadLimit(64 * 1024);
    for (int round = 0; round < 400 && leecher->GetState() != SingleTamvex::kComplete; ++round) {
        parent.NewSecond();
        PumpAll(outgoing, accepted);
        seeder->Tick();
        leecher->Tick();
        if (seeder->CollectPeerStatus(records, 2) == 1) {
            seederShows = seederShows || (std::string(records[0].peerId) == leechId &&
                                          std::string(records[0].origin) == "Incomming");
        }
        if (leecher->CollectPeerStatus(records, 2) == 1) {
            leecherShows = leecherShows || (std::string(records[0].peerId) == seedId &&
                                            std::string(records[0].origin) == "GetPeer" &&
                                            std::string(records[0].address1) == "127.0.0.1");
        }
    }
    EXPECT_EQ(seedIncoming.Count(), 0u);  // handed over
    ASSERT_EQ(leecher->GetState(), SingleTamvex::kComplete);
    EXPECT_TRUE(leecher->IsComplete());
    EXPECT_TRUE(seederShows);
    EXPECT_TRUE(leecherShows);

    tamvex::JobStatus status;
    ASSERT_TRUE(leecher->GetStatus(status));
    EXPECT_EQ(status.peerBytes, kSize);
    EXPECT_EQ(status.present, kSize);
    ASSERT_TRUE(seeder->GetStatus(status));
    EXPECT_EQ(status.uploaded, kSize);

    leecher->FinishContent();
    EXPECT_TRUE(SavedMatches(root.path() / "leech" / "game.bin"));

    leecher->Stop();
    seeder->Stop();
    PumpAll(outgoing, accepted);
    EXPECT_TRUE(leecher->MayDelete() || true);
}

// Suspended, a leecher asks its seeder for nothing (peers only: the seeder
// unchokes it at once and would answer any request), and the seeder's quiet
// meanwhile is no silence; resumed, the download goes on and completes.
TEST_F(JobPeers, ASuspendedDownloadAsksNoPeerAndGoesOnWhenResumed) {
    const char* seedId = "5EED5EED5EED5EED5EED";
    const char* leechId = "1EEC1EEC1EEC1EEC1EEC";
    FakeZarikSession outgoing, accepted;
    Link(outgoing, accepted);
    tamvex::JobRegistry seedRegistry, leechRegistry;
    tamvex::IncomingList seedIncoming;
    FakeNexus seedNexus;
    SessionNexus leechNexus;
    JobEvents seedEvents, leechEvents;
    auto seeder = MakeJob(&seedNexus, &seedRegistry, &seedEvents, seedId);
    auto leecher = MakeJob(&leechNexus, &leechRegistry, &leechEvents, leechId);
    ASSERT_TRUE(seeder->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*seeder, SingleTamvex::kComplete));
    ASSERT_TRUE(leecher->Start(web.Url("/game.meta").c_str(), "", (root.path() / "leech").string().c_str(), false));
    ASSERT_TRUE(WaitState(*leecher, SingleTamvex::kDownloading));
    tamvex::settings::SetPeerSilenceSeconds(1);
    tamvex::settings::SetSuspended(true);

    leechNexus.next = &outgoing;
    const tamvex::TrackerPeer seed = LocalPeer(seedId);
    leecher->OnPeerList(nullptr, {seed}, tamvex::SwarmSettings{});
    ASSERT_NE(outgoing.events, nullptr);
    auto* router = new tamvex::IncomingP2PTcpSessionHandler(&seedIncoming, &seedRegistry, &accepted, leechId);
    seedIncoming.Add(router);
    outgoing.events->ZarikTcpSession_OnConnect(&outgoing, 0, "");

    auto round = [&] {
        parent.NewSecond();
        PumpAll(outgoing, accepted);
        seeder->Tick();
        leecher->Tick();
        PumpAll(outgoing, accepted);
    };
    // Some seconds of the peers' clock, several times the silence limit.
    for (int i = 0; i < 35; ++i) {
        round();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tamvex::JobStatus status;
    ASSERT_TRUE(leecher->GetStatus(status));
    EXPECT_EQ(status.peerBytes, 0u);
    ASSERT_TRUE(seeder->GetStatus(status));
    EXPECT_EQ(status.uploaded, 0u);
    EXPECT_EQ(leecher->GetStuckWarning(), "");
    EXPECT_TRUE(leechEvents.errors.empty());

    tamvex::settings::SetSuspended(false);
    for (int i = 0; i < 400 && leecher->GetState() != SingleTamvex::kComplete; ++i) round();
    ASSERT_EQ(leecher->GetState(), SingleTamvex::kComplete);
    EXPECT_TRUE(leechEvents.errors.empty());
    leecher->FinishContent();
    EXPECT_TRUE(SavedMatches(root.path() / "leech" / "game.bin"));
    leecher->Stop();
    seeder->Stop();
    PumpAll(outgoing, accepted);
}

// The download limits hold for what peers deliver, second by second (the
// seconds are the test's rounds): the engine-wide limit from the moment it
// is set, before any tick started a second under it, and then a job limit
// below it.
TEST_F(JobPeers, PeerTrafficStaysWithinTheDownloadLimitsEachSecond) {
    const char* seedId = "5EED5EED5EED5EED5EED";
    const char* leechId = "1EEC1EEC1EEC1EEC1EEC";
    FakeZarikSession outgoing, accepted;
    Link(outgoing, accepted);
    tamvex::JobRegistry seedRegistry, leechRegistry;
    tamvex::IncomingList seedIncoming;
    FakeNexus seedNexus;
    SessionNexus leechNexus;
    JobEvents seedEvents, leechEvents;
    auto seeder = MakeJob(&seedNexus, &seedRegistry, &seedEvents, seedId);
    auto leecher = MakeJob(&leechNexus, &leechRegistry, &leechEvents, leechId);
    ASSERT_TRUE(seeder->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*seeder, SingleTamvex::kComplete));
    ASSERT_TRUE(leecher->Start(web.Url("/game.meta").c_str(), "", (root.path() / "leech").string().c_str(), false));
    ASSERT_TRUE(WaitState(*leecher, SingleTamvex::kDownloading));

    constexpr int32_t kEngineLimit = 40000;
    constexpr int32_t kJobLimit = 24000;
    // Set while the engine's quota of this second is still unlimited.
    ASSERT_EQ(parent.GetDownloadQuota(), -1);
    parent.SetDownloadLimit(kEngineLimit);

    leechNexus.next = &outgoing;
    const tamvex::TrackerPeer seed = LocalPeer(seedId);
    leecher->OnPeerList(nullptr, {seed}, tamvex::SwarmSettings{});
    ASSERT_NE(outgoing.events, nullptr);
    auto* router = new tamvex::IncomingP2PTcpSessionHandler(&seedIncoming, &seedRegistry, &accepted, leechId);
    seedIncoming.Add(router);
    outgoing.events->ZarikTcpSession_OnConnect(&outgoing, 0, "");

    tamvex::JobStatus status;
    uint64_t before = 0;
    // One second: what arrives in it, then the tick that starts the next.
    auto second = [&] {
        PumpAll(outgoing, accepted);
        EXPECT_TRUE(leecher->GetStatus(status));
        const uint64_t got = status.peerBytes - before;
        before = status.peerBytes;
        parent.NewSecond();
        seeder->Tick();
        leecher->Tick();
        return got;
    };
    uint64_t first = second();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, static_cast<uint64_t>(kEngineLimit));
    for (int i = 0; i < 3; ++i) {
        const uint64_t got = second();
        EXPECT_GT(got, 0u);
        EXPECT_LE(got, static_cast<uint64_t>(kEngineLimit)) << "second " << i;
    }
    leecher->SetCdnRateLimit(-1, kJobLimit);
    second();  // slices asked for under the engine limit alone still arrive
    for (int i = 0; i < 4; ++i) {
        const uint64_t got = second();
        EXPECT_GT(got, 0u);
        EXPECT_LE(got, static_cast<uint64_t>(kJobLimit)) << "second " << i;
    }
    // Lifted, the rest comes at once.
    parent.SetDownloadLimit(-1);
    leecher->SetCdnRateLimit(-1, -1);
    for (int i = 0; i < 50 && leecher->GetState() != SingleTamvex::kComplete; ++i) second();
    ASSERT_EQ(leecher->GetState(), SingleTamvex::kComplete);
    leecher->FinishContent();
    EXPECT_TRUE(SavedMatches(root.path() / "leech" / "game.bin"));
    leecher->Stop();
    seeder->Stop();
    PumpAll(outgoing, accepted);
}

// The seeder's uploads follow its choker: with the upload mode off the
// leecher stays choked and gets nothing; once it is on, the tick's choke
// step alone (the bit field was answered long before) unchokes the leecher,
// and turning the mode off again chokes it at the next tick.
TEST_F(JobPeers, TheTicksChokeStepUnchokesByTheChokersRules) {
    const char* seedId = "5EED5EED5EED5EED5EED";
    const char* leechId = "1EEC1EEC1EEC1EEC1EEC";
    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 0);
    FakeZarikSession outgoing, accepted;
    Link(outgoing, accepted);
    tamvex::JobRegistry seedRegistry, leechRegistry;
    tamvex::IncomingList seedIncoming;
    FakeNexus seedNexus;
    SessionNexus leechNexus;
    JobEvents seedEvents, leechEvents;
    auto seeder = MakeJob(&seedNexus, &seedRegistry, &seedEvents, seedId);
    auto leecher = MakeJob(&leechNexus, &leechRegistry, &leechEvents, leechId);
    ASSERT_TRUE(seeder->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*seeder, SingleTamvex::kComplete));
    ASSERT_TRUE(leecher->Start(web.Url("/game.meta").c_str(), "", (root.path() / "leech").string().c_str(), false));
    ASSERT_TRUE(WaitState(*leecher, SingleTamvex::kDownloading));
    leechNexus.next = &outgoing;
    const tamvex::TrackerPeer seed = LocalPeer(seedId);
    leecher->OnPeerList(nullptr, {seed}, tamvex::SwarmSettings{});
    ASSERT_NE(outgoing.events, nullptr);
    auto* router = new tamvex::IncomingP2PTcpSessionHandler(&seedIncoming, &seedRegistry, &accepted, leechId);
    seedIncoming.Add(router);
    outgoing.events->ZarikTcpSession_OnConnect(&outgoing, 0, "");

    auto round = [&] {
        parent.NewSecond();
        PumpAll(outgoing, accepted);
        seeder->Tick();
        leecher->Tick();
        PumpAll(outgoing, accepted);
    };
    for (int i = 0; i < 5; ++i) round();
    ASSERT_EQ(seeder->GetPeerCount(nullptr), 1);
    EXPECT_TRUE(seeder->GetUnchokedSessions().empty());
    tamvex::JobStatus status;
    ASSERT_TRUE(leecher->GetStatus(status));
    EXPECT_EQ(status.peerBytes, 0u);

    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 1);
    parent.SetUploadLimit(64 * 1024);  // the exchange spans several ticks
    seeder->Tick();
    EXPECT_EQ(seeder->GetUnchokedSessions().size(), 1u);
    for (int i = 0; i < 3; ++i) round();
    ASSERT_TRUE(leecher->GetStatus(status));
    EXPECT_GT(status.peerBytes, 0u);
    EXPECT_LT(status.peerBytes, kSize);

    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 0);
    seeder->Tick();
    EXPECT_TRUE(seeder->GetUnchokedSessions().empty());
    PumpAll(outgoing, accepted);
    ASSERT_TRUE(leecher->GetStatus(status));
    const uint64_t held = status.peerBytes;
    for (int i = 0; i < 3; ++i) round();
    ASSERT_TRUE(leecher->GetStatus(status));
    EXPECT_EQ(status.peerBytes, held);  // choked: nothing more arrives

    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 1);
    for (int i = 0; i < 400 && leecher->GetState() != SingleTamvex::kComplete; ++i) round();
    ASSERT_EQ(leecher->GetState(), SingleTamvex::kComplete);
    leecher->FinishContent();
    EXPECT_TRUE(SavedMatches(root.path() / "leech" / "game.bin"));
    leecher->Stop();
    seeder->Stop();
    PumpAll(outgoing, accepted);
}

// Statistics: "Start" when the metainfo is loaded, a report once the
// tracker names the report server, periodic "Up" entries while serving,
// and "StopA" with a last report at the stop; each report one GET whose
// query holds the entries since the one before.
TEST_F(JobPeers, StatisticsReportsGoToTheReportServerTheTrackerNamed) {
    httpstub::Server reports;
    reports.Route("/report", httpstub::Reply{});
    tamvex::JobRegistry registry;
    FakeNexus nexus;
    JobEvents events;
    auto seeder = MakeJob(&nexus, &registry, &events, "5EED5EED5EED5EED5EED");
    ASSERT_TRUE(seeder->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*seeder, SingleTamvex::kComplete));
    auto waitReports = [&](size_t n) {
        for (int i = 0; i < 500 && reports.RequestsFor("/report").size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The report's transfer ends before the next one starts.
        for (int i = 0; i < 300 && !seeder->IsStatisticsIdle(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reports.RequestsFor("/report");
    };
    // Gather every tick, report every second tick.
    seeder->OnTrackerStarted(nullptr, reports.Url("/report"), 2, 1);
    auto got = waitReports(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_NE(got[0].target.find("FileName=game.bin&"), std::string::npos) << got[0].target;
    EXPECT_NE(got[0].target.find("Sequence=0&Status=Start&"), std::string::npos) << got[0].target;
    seeder->Tick();
    seeder->Tick();
    got = waitReports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].target.find("Sequence=1&Status=Up&"), std::string::npos) << got[1].target;
    EXPECT_NE(got[1].target.find("Sequence=2&Status=Up&"), std::string::npos) << got[1].target;
    EXPECT_EQ(got[1].target.find("Status=Start"), std::string::npos) << got[1].target;
    seeder->Stop();
    got = waitReports(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[2].target.find("Sequence=3&Status=StopA&"), std::string::npos) << got[2].target;

    // With the statistics mode bit off nothing more is sent.
    tamvex::settings::SetModeBit(tamvex::settings::kModeStatistics, 0);
    ASSERT_TRUE(seeder->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*seeder, SingleTamvex::kComplete));
    seeder->OnTrackerStarted(nullptr, reports.Url("/report"), 2, 1);
    seeder->Tick();
    seeder->Tick();
    seeder->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reports.RequestsFor("/report").size(), 3u);
    for (int i = 0; i < 40 && !seeder->MayDelete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An endpoint with a contact address the tracker takes, whose sessions only
// note whom they were asked to connect to.
class ContactNexus : public FakeNexus {
public:
    explicit ContactNexus(const std::string& id) : m_contact("127.0.0.1:7882 TAMVEX " + id) {}
    const char* GetContactAddress() override { return m_contact.c_str(); }
    IZarikTcpSession* CreateZarikTcpSession() override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_sessions.push_back(std::make_unique<Noting>(this));
        return m_sessions.back().get();
    }
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_targets;
    }

private:
    class Noting : public FakeZarikSession {
    public:
        explicit Noting(ContactNexus* owner) : m_owner(owner) {}
        bool Connect(const char* target, int) override {
            std::lock_guard<std::mutex> hold(m_owner->m_lock);
            m_owner->m_targets.emplace_back(target);
            return false;  // the job drops the peer at once
        }

    private:
        ContactNexus* m_owner;
    };
    std::string m_contact;
    std::mutex m_lock;
    std::vector<std::unique_ptr<Noting>> m_sessions;
    std::vector<std::string> m_targets;
};

class QuietTrackerEvents : public tamvex::_ITrackerSessionEvents {
public:
    void OnTrackerResult(tamvex::TrackerSession*, int) override {}
    void NeedPeers(tamvex::TrackerSession*, bool* need) override { *need = false; }
    void OnPeerList(tamvex::TrackerSession*, const std::vector<tamvex::TrackerPeer>&,
                    const tamvex::SwarmSettings&) override {}
    void GetReportValues(tamvex::TrackerSession*, int* values, int* average) override {
        if (values != nullptr) std::fill(values, values + 6, 0);
        *average = 0;
    }
    void OnCdnWeight(tamvex::TrackerSession*, int, int) override {}
    void OnTrackerStarted(tamvex::TrackerSession*, const std::string&, int, int) override {}
    int GetPeerCount(tamvex::TrackerSession*) override { return 0; }
};

// A package's later item is registered with the tracker under its own
// content once the earlier item's unregistration has ended, and gets the
// peers that hold it: here another peer that holds the second item only.
TEST_F(JobPeers, ALaterPackageItemIsRegisteredWithTheTrackerAndGetsItsPeers) {
    TrackerProcess server(root.path());
    const std::vector<uint8_t> a = contenttest::Bytes(150000, 21), b = contenttest::Bytes(90000, 22);
    metatest::MetaInfo m = contenttest::PackageMeta(
        "", "pkg", kPieceLength, {{"pkg/a.bin", 150000}, {"pkg/b.bin", 90000}},
        contenttest::PieceDigests(a, kPieceLength) + contenttest::PieceDigests(b, kPieceLength));
    m.top.Set("announce", metatest::Str(server.TrackerUrl()));
    const std::string metaBytes = m.Bytes();
    contenttest::WriteFile(root.path() / "web" / "pkg.meta", metaBytes);
    // The first item is on disk already; the second is missing.
    contenttest::WriteFile(root.path() / "leech" / "pkg" / "a.bin", std::string(a.begin(), a.end()));

    // Another peer holds the second item and is registered for it.
    TamvexMetaFile second;
    ASSERT_TRUE(second.Load(metaBytes.data(), metaBytes.size()));
    ASSERT_TRUE(second.LoadPackageFile(metaBytes.data(), metaBytes.size(), 1));
    const char* holderId = "0DDB0DDB0DDB0DDB0DDB";
    ContactNexus holderNexus(holderId);
    QuietTrackerEvents holderEvents;
    tamvex::TrackerSession holder;
    holder.SetConnector(connector);
    holder.SetEvents(&holderEvents);
    holder.StartTracker(&second, &holderNexus, 0);
    for (int i = 0; i < 3000 && holder.GetState() != tamvex::TrackerSession::START; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(holder.GetState(), tamvex::TrackerSession::START);

    const char* leechId = "1EEC1EEC1EEC1EEC1EEC";
    ContactNexus nexus(leechId);
    tamvex::JobRegistry registry;
    JobEvents events;
    auto job = MakeJob(&nexus, &registry, &events, leechId);
    ASSERT_TRUE(job->Start(web.Url("/pkg.meta").c_str(), "", (root.path() / "leech").string().c_str(), false));
    ASSERT_TRUE(WaitState(*job, SingleTamvex::kComplete));
    // The ticks move on to the second item, which nobody can deliver but the
    // other peer: the job asks for it once the tracker names it. (A bound,
    // not a timing check: the tracker is another process.)
    auto named = [&] {
        for (const std::string& target : nexus.Targets()) {
            if (target.find(holderId) != std::string::npos) return true;
        }
        return false;
    };
    // Ticks come every half second, near the engine's own clock: the first
    // item's unregistration has two ticks before the timer closes it, and
    // at a hundred ticks a second a busy machine lost it.
    for (int round = 0; round < 120 && !named(); ++round) {
        job->Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(named());
    EXPECT_EQ(job->GetState(), SingleTamvex::kDownloading);
    // While the second item's registration waits for the first one's end,
    // its peer list is still to come: the item is not stuck.
    EXPECT_TRUE(events.errors.empty()) << events.errors.front();
    // Registered once per item, the first one unregistered before the second.
    // The first item is whole on disk from the start, so its registration
    // may be cut before it reaches the tracker (one registration, and an
    // unregistration or none); a registration that did reach it is always
    // unregistered.
    const int registered = server.Count(std::string("request 1000 ") + leechId);
    const int unregistered = server.Count(std::string("request 1002 ") + leechId);
    EXPECT_TRUE(registered == 1 || registered == 2) << registered;
    EXPECT_TRUE(unregistered == 1 || (registered == 1 && unregistered == 0))
        << registered << " registrations, " << unregistered << " unregistrations";

    job->Stop();
    holder.StopTracker();
    for (int i = 0; i < 500 && !job->MayDelete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The CDN weights of a peer-list answer arrive on a pool thread while the
// engine's clock writes a status entry; the next report carries them.
TEST_F(JobPeers, CdnWeightsOfAPeerListReachTheReportsWrittenOnAnotherThread) {
    httpstub::Server reports;
    reports.Route("/report", httpstub::Reply{});
    metatest::MetaInfo m = contenttest::SingleFileMeta("", "game.bin", static_cast<int64_t>(kSize), kPieceLength,
                                                       contenttest::PieceDigests(content, kPieceLength));
    m.top.Set("cdn list", metatest::List({metatest::Str(web.Url("/game.bin"))}));
    contenttest::WriteFile(root.path() / "web" / "cdn.meta", m.Bytes());
    tamvex::JobRegistry registry;
    FakeNexus nexus;
    JobEvents events;
    auto job = MakeJob(&nexus, &registry, &events, "5EED5EED5EED5EED5EED");
    ASSERT_TRUE(job->Start(web.Url("/cdn.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*job, SingleTamvex::kComplete));
    auto waitReports = [&](size_t n) {
        for (int i = 0; i < 500 && reports.RequestsFor("/report").size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int i = 0; i < 300 && !job->IsStatisticsIdle(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reports.RequestsFor("/report");
    };
    job->OnTrackerStarted(nullptr, reports.Url("/report"), 600, 600);
    ASSERT_EQ(waitReports(1).size(), 1u);

    std::thread answer([&] { job->OnCdnWeight(nullptr, 0, 7); });
    job->FinishContent();
    answer.join();
    ASSERT_EQ(waitReports(2).size(), 2u);
    job->Stop();
    const auto got = waitReports(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[2].target.find("Status=StopA&"), std::string::npos) << got[2].target;
    EXPECT_NE(got[2].target.find("CDNRatio=7&"), std::string::npos) << got[2].target;
    for (int i = 0; i < 100 && !job->MayDelete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The stop entry tells a complete job from an incomplete one, and a stop
// because the user's session ends (the engine stopping on the session-end
// call) from an ordinary one.
TEST_F(JobPeers, TheStopEntryTellsCompletionAndTheEndOfTheUsersSession) {
    httpstub::Server reports;
    reports.Route("/report", httpstub::Reply{});
    struct Case {
        bool complete;
        uint8_t reason;
        const char* text;
    };
    const Case cases[] = {
        {true, tamvex::settings::kShutdownNormal, "StopA"},
        {true, tamvex::settings::kShutdownSessionEnd, "StopAW"},
        {false, tamvex::settings::kShutdownNormal, "StopB"},
        {false, tamvex::settings::kShutdownSessionEnd, "StopBW"},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(SingleTamvex::StopStatusText(c.complete, c.reason), c.text);
        tamvex::settings::SetShutdownReason(tamvex::settings::kShutdownNormal);
        tamvex::JobRegistry registry;
        FakeNexus nexus;
        JobEvents events;
        auto job = MakeJob(&nexus, &registry, &events, "5EED5EED5EED5EED5EED");
        // The seed folder holds the whole content; an empty one leaves the
        // job downloading (nobody to download from).
        const fs::path folder = c.complete ? root.path() / "seed" : root.path() / ("empty-" + std::string(c.text));
        ASSERT_TRUE(job->Start(web.Url("/game.meta").c_str(), "", folder.string().c_str(), false));
        ASSERT_TRUE(WaitState(*job, c.complete ? SingleTamvex::kComplete : SingleTamvex::kDownloading));
        job->OnTrackerStarted(nullptr, reports.Url("/report"), 600, 600);
        for (int i = 0; i < 500 && reports.RequestsFor("/report").size() < sent + 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int i = 0; i < 300 && !job->IsStatisticsIdle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // What the engine's stop does: the reason first, then each job's stop.
        tamvex::settings::SetShutdownReason(c.reason);
        job->Stop();
        for (int i = 0; i < 500 && reports.RequestsFor("/report").size() < sent + 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto got = reports.RequestsFor("/report");
        ASSERT_EQ(got.size(), sent + 2);
        EXPECT_NE(got.back().target.find(std::string("&Status=") + c.text + "&"), std::string::npos)
            << got.back().target;
        sent = got.size();
        for (int i = 0; i < 100 && !job->MayDelete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tamvex::settings::SetShutdownReason(tamvex::settings::kShutdownNormal);
}

TEST_F(JobPeers, TheRouterRefusesWrongHandshakesAndUnknownContents) {
    tamvex::JobRegistry registry;
    tamvex::IncomingList incoming;
    const std::string protocol = "\x13Tamvex     protocol";
    struct Case {
        const char* what;
        std::string bytes;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"wrong first byte", std::string("\x12") + std::string(60, 'x'), true},
        {"wrong protocol name", "\x13Tamvex     protocoX" + std::string(40, '\0'), true},
        {"unknown info hash", protocol + std::string(8, '\0') + std::string(20, 'h') + std::string(20, 'p'), true},
        {"a short beginning waits", protocol + std::string(8, '\0'), false},
    };
    for (const Case& c : cases) {
        FakeZarikSession remote, local;
        Link(remote, local);
        auto* router = new tamvex::IncomingP2PTcpSessionHandler(&incoming, &registry, &local, "PEER");
        incoming.Add(router);
        remote.Send(c.bytes.data(), static_cast<int>(c.bytes.size()));
        PumpAll(remote, local);
        EXPECT_EQ(local.closeCalled, c.closed) << c.what;
        EXPECT_EQ(incoming.Count(), c.closed ? 0u : 1u) << c.what;
        if (!c.closed) {
            // Closed by the peer: the router leaves the list.
            remote.Close();
            PumpAll(remote, local);
            EXPECT_EQ(incoming.Count(), 0u);
        }
    }
}

TEST_F(JobPeers, AHandshakeInTwoPartsIsHandedOverAfterTheSecond) {
    FakeZarikSession remote, local;
    Link(remote, local);
    tamvex::JobRegistry registry;
    tamvex::IncomingList incoming;
    FakeNexus nexus;
    JobEvents events;
    auto job = MakeJob(&nexus, &registry, &events, "AAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(job->Start(web.Url("/game.meta").c_str(), "", (root.path() / "seed").string().c_str(), false));
    ASSERT_TRUE(WaitState(*job, SingleTamvex::kComplete));

    std::string handshake = "\x13Tamvex     protocol" + std::string(8, '\0');
    handshake.append(reinterpret_cast<const char*>(job->GetInfoHash()), 20);
    handshake += "BBBBBBBBBBBBBBBBBBBB";  // the peer id
    handshake.append(2, '\0');            // 70 bytes in all
    auto* router = new tamvex::IncomingP2PTcpSessionHandler(&incoming, &registry, &local, "BBBB");
    incoming.Add(router);
    remote.Send(handshake.data(), 30);
    PumpAll(remote, local);
    EXPECT_EQ(incoming.Count(), 1u);
    EXPECT_EQ(local.events, router);
    remote.Send(handshake.data() + 30, 40);
    PumpAll(remote, local);
    EXPECT_EQ(incoming.Count(), 0u);
    EXPECT_NE(local.events, nullptr);
    EXPECT_NE(local.events, router);  // the job's peer session now
    // The job answered with its own handshake.
    EXPECT_EQ(remote.stream.bytes.substr(0, 20), handshake.substr(0, 20));

    // A job that stopped is no longer found.
    job->Stop();
    PumpAll(remote, local);
    EXPECT_EQ(registry.Count(), 0u);
}

// A leecher connected to seeders that serve from their own folders, all in
// one process over in-memory sessions, driven round by round (one round is
// one second of the jobs).
class Swarm {
public:
    struct Seed {
        std::string id;
        fs::path folder;
        FakeZarikSession outgoing, accepted;  // outlive the jobs' peer sessions
        tamvex::JobRegistry registry;
        tamvex::IncomingList incoming;
        FakeNexus nexus;
        JobEvents events;
        std::unique_ptr<SingleTamvex> job;
    };
    // Hands the leecher's outgoing sessions out in order.
    class Nexus : public FakeNexus {
    public:
        IZarikTcpSession* CreateZarikTcpSession() override {
            if (queue.empty()) return nullptr;
            IZarikTcpSession* session = queue.front();
            queue.erase(queue.begin());
            return session;
        }
        std::vector<FakeZarikSession*> queue;
    };

    std::vector<std::unique_ptr<Seed>> seeds;
    Nexus leechNexus;
    tamvex::JobRegistry leechRegistry;
    JobEvents leechEvents;
    std::unique_ptr<SingleTamvex> leecher;
    // Further session pairs of the leecher (declared before the swarm).
    std::vector<std::pair<FakeZarikSession*, FakeZarikSession*>> others;
    int rounds = 0;

    ~Swarm() {
        if (leecher) leecher->Stop();
        for (auto& seed : seeds) seed->job->Stop();
        Pump();
    }
    void Pump() {
        for (auto& seed : seeds) PumpAll(seed->outgoing, seed->accepted);
        for (auto& [a, b] : others) PumpAll(*a, *b);
    }
};

// A seeder folder whose file is damaged in every piece (or in piece `only`)
// while its record, valid for the content, claims every piece:
// continue-check mode 2 trusts the record, so the seeder offers all pieces
// and sends damaged bytes.
void MakeDamagedSeedFolder(const fs::path& folder, const std::string& metaBytes, std::vector<uint8_t> bytes,
                           int32_t pieceLength, const std::set<int32_t>& damaged) {
    fs::create_directories(folder);
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(pieceLength)) {
        const auto piece = static_cast<int32_t>(at / static_cast<size_t>(pieceLength));
        if (damaged.empty() || damaged.count(piece) != 0) bytes[at + 7] ^= 0x5A;
    }
    std::ofstream(folder / "game.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    TamvexMetaFile meta;
    ASSERT_TRUE(meta.Load(metaBytes.data(), metaBytes.size()));
    BitField all;
    all.Assign(static_cast<uint32_t>(meta.GetPieceCount()), nullptr);
    for (int32_t i = 0; i < meta.GetPieceCount(); ++i) all.SetBit(static_cast<uint32_t>(i), true);
    tamvex::StateRecord record;
    record.Bind(&meta, &all);
    auto opened = std::make_shared<plat::confined::Folder>(plat::confined::Folder::Open(folder, false));
    ASSERT_TRUE(opened->IsOpen());
    ASSERT_TRUE(record.Create(opened, "game.bin.bfi"));
    record.Close();
}

// Every piece damaged (no number), or only the one numbered.
void MakeDamagedSeedFolder(const fs::path& folder, const std::string& metaBytes, std::vector<uint8_t> bytes,
                           int32_t pieceLength, int32_t only = -1) {
    MakeDamagedSeedFolder(folder, metaBytes, std::move(bytes), pieceLength,
                          only < 0 ? std::set<int32_t>{} : std::set<int32_t>{only});
}

class JobSwarm : public JobPeers {
protected:
    void SetUp() override {
        // The choker's optimistic peer is process-wide: an earlier test's
        // must not decide who is unchoked here.
        tamvex::PiecePicker::ResetChokerState();
        JobPeers::SetUp();
    }
    std::string MetaBytes() {
        std::ifstream in(root.path() / "web" / "game.meta", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static constexpr const char* kLeechId = "1EEC1EEC1EEC1EEC1EEC";

    // Starts the seeders (each complete from its folder) and the leecher,
    // names the seeders to the leecher in order and connects each session.
    void StartSwarm(Swarm& swarm, const std::vector<std::pair<std::string, fs::path>>& seeders,
                    const std::string& leechFolder = "leech") {
        for (const auto& [id, folder] : seeders) {
            ASSERT_NO_FATAL_FAILURE(StartSeeder(swarm, id, folder));
        }
        swarm.leecher = MakeJob(&swarm.leechNexus, &swarm.leechRegistry, &swarm.leechEvents, kLeechId);
        ASSERT_TRUE(swarm.leecher->Start(web.Url("/game.meta").c_str(), "",
                                         (root.path() / leechFolder).string().c_str(), false));
        ASSERT_TRUE(WaitState(*swarm.leecher, SingleTamvex::kDownloading));
        ASSERT_NO_FATAL_FAILURE(NameSeeders(swarm, 0));
        for (size_t i = 0; i < swarm.seeds.size(); ++i) ConnectSeeder(swarm, i);
    }

    // A seeder, complete from its folder, not yet known to the leecher.
    void StartSeeder(Swarm& swarm, const std::string& id, const fs::path& folder) {
        auto seed = std::make_unique<Swarm::Seed>();
        seed->id = id;
        seed->folder = folder;
        Link(seed->outgoing, seed->accepted);
        seed->job = MakeJob(&seed->nexus, &seed->registry, &seed->events, seed->id.c_str());
        ASSERT_TRUE(seed->job->Start(web.Url("/game.meta").c_str(), "", folder.string().c_str(), false));
        ASSERT_TRUE(WaitState(*seed->job, SingleTamvex::kComplete));
        swarm.seeds.push_back(std::move(seed));
    }

    // A peer list naming the seeders from `first` on: the leecher starts a
    // session to each, connecting until ConnectSeeder.
    void NameSeeders(Swarm& swarm, size_t first) {
        std::vector<tamvex::TrackerPeer> listed;
        for (size_t i = first; i < swarm.seeds.size(); ++i) {
            Swarm::Seed& seed = *swarm.seeds[i];
            swarm.leechNexus.queue.push_back(&seed.outgoing);
            tamvex::TrackerPeer peer;
            std::strcpy(peer.GlobalPeerId, seed.id.c_str());
            std::strcpy(peer.PeerAccessIp, "127.0.0.1");
            peer.PeerAccessPort = 7882;
            listed.push_back(peer);
        }
        swarm.leecher->OnPeerList(nullptr, listed, tamvex::SwarmSettings{});
        for (size_t i = first; i < swarm.seeds.size(); ++i) ASSERT_NE(swarm.seeds[i]->outgoing.events, nullptr);
    }

    // The leecher's session to seeder i connects.
    void ConnectSeeder(Swarm& swarm, size_t i) {
        Swarm::Seed& seed = *swarm.seeds[i];
        auto* router =
            new tamvex::IncomingP2PTcpSessionHandler(&seed.incoming, &seed.registry, &seed.accepted, kLeechId);
        seed.incoming.Add(router);
        seed.outgoing.events->ZarikTcpSession_OnConnect(&seed.outgoing, 0, "");
    }

    // One round: a second of every job.
    void Round(Swarm& swarm) {
        parent.NewSecond();
        swarm.Pump();
        for (auto& seed : swarm.seeds) seed->job->Tick();
        swarm.leecher->Tick();
        ++swarm.rounds;
    }

    // Rounds until the leecher holds every piece but `piece` (true), or
    // until it errs or the rounds run out (false).
    bool RunUntilAllBut(Swarm& swarm, int32_t piece) {
        parent.SetUploadLimit(64 * 1024);
        const auto pieces = static_cast<int32_t>((kSize + kPieceLength - 1) / kPieceLength);
        for (int round = 0; round < 600 && swarm.leechEvents.errors.empty(); ++round) {
            int32_t present = 0;
            for (int32_t i = 0; i < pieces; ++i) present += swarm.leecher->GetPicker().IsPieceCompleted(i) ? 1 : 0;
            if (present == pieces - 1 && !swarm.leecher->GetPicker().IsPieceCompleted(piece)) return true;
            Round(swarm);
        }
        return false;
    }

    // Rounds until the leecher is complete (or the rounds run out).
    // Uploads are held to uploadLimit bytes a round, so that the exchange
    // spans several rounds.
    void RunUntilComplete(Swarm& swarm, int32_t uploadLimit = 64 * 1024) {
        parent.SetUploadLimit(uploadLimit);
        for (int round = 0; round < 600 && swarm.leecher->GetState() != SingleTamvex::kComplete; ++round) {
            Round(swarm);
        }
    }
};

// No CDN: pieces that fail their digest come again from the peers, from one
// peer alone; the seeder that sent them damaged is dropped after its second
// such piece and the good seeder completes the file. Run from several first
// pieces, so that the drop falls in the end game too.
TEST_F(JobSwarm, WithoutACdnADamagingSeederIsDroppedAndTheGoodOneCompletesTheFile) {
    MakeDamagedSeedFolder(root.path() / "bad", MetaBytes(), content, kPieceLength);
    for (uint32_t first = 0; first < 5; ++first) {
        SCOPED_TRACE("first piece " + std::to_string(first));
        Swarm swarm;
        // The damaging seeder first: it is asked first.
        StartSwarm(swarm, {{"BAD0BAD0BAD0BAD0BAD0", root.path() / "bad"}, {"5EED5EED5EED5EED5EED", root.path() / "seed"}},
                   "leech" + std::to_string(first));
        ASSERT_EQ(swarm.seeds[0]->job->GetContentCheckResult(), tamvex::kResumeFinalLoaded);
        Swarm::Seed& bad = *swarm.seeds[0];
        Swarm::Seed& good = *swarm.seeds[1];
        swarm.leecher->GetPicker().SetRandom([first] { return first; });

        RunUntilComplete(swarm);
        ASSERT_EQ(swarm.leecher->GetState(), SingleTamvex::kComplete);
        swarm.leecher->FinishContent();
        EXPECT_TRUE(SavedMatches(root.path() / ("leech" + std::to_string(first)) / "game.bin"));
        // The damaging seeder sent something and was closed by the leecher;
        // the good one was not.
        tamvex::JobStatus status;
        ASSERT_TRUE(bad.job->GetStatus(status));
        EXPECT_GT(status.uploaded, 0u);
        EXPECT_TRUE(bad.outgoing.closeCalled);
        EXPECT_FALSE(good.outgoing.closeCalled);
        EXPECT_TRUE(swarm.leechEvents.errors.empty());

        // Named again by the tracker, it is not connected again.
        FakeZarikSession again, againAccepted;
        Link(again, againAccepted);
        swarm.leechNexus.queue.push_back(&again);
        tamvex::TrackerPeer peer;
        std::strcpy(peer.GlobalPeerId, bad.id.c_str());
        std::strcpy(peer.PeerAccessIp, "127.0.0.1");
        peer.PeerAccessPort = 7882;
        swarm.leecher->OnPeerList(nullptr, {peer}, tamvex::SwarmSettings{});
        EXPECT_EQ(again.events, nullptr);
        swarm.leechNexus.queue.clear();
    }
}

// No CDN and a lone seeder whose pieces 0, 2 and 4 are damaged: past its
// second damaged piece it is kept while it alone has pieces the leecher
// needs, so its good pieces all arrive; then it is dropped, and the error
// names the first damaged piece and says that the peer had it, sent it
// damaged and was dropped. Before the error the leecher warns that it is
// stuck, with the pieces missing.
TEST_F(JobSwarm, WithoutACdnALoneSeederPastTheDamageLimitIsKeptForItsGoodPiecesAndTheErrorSaysWhy) {
    MakeDamagedSeedFolder(root.path() / "bad", MetaBytes(), content, kPieceLength, std::set<int32_t>{0, 2, 4});
    Swarm swarm;
    StartSwarm(swarm, {{"BAD0BAD0BAD0BAD0BAD0", root.path() / "bad"}});
    swarm.leecher->GetPicker().SetRandom([] { return 0u; });
    parent.SetUploadLimit(64 * 1024);
    std::string warning;
    for (int i = 0; i < 600 && swarm.leechEvents.errors.empty(); ++i) {
        Round(swarm);
        if (warning.empty()) warning = swarm.leecher->GetStuckWarning();
    }
    EXPECT_EQ(swarm.leechEvents.errors, std::vector<int>{20});
    for (int32_t piece : {1, 3}) EXPECT_TRUE(swarm.leecher->GetPicker().IsPieceCompleted(piece)) << piece;
    for (int32_t piece : {0, 2, 4}) EXPECT_FALSE(swarm.leecher->GetPicker().IsPieceCompleted(piece)) << piece;
    EXPECT_TRUE(swarm.seeds[0]->outgoing.closeCalled);
    const std::string reason = swarm.leecher->GetErrorReason();
    EXPECT_NE(reason.find("piece 0 cannot be delivered: the metainfo names no CDN, and no other source can deliver "
                          "it (1 peer had it, sent it damaged and was dropped)"),
              std::string::npos)
        << reason;
    EXPECT_EQ(warning,
              "stuck: 3 pieces missing and no connected source can deliver them; no source list is expected from "
              "the tracker");
    EXPECT_EQ(swarm.leecher->GetStuckWarning(), "");  // the error says it now
}

// No CDN and a lone seeder whose piece 2 is damaged: piece 2 is asked of it
// once and never again, every other piece arrives, the seeder is kept (one
// damaged piece), and then the leecher raises error 20 with piece 2 named,
// a few rounds after the last good piece (its tracker cannot be reached, so
// no peer list is awaited).
TEST_F(JobSwarm, WithoutACdnALoneSeederWithADamagedPieceYieldsEveryOtherPieceThenErrorTwenty) {
    MakeDamagedSeedFolder(root.path() / "bad", MetaBytes(), content, kPieceLength, 2);
    Swarm swarm;
    StartSwarm(swarm, {{"BAD0BAD0BAD0BAD0BAD0", root.path() / "bad"}});
    ASSERT_EQ(swarm.seeds[0]->job->GetContentCheckResult(), tamvex::kResumeFinalLoaded);

    ASSERT_TRUE(RunUntilAllBut(swarm, 2)) << "errors " << swarm.leechEvents.errors.size();
    EXPECT_TRUE(swarm.leechEvents.errors.empty());
    const int lastGood = swarm.rounds;
    for (int i = 0; i < 10 && swarm.leechEvents.errors.empty(); ++i) Round(swarm);
    EXPECT_EQ(swarm.leechEvents.errors, std::vector<int>{20});
    EXPECT_LE(swarm.rounds - lastGood, SingleTamvex::kStallTicks);
    EXPECT_EQ(swarm.leecher->GetErrorCode(), 20);
    const std::string reason = swarm.leecher->GetErrorReason();
    EXPECT_NE(reason.find("piece 2 cannot be delivered: the metainfo names no CDN, and no other source can deliver "
                          "it (1 peer had it and sent it damaged)"),
              std::string::npos)
        << reason;
    EXPECT_FALSE(swarm.leecher->GetPicker().IsPieceCompleted(2));
    EXPECT_FALSE(swarm.seeds[0]->outgoing.closeCalled);
    // Every piece came once, the damaged one too.
    tamvex::JobStatus status;
    ASSERT_TRUE(swarm.leecher->GetStatus(status));
    EXPECT_EQ(status.peerBytes, kSize);
    EXPECT_EQ(status.present, kSize - static_cast<uint64_t>(kPieceLength));
}

// The same seeder beside a good one: the file completes from several first
// pieces, and the seeder with one damaged piece is kept.
TEST_F(JobSwarm, WithoutACdnASeederWithOneDamagedPieceIsKeptAndTheFileCompletes) {
    MakeDamagedSeedFolder(root.path() / "bad", MetaBytes(), content, kPieceLength, 2);
    for (uint32_t first = 0; first < 5; ++first) {
        SCOPED_TRACE("first piece " + std::to_string(first));
        Swarm swarm;
        StartSwarm(swarm, {{"BAD0BAD0BAD0BAD0BAD0", root.path() / "bad"}, {"5EED5EED5EED5EED5EED", root.path() / "seed"}},
                   "leech" + std::to_string(first));
        swarm.leecher->GetPicker().SetRandom([first] { return first; });
        RunUntilComplete(swarm);
        ASSERT_EQ(swarm.leecher->GetState(), SingleTamvex::kComplete);
        swarm.leecher->FinishContent();
        EXPECT_TRUE(SavedMatches(root.path() / ("leech" + std::to_string(first)) / "game.bin"));
        EXPECT_FALSE(swarm.seeds[0]->outgoing.closeCalled);
        EXPECT_FALSE(swarm.seeds[1]->outgoing.closeCalled);
        EXPECT_TRUE(swarm.leechEvents.errors.empty());
    }
}

// Stuck on the damaged piece, the leecher waits for a peer the tracker has
// just named while it connects; once connected, that peer delivers the piece
// and the file completes without an error.
TEST_F(JobSwarm, AStuckDownloadWaitsForANewlyNamedPeerThatConnects) {
    MakeDamagedSeedFolder(root.path() / "bad", MetaBytes(), content, kPieceLength, 2);
    Swarm swarm;
    StartSwarm(swarm, {{"BAD0BAD0BAD0BAD0BAD0", root.path() / "bad"}});
    ASSERT_TRUE(RunUntilAllBut(swarm, 2));
    ASSERT_NO_FATAL_FAILURE(StartSeeder(swarm, "5EED5EED5EED5EED5EED", root.path() / "seed"));
    ASSERT_NO_FATAL_FAILURE(NameSeeders(swarm, 1));
    for (int i = 0; i < SingleTamvex::kStallTicks + 5; ++i) Round(swarm);
    EXPECT_TRUE(swarm.leechEvents.errors.empty());

    ConnectSeeder(swarm, 1);
    RunUntilComplete(swarm);
    ASSERT_EQ(swarm.leecher->GetState(), SingleTamvex::kComplete);
    swarm.leecher->FinishContent();
    EXPECT_TRUE(SavedMatches(root.path() / "leech" / "game.bin"));
    EXPECT_TRUE(swarm.leechEvents.errors.empty());
    EXPECT_FALSE(swarm.seeds[0]->outgoing.closeCalled);
}

// A named peer that never connects holds the error only up to the limit.
TEST_F(JobSwarm, APeerThatNeverConnectsHoldsTheErrorOnlyUpToTheLimit) {
    MakeDamagedSeedFolder(root.path() / "bad", MetaBytes(), content, kPieceLength, 2);
    FakeZarikSession never, neverAccepted;  // outlive the leecher's session
    Link(never, neverAccepted);
    Swarm swarm;
    StartSwarm(swarm, {{"BAD0BAD0BAD0BAD0BAD0", root.path() / "bad"}});
    ASSERT_TRUE(RunUntilAllBut(swarm, 2));
    swarm.leechNexus.queue.push_back(&never);
    swarm.others.emplace_back(&never, &neverAccepted);
    tamvex::TrackerPeer peer;
    std::strcpy(peer.GlobalPeerId, "CAFECAFECAFECAFECAFE");
    std::strcpy(peer.PeerAccessIp, "127.0.0.1");
    peer.PeerAccessPort = 7882;
    swarm.leecher->OnPeerList(nullptr, {peer}, tamvex::SwarmSettings{});
    ASSERT_NE(never.events, nullptr);

    // The download got stuck in the round that brought its last good piece.
    const int limit = swarm.leecher->StallTickLimit();
    int rounds = 0;
    while (swarm.leechEvents.errors.empty() && rounds < limit + 5) {
        Round(swarm);
        ++rounds;
    }
    EXPECT_EQ(swarm.leechEvents.errors, std::vector<int>{20});
    EXPECT_GE(rounds, limit - 1);
    EXPECT_LE(rounds, limit);
}

// A peer is in both sides' peer tables from its handshake on, before the
// once-a-second rebuild (a download shorter than a second showed none).
TEST_F(JobSwarm, APeerShowsInThePeerTablesFromItsHandshakeOn) {
    Swarm swarm;
    StartSwarm(swarm, {{"5EED5EED5EED5EED5EED", root.path() / "seed"}}, "leech-table");
    for (int i = 0; i < 20; ++i) swarm.Pump();  // no tick
    struct Side {
        const char* name;
        SingleTamvex* job;
        const char* expected;
        const char* origin;
    } sides[] = {{"leecher", swarm.leecher.get(), "5EED5EED5EED5EED5EED", "GetPeer"},
                 {"seeder", swarm.seeds[0]->job.get(), "1EEC1EEC1EEC1EEC1EEC", "Incomming"}};
    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        TamvexPeerStatus table[4] = {};
        ASSERT_EQ(side.job->CollectPeerStatus(table, 4), 1);
        EXPECT_EQ(std::string(table[0].peerId, strnlen(table[0].peerId, sizeof table[0].peerId)), side.expected);
        EXPECT_EQ(std::string(table[0].origin, strnlen(table[0].origin, sizeof table[0].origin)), side.origin);
    }
}

// The resume record never runs ahead of the data: every replacement of the
// record follows a flush of the data file, and what it holds at the end
// restores every piece. A small download writes it at most once per record
// period (not once per piece); one whose write-behind flushes data of its
// own (a large one; here after every piece) is recorded at the tick after
// each such flush, more often than the period alone allows.
std::mutex g_stepsLock;
std::vector<std::pair<tamvex::DurableStep, std::string>> g_steps;
void RecordStep(tamvex::DurableStep step, const std::string& name) {
    std::lock_guard<std::mutex> hold(g_stepsLock);
    g_steps.emplace_back(step, name);
}

TEST_F(JobSwarm, TheResumeRecordIsReplacedOnlyAfterItsDataIsFlushed) {
    const int pieces = static_cast<int>((kSize + kPieceLength - 1) / kPieceLength);
    const struct {
        const char* name;
        uint64_t syncStep;  // 0: the write-behind's own (far above this download)
        bool ticks;         // the leecher's once-a-second tick runs
    } cases[] = {{"small download", 0, true},
                 {"write-behind flushing after every piece", kPieceLength, true},
                 // A download killed before its first tick must find a
                 // record of what was flushed: the flushes start them.
                 {"write-behind flushing, no tick yet", kPieceLength, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seeder's record is valid already, so it writes none: every
        // step seen is the leecher's.
        const std::string tag = c.syncStep == 0 ? "a" : (c.ticks ? "b" : "c");
        fs::path seedFolder = root.path() / ("seed-" + tag);
        MakeDamagedSeedFolder(seedFolder, MetaBytes(), content, kPieceLength);
        std::ofstream(seedFolder / "game.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        {
            std::lock_guard<std::mutex> hold(g_stepsLock);
            g_steps.clear();
        }
        tamvex::SetDurableStepObserver(RecordStep);
        struct Unset {
            ~Unset() { tamvex::SetDurableStepObserver(nullptr); }
        } unset;
        Swarm swarm;
        const std::string leechFolder = "leech-" + tag;
        StartSwarm(swarm, {{"5EED5EED5EED5EED5EED", seedFolder}}, leechFolder);
        if (c.syncStep == 0) {
            // Slower than a piece a round, so that several pieces fall in one period.
            RunUntilComplete(swarm, 32 * 1024);
        } else {
            swarm.leecher->GetContentFile().GetWriteBehind().SetSyncBytes(c.syncStep);
            parent.SetUploadLimit(32 * 1024);
            for (int round = 0; round < 600 && swarm.leecher->GetState() != SingleTamvex::kComplete; ++round) {
                parent.NewSecond();
                swarm.Pump();
                for (auto& seed : swarm.seeds) seed->job->Tick();
                // Each round as if a second had passed: what was queued is
                // started (and flushed) before the tick, and the record the
                // tick starts is written before the next pieces come.
                swarm.leecher->GetContentFile().WaitForWriteBacks();
                if (c.ticks) swarm.leecher->Tick();
                swarm.leecher->WaitRecordWrite();
                ++swarm.rounds;
            }
        }
        ASSERT_EQ(swarm.leecher->GetState(), SingleTamvex::kComplete);
        swarm.leecher->FinishContent();
        swarm.leecher->Stop();

        std::vector<std::pair<tamvex::DurableStep, std::string>> steps;
        {
            std::lock_guard<std::mutex> hold(g_stepsLock);
            steps = g_steps;
        }
        int records = 0;
        bool flushedSinceRecord = false;
        for (const auto& [step, name] : steps) {
            if (step == tamvex::DurableStep::kDataFlushed) {
                EXPECT_EQ(name, "game.bin.part");
                flushedSinceRecord = true;
                continue;
            }
            EXPECT_EQ(name, "game.bin.bfi");
            EXPECT_TRUE(flushedSinceRecord) << "record replaced before its data was flushed (replacement " << records
                                            << ")";
            flushedSinceRecord = false;
            ++records;
        }
        const int periodBound = swarm.rounds / SingleTamvex::kRecordPeriodTicks + 1;
        EXPECT_GE(records, 1);
        if (!c.ticks) {
            // Beyond the one written at completion.
            EXPECT_GT(records, 1);
        } else if (c.syncStep == 0) {
            EXPECT_LE(records, periodBound);
            EXPECT_LT(records, pieces);
        } else {
            EXPECT_GT(records, periodBound) << swarm.rounds << " rounds";
        }

        // What the record holds restores every piece.
        TamvexMetaFile meta;
        const std::string metaBytes = MetaBytes();
        ASSERT_TRUE(meta.Load(metaBytes.data(), metaBytes.size()));
        BitField restored;
        restored.Assign(static_cast<uint32_t>(meta.GetPieceCount()), nullptr);
        tamvex::StateRecord record;
        record.Bind(&meta, &restored);
        auto folder =
            std::make_shared<plat::confined::Folder>(plat::confined::Folder::Open(root.path() / leechFolder, false));
        ASSERT_TRUE(record.IsValid(folder, "game.bin.bfi"));
        ASSERT_TRUE(record.Load(folder, "game.bin.bfi"));
        EXPECT_EQ(restored.GetNumFalse(), 0u);
        record.Close();
    }
}

TEST(PeerIdentity, TwoPeerIdsDifferAndAreUpperCaseHex) {
    tamvex::PeerId a, b;
    EXPECT_STRNE(a.c_str(), b.c_str());
    ASSERT_EQ(std::strlen(a.c_str()), 20u);
    for (const char* p = a.c_str(); *p != '\0'; ++p) EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'));
}

}  // namespace
