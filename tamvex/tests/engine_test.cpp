// The engine behind the C interface, on a stand-in endpoint: start-up and its
// failures, job handles, callbacks, rate limits and peer tables.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "FakeNexus.h"
#include "FakeZarikSession.h"
#include "OrbalCore/ThreadPool.h"
#include "OrbalHost.h"
#include "Tamvex.h"
#include "plat/socket.h"
#include "tamvexcore/IncomingP2PTcpSessionHandler.h"
#include "tamvexcore/TamvexMain.h"
#include "tamvexcore/TamvexSettings.h"
#include "tamvexcore/ZarikBinding.h"
#include "plat/module.h"
#include "testsupport.h"

using tamvex::SingleTamvex;
using tamvex::TamvexMain;
namespace settings = tamvex::settings;

namespace {

// The library's exports, answered by one FakeNexus.
struct FakeZarik {
    static inline FakeNexus* nexus = nullptr;
    static inline std::atomic<int> moduleUninits{0};

    static IZarikNexus* Create() { return nexus; }
    static bool Uninit() {
        ++moduleUninits;
        return true;
    }
    static const char* Gateway(IZarikNexus*) { return "192.168.0.1"; }

    static void Install(FakeNexus* fake) {
        static tamvex::ZarikApi api{&Create, &Uninit, &Gateway};
        nexus = fake;
        moduleUninits = 0;
        tamvex::SetZarikApiForTesting(&api);
    }
    static void Remove() {
        tamvex::SetZarikApiForTesting(nullptr);
        nexus = nullptr;
    }
};

// Collects callbacks that arrive on the engine's threads.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<int, std::string>> module;
    std::vector<std::pair<void*, int>> jobEvents;
    std::vector<std::vector<TamvexJobCode>> multi;

    // Waits (bounded, so a missing callback fails instead of hanging).
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(20), pred);
    }
};
Inbox* g_inbox = nullptr;

void OnModule(int code, const char* text) {
    std::lock_guard<std::mutex> hold(g_inbox->lock);
    g_inbox->module.emplace_back(code, text != nullptr ? text : "(null)");
    g_inbox->arrived.notify_all();
}

void OnJob(TamvexJob job, int code) {
    std::lock_guard<std::mutex> hold(g_inbox->lock);
    g_inbox->jobEvents.emplace_back(job, code);
    g_inbox->arrived.notify_all();
}

void OnMulti(int count, const TamvexJobCode* entries) {
    std::lock_guard<std::mutex> hold(g_inbox->lock);
    g_inbox->multi.emplace_back(entries, entries + count);
    g_inbox->arrived.notify_all();
}

const char* const kServers[] = {"127.0.0.1:7000"};

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        settings::ResetForTesting();
        g_inbox = &inbox;
        FakeZarik::Install(&nexus);
    }
    void TearDown() override {
        ModuleUninit();
        FakeZarik::Remove();
        settings::ResetForTesting();
        g_inbox = nullptr;
    }
    // Starts the engine and lets the endpoint report its start-up.
    void StartReady() {
        ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 2), 1);
        ASSERT_NE(nexus.events, nullptr);
        nexus.events->ZarikNexus_OnInitComplete(&nexus);
    }
    SingleTamvex* Job(TamvexJob handle) { return static_cast<SingleTamvex*>(handle); }

    pelmora::test::ScopedStateRoot root;
    Inbox inbox;
    FakeNexus nexus;
};

}  // namespace

TEST_F(Engine, StartsTheEndpointAndBecomesReadyOnItsReport) {
    SetMode(0x08);  // replaced when the engine is made
    ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 2), 1);
    EXPECT_EQ(GetMode(), 59);
    EXPECT_EQ(nexus.initCalls, 1);
    EXPECT_EQ(nexus.listenPort, 7882);
    EXPECT_EQ(nexus.netChecker, "127.0.0.1:7000");
    EXPECT_EQ(nexus.serviceCode, "TAMVEX");
    EXPECT_EQ(nexus.listenType, 3);
    EXPECT_EQ(nexus.maxRetry, 2u);
    ASSERT_EQ(nexus.serviceId.size(), 20u);
    EXPECT_EQ(nexus.serviceId.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // Not ready yet: no jobs.
    EXPECT_EQ(CreateSingleTamvex(), nullptr);
    EXPECT_TRUE(inbox.module.empty());

    nexus.events->ZarikNexus_OnInitComplete(&nexus);
    ASSERT_EQ(inbox.module.size(), 1u);
    EXPECT_EQ(inbox.module[0], std::make_pair(0, std::string("Retry:1")));
    EXPECT_STREQ(settings::GetPublicAddress(), "203.0.113.7");
    EXPECT_STREQ(settings::GetPrivateAddress(), "10.1.2.3");
    EXPECT_STREQ(settings::GetDefaultGateway(), "192.168.0.1");

    const char* user = nullptr;
    const char* peerId = nullptr;
    SetUserName("player");
    GetUserInfo(&user, &peerId);
    EXPECT_STREQ(user, "player");
    EXPECT_EQ(std::string(peerId), nexus.serviceId);

    TamvexJob job = CreateSingleTamvex();
    EXPECT_NE(job, nullptr);

    // A second start changes nothing.
    const char* other[] = {"10.0.0.1:1"};
    EXPECT_EQ(ModuleInit(1, other, nullptr, 1), 1);
    EXPECT_EQ(nexus.initCalls, 1);

    EXPECT_EQ(ModuleUninit(), 1);
    EXPECT_EQ(nexus.selfDeletes, 1);
    EXPECT_EQ(FakeZarik::moduleUninits, 1);
    EXPECT_EQ(CreateSingleTamvex(), nullptr);
    EXPECT_EQ(GetDownloadRateLimit(), -1);
}

TEST_F(Engine, CdnOnlyStartLeavesTheEndpointAloneAndIsReadyAtOnce) {
    ASSERT_EQ(TamvexModuleInitCdnOnly(&OnModule, 2), 1);
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.module.empty(); }));
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        EXPECT_EQ(inbox.module[0], std::make_pair(0, std::string("CDN only")));
    }
    EXPECT_EQ(nexus.initCalls, 0);
    TamvexJob job = CreateSingleTamvex();
    EXPECT_NE(job, nullptr);
    DestroySingleTamvex(job);
    EXPECT_EQ(ModuleUninit(), 1);
    EXPECT_EQ(nexus.selfDeletes, 1);
}

TEST_F(Engine, AnOlderEndpointReportsNoRetryCount) {
    nexus.version = 4;
    StartReady();
    ASSERT_EQ(inbox.module.size(), 1u);
    EXPECT_EQ(inbox.module[0], std::make_pair(0, std::string()));
    EXPECT_EQ(nexus.maxRetry, 0u);
    EXPECT_STREQ(settings::GetPublicAddress(), "");
}

TEST_F(Engine, TooOldAnEndpointIsRefused) {
    nexus.version = 1;
    EXPECT_EQ(ModuleInit(1, kServers, &OnModule, 2), 0);
    EXPECT_EQ(nexus.selfDeletes, 1);
    EXPECT_EQ(nexus.initCalls, 0);
    EXPECT_EQ(FakeZarik::moduleUninits, 1);
    ASSERT_EQ(inbox.module.size(), 1u);
    EXPECT_EQ(inbox.module[0].first, TAMVEX_INIT_P2P_TOO_OLD);
    EXPECT_EQ(inbox.module[0].second, TamvexMain::kTooOldText);
    EXPECT_EQ(TamvexMain::Get(), nullptr);
}

TEST_F(Engine, AnEndpointThatCannotBeMadeFailsTheStart) {
    FakeZarik::nexus = nullptr;
    EXPECT_EQ(ModuleInit(1, kServers, &OnModule, 2), 0);
    ASSERT_EQ(inbox.module.size(), 1u);
    EXPECT_EQ(inbox.module[0].first, TAMVEX_INIT_NO_ENDPOINT);
    EXPECT_EQ(TamvexMain::Get(), nullptr);
}

TEST_F(Engine, InitRefusedAtOnceStillReachesTheModuleCallback) {
    struct Case {
        int code;
        const char* message;
        int expectedCode;
        std::string expectedText;
    } cases[] = {
        {9, "NetChecker Address is not assigned", 9, "NetChecker Address is not assigned"},
        {0, "", TAMVEX_INIT_REFUSED, "the P2P endpoint refused to start"},
    };
    for (const Case& c : cases) {
        nexus.initResult = false;
        nexus.errorCode = c.code;
        nexus.errorMessage = c.message;
        EXPECT_EQ(ModuleInit(1, kServers, &OnModule, 2), 1);  // the engine exists; the host ends it
        ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.module.empty(); }));
        {
            std::lock_guard<std::mutex> hold(inbox.lock);
            EXPECT_EQ(inbox.module[0], std::make_pair(c.expectedCode, c.expectedText));
            inbox.module.clear();
        }
        EXPECT_EQ(CreateSingleTamvex(), nullptr);
        ModuleUninit();
    }
}

TEST_F(Engine, NoNetCheckerListReachesTheEndpointAsNoAddress) {
    nexus.initResult = false;
    nexus.errorCode = 9;
    nexus.errorMessage = "NetChecker Address is not assigned";
    EXPECT_EQ(ModuleInit(0, nullptr, &OnModule, 2), 1);
    EXPECT_EQ(nexus.netChecker, "(null)");
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.module.empty(); }));
}

TEST_F(Engine, LaterStartFailureSendsOneReportAndCallsBack) {
    int receiver = plat::SocketOpen(plat::SockType::kDatagram);
    ASSERT_NE(receiver, plat::kInvalidSocket);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::ParseIPv4("127.0.0.1");
    ASSERT_EQ(plat::SocketBind(receiver, address), 0);
    ASSERT_EQ(plat::SocketLocalName(receiver, &address), 0);
    SetLogServer("127.0.0.1", plat::NetToHost16(address.port));
    SetUserName("player&Code=0");

    ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 2), 1);
    nexus.events->ZarikNexus_OnInitFail(&nexus, 64, "no Crestpeer address");
    ASSERT_EQ(inbox.module.size(), 1u);
    EXPECT_EQ(inbox.module[0], std::make_pair(64, std::string("no Crestpeer address")));
    EXPECT_EQ(CreateSingleTamvex(), nullptr);

    char buffer[1024] = {};
    int got = plat::SocketRecv(receiver, buffer, sizeof buffer - 1);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, got),
              "Version=1.5.7.0&Sequence=0&Status=Error&Code=1&PeerId=" + nexus.serviceId +
                  "&PublicIP=&LocalIP=&ServiceName=&UserName=player%26Code%3D0&FileName=&MetaFileHash=&MetaFileUrl=&CDN=&LB="
                  "&Tracker=&");
    plat::SocketClose(receiver);
}

TEST_F(Engine, RateLimitsSaturateAndReadBackInKilobytes) {
    StartReady();
    struct Case {
        void (*set)(int);
        int value;
        int bytes;
        int kilobytes;
    } cases[] = {
        {&SetDownloadRateLimit, -5, -1, 0},
        {&SetDownloadRateLimit_KB, 3, 3072, 3},
        {&SetDownloadRateLimit_KB, INT_MAX / 512, INT_MAX, INT_MAX / 1024},
        {&SetDownloadRateLimit_KB, INT_MIN / 2, -1, 0},
        {&SetDownloadRateLimit, 1500, 1500, 1},
    };
    for (const Case& c : cases) {
        c.set(c.value);
        EXPECT_EQ(GetDownloadRateLimit(), c.bytes) << c.value;
        EXPECT_EQ(GetDownloadRateLimit_KB(), c.kilobytes) << c.value;
    }
    SetUploadRateLimit_KB(4 * 1024 * 1024);  // 4 GB/s does not fit: the most there is
    EXPECT_EQ(GetUploadRateLimit(), INT_MAX);
    SetUploadRateLimit(-1);
    EXPECT_EQ(GetUploadRateLimit_KB(), 0);
}

TEST_F(Engine, CdnRateLimitsGoOnlyToJobsTheEngineKnows) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    SetCDNRateLimit(job, 50000, -7);
    EXPECT_EQ(Job(job)->GetRateLimiter().GetCdnLimit(), 50000);
    EXPECT_EQ(Job(job)->GetRateLimiter().GetJobLimit(), -1);
    SetCDNRateLimit_KB(job, 3000000, 2);
    EXPECT_EQ(Job(job)->GetRateLimiter().GetCdnLimit(), INT_MAX);
    EXPECT_EQ(Job(job)->GetRateLimiter().GetJobLimit(), 2048);

    // A handle that is no job (here: a plain int) is never written through.
    int notAJob = 0x5A5A5A5A;
    SetCDNRateLimit(&notAJob, 1, 1);
    SetCDNRateLimit_KB(&notAJob, 1, 1);
    EXPECT_EQ(notAJob, 0x5A5A5A5A);

    DestroySingleTamvex(job);
    SetCDNRateLimit(job, 1, 1);  // destroyed: ignored
}

// A job without an error has no reason to give; a handle that is no job is
// refused and its text left alone.
TEST_F(Engine, AnErrorReasonIsEmptyWithoutAnErrorAndRefusedForAnUnknownJob) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    char reason[16] = "keep";
    EXPECT_EQ(TamvexGetErrorReason(job, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(TamvexGetErrorReason(job, nullptr, 0), 0);
    int notAJob = 0x5A5A5A5A;
    std::strcpy(reason, "keep");
    EXPECT_EQ(TamvexGetErrorReason(&notAJob, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "keep");
    // Not stuck: no warning.
    EXPECT_EQ(TamvexGetStuckWarning(job, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
    std::strcpy(reason, "keep");
    EXPECT_EQ(TamvexGetStuckWarning(&notAJob, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "keep");
    DestroySingleTamvex(job);
}

TEST_F(Engine, PeerStatusNeverWritesPastTheBuffer) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);

    char buffer[4 * TAMVEX_PEER_STATUS_SIZE];
    std::memset(buffer, 'g', sizeof buffer);
    char* table = buffer;
    int count = -1;
    GetPeerStatus(job, &count, &table);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], 'g');

    for (int i = 0; i < 3; ++i) {
        tamvex::PeerInfo peer;
        peer.peerId = std::string(19, 'A') + char('0' + i);
        peer.address1 = "10.0.0." + std::to_string(i);
        peer.address2 = "203.0.113." + std::to_string(i);
        peer.accepted = i == 1;
        peer.downloadSpeed = 2048 * (i + 1) + 1000;
        peer.uploadSpeed = 1023;
        ASSERT_TRUE(Job(job)->UpdatePeer(peer));
    }
    // Room for two records: two are written, the rest of the buffer stays.
    EXPECT_EQ(GetPeerStatusEx(job, &count, &table, 2 * TAMVEX_PEER_STATUS_SIZE + 50), 3);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(buffer[2 * TAMVEX_PEER_STATUS_SIZE], 'g');
    auto* records = reinterpret_cast<TamvexPeerStatus*>(buffer);
    EXPECT_STREQ(records[0].peerId, "AAAAAAAAAAAAAAAAAAA0");
    EXPECT_STREQ(records[0].address1, "10.0.0.0");
    EXPECT_STREQ(records[0].address2, "203.0.113.0");
    EXPECT_STREQ(records[0].origin, "GetPeer");
    EXPECT_STREQ(records[1].origin, "Incomming");
    EXPECT_EQ(records[0].downloadKBps, 2);
    EXPECT_EQ(records[1].downloadKBps, 4);
    EXPECT_EQ(records[0].uploadKBps, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].unused), 8), std::string(8, 'g'));  // never written
    EXPECT_EQ(offsetof(TamvexPeerStatus, origin), 64u);
    EXPECT_EQ(offsetof(TamvexPeerStatus, downloadKBps), 96u);
    static_assert(sizeof(TamvexPeerStatus) == 112);

    // Too small for one record, or no buffer: only the count of peers.
    count = -1;
    EXPECT_EQ(GetPeerStatusEx(job, &count, &table, 100), 3);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetPeerStatusEx(job, &count, nullptr, 1 << 20), 3);
    int untouched = 42;
    EXPECT_EQ(GetPeerStatusEx(&untouched, &untouched, &table, 1 << 20), -1);
    EXPECT_EQ(untouched, 42);

    // A job keeps at most 100 peers, so the plain form's 100 records always fit.
    for (int i = 3; i < 120; ++i) {
        tamvex::PeerInfo peer;
        peer.peerId = "P" + std::to_string(i);
        Job(job)->UpdatePeer(peer);
    }
    std::vector<TamvexPeerStatus> all(TAMVEX_MAX_PEERS);
    char* big = reinterpret_cast<char*>(all.data());
    GetPeerStatus(job, &count, &big);
    EXPECT_EQ(count, TAMVEX_MAX_PEERS);
}

TEST_F(Engine, CdnSwitchesTakeTheLowByteAndIgnoreOtherIndexes) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(Job(job)->IsCdnEnabled(i));
    EnableCDN(job, 16, 0);
    EnableCDN(job, -1, 0);
    EnableCDN(job, 3, 0);
    EXPECT_FALSE(Job(job)->IsCdnEnabled(3));
    EnableCDN(job, 3, 0x101);
    EXPECT_TRUE(Job(job)->IsCdnEnabled(3));
    EnableCDN(job, 0, 0x100);
    EXPECT_FALSE(Job(job)->IsCdnEnabled(0));
    uint64_t bytes = 9;
    int speed = 9;
    EXPECT_EQ(GetCDNDownloadStatus(job, 0, &bytes, &speed), 1);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(speed, 0);
}

TEST_F(Engine, JobEventsReachTheHostOnTheirOwnThreads) {
    StartReady();
    TamvexJob first = CreateSingleTamvex();
    TamvexJob second = CreateSingleTamvex();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    TamvexMain* engine = TamvexMain::Get();
    SetOnError(first, &OnJob);
    SetOnWarning(first, &OnJob);
    SetOnDownloadComplete(first, &OnJob);
    SetOnDownloadComplete(second, &OnJob);
    EXPECT_EQ(SetMultiTamvexCount(2, &OnMulti), 1);

    engine->OnError(Job(first), 30);
    engine->OnInitComplete(Job(first), 50);  // no callback set: nothing
    engine->OnWarning(Job(first), 20);
    ASSERT_TRUE(inbox.WaitFor([&] { return inbox.jobEvents.size() >= 2; }));

    Job(first)->SetCompletionCode(100);
    engine->OnDownloadComplete(Job(first), 100);
    ASSERT_TRUE(inbox.WaitFor([&] { return inbox.jobEvents.size() >= 3; }));
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        EXPECT_TRUE(inbox.multi.empty());
    }
    EXPECT_TRUE(Job(first)->IsCompletionReported());
    Job(second)->SetCompletionCode(200);
    engine->OnDownloadComplete(Job(second), 200);
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.multi.empty(); }));
    std::lock_guard<std::mutex> hold(inbox.lock);
    ASSERT_EQ(inbox.multi[0].size(), 2u);
    std::vector<std::pair<void*, int>> seen;
    for (const TamvexJobCode& entry : inbox.multi[0]) seen.emplace_back(entry.job, entry.code);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(first, 100)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(second, 200)), seen.end());
    std::vector<std::pair<void*, int>> events(inbox.jobEvents.begin(), inbox.jobEvents.end());
    EXPECT_NE(std::find(events.begin(), events.end(), std::make_pair(first, 30)), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), std::make_pair(first, 20)), events.end());
}

TEST_F(Engine, DestroyedJobsGetNoCallbacksAndAreFreedByTheClock) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    TamvexMain* engine = TamvexMain::Get();
    SetOnDownloadComplete(job, &OnJob);
    EXPECT_EQ(engine->JobCount(), 1u);
    DestroySingleTamvex(job);
    EXPECT_EQ(engine->JobCount(), 0u);
    EXPECT_EQ(engine->DeadJobCount(), 1u);
    DestroySingleTamvex(job);  // a second time: ignored
    EXPECT_EQ(engine->DeadJobCount(), 1u);
    engine->OnTimerAlarm();
    EXPECT_EQ(engine->DeadJobCount(), 0u);
    EXPECT_EQ(StartDownload(job, "http://127.0.0.1/x.meta", "", "", "/tmp", 0, 0), 0);
}

TEST_F(Engine, StartDownloadRunsOnceAndAnUnreachableMetainfoHostEndsInErrorTen) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    SetOnError(job, &OnJob);
    const std::string folder = (root.path() / "save").string();
    // Nothing listens on port 1: the connect is refused, retried once.
    const char* url = "http://127.0.0.1:1/x.meta";
    EXPECT_EQ(StartDownload(job, url, "", "", folder.c_str(), 0, 0), 1);
    EXPECT_EQ(StartDownload(job, url, "", "", folder.c_str(), 0, 0), 0);  // already fetching
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.jobEvents.empty(); }));
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        EXPECT_EQ(inbox.jobEvents[0], (std::pair<void*, int>{job, 10}));
    }
    Stop(job);
    EXPECT_EQ(StartDownload(job, url, "", "", folder.c_str(), 0, 0), 1);  // a stopped job starts again
    DestroySingleTamvex(job);
}

TEST_F(Engine, HashCheckCallsBackWithItsResult) {
    StartReady();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    HashCheck(job, &OnJob, 0);
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.jobEvents.empty(); }));
    std::lock_guard<std::mutex> hold(inbox.lock);
    EXPECT_EQ(inbox.jobEvents[0], std::make_pair(job, 0));
}

TEST_F(Engine, SuspendAndSessionEnd) {
    SuspendDownload();
    EXPECT_FALSE(settings::IsSuspended());  // no engine: nothing
    StartReady();
    SuspendDownload();
    EXPECT_TRUE(settings::IsSuspended());
    ResumeDownload();
    EXPECT_FALSE(settings::IsSuspended());
    TamvexSessionEnd();
    EXPECT_EQ(settings::GetShutdownReason(), settings::kShutdownSessionEnd);
    EXPECT_EQ(TamvexMain::Get(), nullptr);
    EXPECT_EQ(nexus.selfDeletes, 1);
    // A new engine's jobs stop for the ordinary reason again.
    StartReady();
    EXPECT_EQ(settings::GetShutdownReason(), settings::kShutdownNormal);
}

TEST_F(Engine, PoolSizeDefaultsToTwiceTheProcessors) {
    ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 0), 1);
    EXPECT_EQ(OrbalCore::ThreadPool::GetPoolSize(TamvexMain::Get()->GetThreadPool()),
              2 * OrbalHost::GetProcessorCount());
    ModuleUninit();
    ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 3), 1);
    EXPECT_EQ(OrbalCore::ThreadPool::GetPoolSize(TamvexMain::Get()->GetThreadPool()), 3u);
}

TEST_F(Engine, EachClockTickStartsANewSecondOfQuotas) {
    StartReady();
    TamvexMain* engine = TamvexMain::Get();
    SetDownloadRateLimit(100000);
    SetUploadRateLimit(5000);
    engine->OnTimerAlarm();
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    tamvex::JobRateLimiter& limiter = static_cast<SingleTamvex*>(job)->GetRateLimiter();
    EXPECT_EQ(limiter.TakeDownload(60000), 60000);
    EXPECT_EQ(limiter.TakeDownload(60000), 40000);
    EXPECT_EQ(limiter.TakeUpload(6000), 0);
    engine->OnTimerAlarm();
    EXPECT_EQ(engine->GetRateLimiter().GetDownloadQuota(), 100000);
    EXPECT_EQ(limiter.TakeUpload(5000), 5000);
}

namespace {
void UninitFromCallback(int code, const char* text) {
    OnModule(code, text);
    ModuleUninit();
}
void UninitFromJobCallback(TamvexJob job, int code) {
    DestroySingleTamvex(job);
    ModuleUninit();
    OnJob(job, code);
}
}  // namespace

TEST_F(Engine, AHostMayEndTheEngineFromItsCallbacks) {
    // From the module callback of a refused start (an engine thread).
    nexus.initResult = false;
    nexus.errorCode = 9;
    ASSERT_EQ(ModuleInit(1, kServers, &UninitFromCallback, 2), 1);
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.module.empty(); }));
    // The shut-down finishes on the callback's thread once it has returned.
    for (int i = 0; i < 4000 && FakeZarik::moduleUninits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(nexus.selfDeletes, 1);
    EXPECT_EQ(FakeZarik::moduleUninits, 1);
    EXPECT_EQ(TamvexMain::Get(), nullptr);

    // From the module callback of a failed ModuleInit (the host's own thread).
    FakeZarik::nexus = nullptr;
    EXPECT_EQ(ModuleInit(1, kServers, &UninitFromCallback, 2), 0);

    // From a job callback.
    FakeNexus second;
    FakeZarik::Install(&second);
    ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 2), 1);
    second.events->ZarikNexus_OnInitComplete(&second);
    TamvexJob job = CreateSingleTamvex();
    ASSERT_NE(job, nullptr);
    SetOnError(job, &UninitFromJobCallback);
    TamvexMain::Get()->OnError(static_cast<SingleTamvex*>(job), 21);
    ASSERT_TRUE(inbox.WaitFor([&] { return !inbox.jobEvents.empty(); }));
    for (int i = 0; i < 4000 && second.selfDeletes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(second.selfDeletes, 1);
    EXPECT_EQ(TamvexMain::Get(), nullptr);
}

TEST_F(Engine, BindsTheP2PLibraryByNameAtRunTime) {
    FakeZarik::Remove();
    tamvex::SetZarikModuleNameForTesting("TamvexFakeZarik.dll");
    plat::Module* module = plat::LoadModule("TamvexFakeZarik.dll");
    ASSERT_NE(module, nullptr) << plat::LastModuleError();
    auto* fake = reinterpret_cast<FakeNexus* (*)()>(plat::GetExport(module, "FakeZarikNexus"))();
    auto* uninits = reinterpret_cast<int (*)()>(plat::GetExport(module, "FakeZarikUninits"));

    ASSERT_EQ(ModuleInit(1, kServers, &OnModule, 2), 1);
    EXPECT_EQ(fake->initCalls, 1);
    ASSERT_NE(fake->events, nullptr);
    fake->events->ZarikNexus_OnInitComplete(fake);
    ASSERT_EQ(inbox.module.size(), 1u);
    EXPECT_EQ(inbox.module[0], std::make_pair(0, std::string("Retry:1")));
    EXPECT_STREQ(settings::GetDefaultGateway(), "192.168.77.1");
    ModuleUninit();
    EXPECT_EQ(fake->selfDeletes, 1);
    EXPECT_EQ(uninits(), 1);
    plat::FreeModule(module);
    tamvex::SetZarikModuleNameForTesting(nullptr);
}

TEST_F(Engine, AMissingOrIncompleteP2PLibraryFailsTheStartAndSaysSo) {
    FakeZarik::Remove();
    struct Case {
        const char* module;
        const char* reason;
    } cases[] = {
        {"TamvexNoSuchZarik.dll", "cannot load"},
        {"Tamvex.dll", "lacks"},  // a library without the endpoint's exports
    };
    for (const Case& c : cases) {
        tamvex::SetZarikModuleNameForTesting(c.module);
        inbox.module.clear();
        EXPECT_EQ(ModuleInit(1, kServers, &OnModule, 2), 0) << c.module;
        ASSERT_EQ(inbox.module.size(), 1u);
        EXPECT_EQ(inbox.module[0].first, TAMVEX_INIT_NO_P2P_LIBRARY);
        EXPECT_NE(inbox.module[0].second.find(c.reason), std::string::npos) << inbox.module[0].second;
        EXPECT_EQ(TamvexMain::Get(), nullptr);
        EXPECT_EQ(CreateSingleTamvex(), nullptr);
    }
    tamvex::SetZarikModuleNameForTesting(nullptr);
}

// An accepted session reaches its job under the registry's lock and, inside
// it, the incoming list's: the order of a receive that completes a handshake.
// The accept of one session and the receive of another run on different
// pool workers; taking the two locks the other way round could deadlock
// them. Both roads are taken here: a whole handshake with the accept, and
// one whose rest arrives later (on another thread).
TEST_F(Engine, AnAcceptedSessionTakesTheRegistryLockBeforeTheIncomingList) {
    StartReady();
    TamvexJob handle = CreateSingleTamvex();
    ASSERT_NE(handle, nullptr);
    tamvex::JobRegistry& registry = TamvexMain::Get()->GetJobRegistry();
    tamvex::JobRegistry::InfoHash hash{};
    hash.fill(0x5A);
    ASSERT_TRUE(registry.Add(hash, Job(handle)));
    std::string prefix(tamvex::IncomingP2PTcpSessionHandler::kPrefixSize, '\0');
    prefix[0] = 19;
    std::memcpy(&prefix[1], tamvex::IncomingP2PTcpSessionHandler::kProtocolName, 19);
    std::memcpy(&prefix[28], hash.data(), hash.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(prefix.data());

    // The accept's handler makes itself the session's receiver while the
    // incoming list is held: is the registry held by then (another thread
    // cannot take it)?
    struct Probe : FakeZarikSession {
        std::recursive_mutex* registry = nullptr;
        int registryHeld = -1;
        void SetEvents(_IZarikTcpSessionEvents* receiver) override {
            if (receiver != nullptr && registryHeld < 0) {
                std::thread([this] {
                    const bool free = registry->try_lock();
                    if (free) registry->unlock();
                    registryHeld = free ? 0 : 1;
                }).join();
            }
            FakeZarikSession::SetEvents(receiver);
        }
    };
    Probe whole;
    whole.registry = &registry.Lock();
    nexus.events->ZarikNexus_OnAcceptedTcpSession(&nexus, &whole, "PEERA", bytes, static_cast<uint32_t>(prefix.size()));
    EXPECT_EQ(whole.registryHeld, 1);
    EXPECT_EQ(TamvexMain::Get()->IncomingCount(), 0u);  // handed over

    FakeZarikSession split;
    nexus.events->ZarikNexus_OnAcceptedTcpSession(&nexus, &split, "PEERB", bytes, 10);
    EXPECT_EQ(TamvexMain::Get()->IncomingCount(), 1u);
    ASSERT_NE(split.events, nullptr);
    split.stream.bytes = prefix.substr(10);
    std::thread([&split] { split.events->ZarikTcpSession_OnRecv(&split); }).join();
    EXPECT_EQ(TamvexMain::Get()->IncomingCount(), 0u);

    // The job is not running: it closed both.
    EXPECT_TRUE(whole.closeCalled);
    EXPECT_TRUE(split.closeCalled);
    whole.Pump();
    split.Pump();
    registry.Remove(hash);
    DestroySingleTamvex(handle);
    ModuleUninit();  // the job and its handlers go before the sessions
}
