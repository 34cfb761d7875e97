#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "OrbalCore/ThreadPool.h"
#include "httpstub.h"
#include "tamvexcore/TamvexStatistics.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace {

void FillFacts(CTamvexStatistics& s, const unsigned char* hash) {
    s.m_bEnabled = 1;
    s.ServiceName = "svc";
    s.UserName = "kim&admin=1 x+y";
    s.PeerId = "PEER-0001";
    s.PublicIP = "203.0.113.7";
    s.LocalIP = "10.0.0.7";
    s.FileName = "Game Data/\xED\x95\x9C.bin";
    s.MetaFileUrl = "http://meta.example/a.tvx?id=7";
    s.m_pMetaHash = hash;
    s.m_fileSize = 1048575;
    s.DownloadLimit = 100;
    s.UploadLimit = 20;
    s.CDNPeerLimit = 3;
    s.CDNLimit = 50;
    s.ContinueDownload = 1;
    s.InitialInterval = 1500;
    s.m_cdnRatios = {70, 30};
    s.m_cdnBytes = {0, 0};
    s.m_startTick = 1000;
    s.m_currentTick = 1000;
    s.m_lastEntryTick = 1000;
}

}  // namespace

TEST(TamvexStatistics, QueryMatchesGoldenTextWithEscapedValues) {
    unsigned char hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<unsigned char>(i * 13);
    CTamvexStatistics s;
    FillFacts(s, hash);
    s.Status = "Start";
    s.AddEntry();
    ++s.Sequence;
    s.Status = "Down";
    s.m_currentTick = 61000;
    s.m_cdnBytes = {3 * 1024 * 1024, 2048};
    s.m_peerBytes = 5000;
    s.m_upBytes = 1023;
    s.AddEntry();
    EXPECT_EQ(s.BuildReportQuery(),
              "Version=1.5.7.0&ServiceName=svc&UserName=kim%26admin%3d1%20x%2by&PeerId=PEER%2d0001&"
              "PublicIP=203.0.113.7&LocalIP=10.0.0.7&FileName=Game%20Data/%ed%95%9c.bin&FileSize=1023&"
              "MetaFileUrl=http://meta.example/a.tvx%3fid%3d7&MetaFileHash=000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7&"
              "DownloadLimit=100&UploadLimit=20&CDNPeerLimit=3&CDNLimit=50&ContinueDownload=1&InitialInterval=1500&"
              "CDNRatio=70:30&UnderRateCnt=0&"
              "Sequence=0&Status=Start&TickFromStart=0&TickInterval=0&CDNSize=0:0&PeerSize=0&UpSize=0&"
              "CDNDelta=0:0&PeerDelta=0&UpDelta=0&"
              "Sequence=1&Status=Down&TickFromStart=60&TickInterval=60&CDNSize=3072:2&PeerSize=4&UpSize=0&"
              "CDNDelta=3072:2&PeerDelta=4&UpDelta=0&");
    // 60 s at under 16 KiB/s would count as slow; 3 MiB in 60 s does not.
    EXPECT_EQ(s.UnderRateCnt, 0);
    ++s.Sequence;
    s.m_currentTick = 121000;
    s.AddEntry();
    EXPECT_EQ(s.UnderRateCnt, 1);
}

TEST(TamvexStatistics, TicksGatherAndReport) {
    CTamvexStatistics s;
    EXPECT_EQ(s.ReportTick(), 0);
    s.m_gatherPeriod = 60;
    s.m_reportPeriod = 600;
    s.m_tickCounter = 0;
    int gathers = 0, reports = 0;
    for (int t = 1; t <= 600; ++t) {
        const int kind = s.ReportTick();
        if (kind & 1) ++gathers;
        if (kind & 2) ++reports;
        if (t == 600) {
            EXPECT_EQ(kind, 3);
        }
    }
    EXPECT_EQ(gathers, 10);
    EXPECT_EQ(reports, 1);
}

TEST(TamvexStatistics, EntriesBufferIsBoundedAndEmptiedByEveryReport) {
    unsigned char hash[20] = {};
    CTamvexStatistics s;
    FillFacts(s, hash);
    s.m_reportUrl = "http://127.0.0.1:1/report";  // no connector: the connect is refused
    s.Status = std::string(300, '-');             // 900 bytes escaped per entry
    for (int i = 0; i < 200; ++i) {
        s.AddEntry();
        ++s.Sequence;
        ASSERT_LE(s.GetEntries().size(), CTamvexStatistics::kEntriesBufferSize);
    }
    EXPECT_FALSE(s.GetEntries().empty());
    // The buffer filled more than twice: the older entries went out early.
    EXPECT_EQ(s.GetEntries().find("Sequence=0&"), std::string::npos);
    s.SendReport();
    EXPECT_TRUE(s.GetEntries().empty());
    EXPECT_TRUE(s.IsReportIdle());

    CTamvexStatistics off;  // not enabled: nothing is collected
    off.Status = "Start";
    off.AddEntry();
    EXPECT_TRUE(off.GetEntries().empty());
}

namespace {

// A statistics record on a real connector, sending to a scripted server
// that holds each answer back for a while.
struct Reports : ::testing::Test {
    Reports() : pool(OrbalCore::ThreadPool::CreateHandle(2)), connector(new OrbalConnector) {
        EXPECT_TRUE(connector->Start(pool));
        httpstub::Reply slow;
        slow.stallBeforeHeaderMs = 300;
        server.Route("/report", slow);
        FillFacts(stats, hash);
        stats.m_reportUrl = server.Url("/report");
        stats.Session().SetConnector(connector);
        stats.Session().SetEvents(&stats);
    }
    ~Reports() override {
        for (int i = 0; i < 500 && !stats.IsReportIdle(); ++i) Sleep();
        stats.Session().Disconnect();
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }
    static void Sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
    void Report(const char* status) {
        stats.Status = status;
        stats.AddEntry();
        ++stats.Sequence;
        stats.SendReport();
    }
    std::vector<httpstub::RecordedRequest> WaitFor(size_t n) {
        for (int i = 0; i < 500 && server.RequestsFor("/report").size() < n; ++i) Sleep();
        return server.RequestsFor("/report");
    }

    unsigned char hash[20] = {};
    OrbalCore::ThreadPool::_THandle* pool;
    OrbalConnector* connector;
    httpstub::Server server;
    CTamvexStatistics stats;
};

}  // namespace

// Each report has a connection of its own that ends with its answer; one
// made while the one before is still in transfer, or still closing, waits
// for that connection to close and then goes out: none is lost.
TEST_F(Reports, AReportMadeWhileTheOneBeforeIsBusyWaitsAndGoesOut) {
    Report("Start");
    Report("Down");
    EXPECT_EQ(stats.GetWaitingReportCount(), 1u);
    auto got = WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].target.find("Status=Start&"), std::string::npos) << got[0].target;
    EXPECT_NE(got[1].target.find("Status=Down&"), std::string::npos) << got[1].target;
    EXPECT_EQ(got[1].target.find("Status=Start&"), std::string::npos) << got[1].target;
    for (int i = 0; i < 500 && !stats.IsReportIdle(); ++i) Sleep();
    ASSERT_TRUE(stats.IsReportIdle());

    // Closing: the report in transfer is given up (its connection closes),
    // and a report made right then still goes out afterwards.
    Report("Up");
    ASSERT_EQ(WaitFor(3).size(), 3u);
    stats.CloseReport();
    Report("StopA");
    got = WaitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[3].target.find("Status=StopA&"), std::string::npos) << got[3].target;
    for (int i = 0; i < 500 && !stats.IsReportIdle(); ++i) Sleep();
    EXPECT_TRUE(stats.IsReportIdle());
    EXPECT_EQ(stats.GetWaitingReportCount(), 0u);
}

// Giving up abandons the reports that wait as well (the job is going away).
TEST_F(Reports, GivingUpDropsTheWaitingReports) {
    Report("Start");
    Report("Down");
    Report("StopB");
    EXPECT_EQ(stats.GetWaitingReportCount(), 2u);
    stats.CloseReport();
    EXPECT_EQ(stats.GetWaitingReportCount(), 0u);
    for (int i = 0; i < 500 && !stats.IsReportIdle(); ++i) Sleep();
    EXPECT_TRUE(stats.IsReportIdle());
    EXPECT_LE(server.RequestsFor("/report").size(), 1u);
}
