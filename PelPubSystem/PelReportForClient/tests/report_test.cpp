// Report records: endpoints, the query, and records as the report server
// receives them.
#include <gtest/gtest.h>

#include "PelReportForClient.h"
#include "ReportFixture.h"
#include "ReportRecord.h"

namespace pelreport::test {
namespace {

TEST(ReportEndpoints, SitesAndEnvironments) {
    struct Case {
        int serviceCode;
        const char* host;
        const char* path;
        uint16_t port;
        const char* crashPath;
    } cases[] = {
        {0x101, "log.pelmora.com", "/log.html?", 80, "/post.php?"},
        {0x201, "log.pelmora.com", "/log.html?", 80, "/post.php?"},
        {0x102, "alpha-report.ozzo.com", "/kelvo/post.php?", 80, "/kelvo/post.php?"},
        {0x202, "report.ozzo.com", "/kelvo/post.php?", 80, "/kelvo/post.php?"},
        {0x203, "report.pelmora.jp", "/post.php?", 10080, "/post.php?"},
        {0x303, "report.pelmora.jp", "/post.php?", 10080, "/post.php?"},
        {0x103, "alpha-report.pelmora.jp", "/post.php?", 10080, "/post.php?"},
        {0x204, "stats.pelmora.com", "quedRixPost.tarvik?", 80, "quedRixPost.tarvik?"},
    };
    pelmora::test::ScopedStateRoot root;
    for (const Case& c : cases) {
        auto e = ConfiguredEndpoints(c.serviceCode);
        ASSERT_TRUE(e.has_value()) << std::hex << c.serviceCode;
        EXPECT_EQ(e->reportHost, c.host);
        EXPECT_EQ(e->reportPath, c.path);
        EXPECT_EQ(e->port, c.port);
        EXPECT_EQ(e->crashPath, c.crashPath);
    }
    for (int refused : {0x205, 0x200, 0x402, 0x002, 0x1202 + 0x300}) {
        EXPECT_FALSE(ConfiguredEndpoints(refused).has_value()) << std::hex << refused;
    }
    // The site code does not matter.
    EXPECT_TRUE(ConfiguredEndpoints(0x3202).has_value());
}

TEST(ReportQuery, PairsWalkedAndEncoded) {
    struct Case {
        int nation;
        const char* pairs;
        const char* query;
    } cases[] = {
        {2, "k=v", "project=P&subject=s&k=v"},
        {1, "k=v", "project=P&k=v"},
        {2, "k=v&", "project=P&subject=s&k=v"},
        {2, "k=a&b=c", "project=P&subject=s&k=a&b=c"},
        {2, "k=a=b", "project=P&subject=s&k=a%3Db"},
        {2, "k=v&broken&x=1", "project=P&subject=s&k=v"},
        {2, "k=v&broken", "project=P&subject=s&k=v"},
        {2, "=v&k=", "project=P&subject=s&=v&k="},
        {2, "", "project=P&subject=s"},
        {2, "a b=c+d&e=f#g&h=%41/\xc3\xa9", "project=P&subject=s&a%20b=c%2Bd&e=f%23g&h=%2541%2F%C3%A9"},
    };
    for (const Case& c : cases) EXPECT_EQ(BuildQuery("P", c.nation, "s", c.pairs), c.query) << c.pairs;
    EXPECT_EQ(BuildQuery("", 2, "s", "k=v"), "&subject=s&k=v");
    EXPECT_EQ(BuildQuery("P q", 2, "a&b", "k=v"), "project=P%20q&subject=a%26b&k=v");
    // Names and values are cut to 1023 bytes each.
    std::string longValue(2000, 'v');
    EXPECT_EQ(BuildQuery("P", 1, "s", "k=" + longValue), "project=P&k=" + std::string(1023, 'v'));
}

TEST(ReportQuery, CutTo1900WithoutBrokenEscapes) {
    std::string exact(1900, 'a');
    EXPECT_EQ(CutRequest(exact), exact);
    EXPECT_EQ(CutRequest(exact + "b"), exact);
    EXPECT_EQ(CutRequest(std::string(1897, 'a') + "%20"), std::string(1897, 'a') + "%20");
    EXPECT_EQ(CutRequest(std::string(1898, 'a') + "%20"), std::string(1898, 'a'));
    EXPECT_EQ(CutRequest(std::string(1899, 'a') + "%20"), std::string(1899, 'a'));
    // Bytes a target may not carry are encoded before the cut is measured.
    EXPECT_EQ(CutRequest(std::string(1897, 'a') + "|x"), std::string(1897, 'a') + "%7C");
    EXPECT_EQ(CutRequest(std::string(1898, 'a') + "|x"), std::string(1898, 'a'));
}

TEST_F(ReportTest, SiteTwoRecordReachesTheServerEncoded) {
    PointAtStub(server_, 2, service::kReal);
    server_.Route("/kelvo/post.php", httpstub::Reply{});
    ASSERT_EQ(PelReportInit("P", 0x202, 0), 0);
    ASSERT_EQ(PelReportSend("S", "k=v&note=a b+c/\xc3\xa9%"), 0);
    ASSERT_TRUE(Eventually([&] { return !server_.RequestsFor("/kelvo/post.php").empty(); }));
    auto requests = server_.RequestsFor("/kelvo/post.php");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/kelvo/post.php?project=P&subject=S&k=v&note=a%20b%2Bc%2F%C3%A9%25");
    EXPECT_EQ(requests[0].Header("User-Agent"), "KelvoLog");
}

TEST_F(ReportTest, LongRecordIsCutTo1900AndSyncSendReturnsAfterIt) {
    PointAtStub(server_, 2, service::kReal);
    server_.Route("/kelvo/post.php", httpstub::Reply{});
    ASSERT_EQ(PelReportInit("P", 0x202, 0), 0);
    std::string pairs = "a=" + std::string(1000, 'x') + "&b=" + std::string(1000, 'y');
    ASSERT_EQ(PelReportSendPosLogSync(pairs.c_str()), 0);
    auto requests = server_.RequestsFor("/kelvo/post.php");  // no waiting: the call sent it
    ASSERT_EQ(requests.size(), 1u);
    std::string expected = "/kelvo/post.php?project=P&subject=poslog&a=" + std::string(1000, 'x') + "&b=" +
                           std::string(1000, 'y');
    EXPECT_EQ(requests[0].target, expected.substr(0, 1900));
    EXPECT_EQ(requests[0].target.size(), 1900u);
}

TEST_F(ReportTest, SiteOneOmitsSubjectAndPosLogUsesItsSubject) {
    PointAtStub(server_, 1, service::kAlpha);
    PointAtStub(server_, 2, service::kAlpha);
    server_.Route("/log.html", httpstub::Reply{});
    ASSERT_EQ(PelReportInit("P", 0x101, 0), 0);
    ASSERT_EQ(PelReportSendPosLog("id=7"), 0);
    ASSERT_TRUE(Eventually([&] { return !server_.RequestsFor("/log.html").empty(); }));
    EXPECT_EQ(server_.RequestsFor("/log.html")[0].target, "/log.html?project=P&id=7");

    ResetLibraryForTests();
    server_.Route("/kelvo/post.php", httpstub::Reply{});
    ASSERT_EQ(PelReportInit("P", 0x102, 0), 0);
    ASSERT_EQ(PelReportSendPosLog("id=7"), 0);
    ASSERT_TRUE(Eventually([&] { return !server_.RequestsFor("/kelvo/post.php").empty(); }));
    EXPECT_EQ(server_.RequestsFor("/kelvo/post.php")[0].target, "/kelvo/post.php?project=P&subject=poslog&id=7");
}

TEST_F(ReportTest, InitialisationResults) {
    EXPECT_EQ(PelReportInit(nullptr, 0x202, 0), PELREPORT_E_ARGUMENT);
    EXPECT_EQ(PelReportInit("P", 0x205, 0), PELREPORT_E_SITE);
    EXPECT_EQ(PelReportInit("P", 0x402, 0), PELREPORT_E_SITE);
    EXPECT_EQ(PelReportInitGameString(nullptr, 0), PELREPORT_E_ARGUMENT);
    EXPECT_EQ(PelReportInitGameString("metp://h/a/b/c;k22e:1=G", 0), PELREPORT_E_SERVICE_MISSING);
    EXPECT_EQ(PelReportInitGameString("metp://h/a/b/c;pub10e:3=514", 0), PELREPORT_E_GAME_ID_MISSING);
    // Refused initialisations leave the library open for a good one.
    EXPECT_EQ(PelReportInitGameString("metp://h/a/b/c;k22e:1=G&pub10e:3=514", 0), PELREPORT_OK);
    EXPECT_EQ(PelReportInit("P", 0x202, 0), PELREPORT_E_ALREADY_INIT);
    EXPECT_EQ(PelReportSend(nullptr, "k=v"), PELREPORT_E_ARGUMENT);
    EXPECT_EQ(PelReportSend("s", nullptr), PELREPORT_E_ARGUMENT);
    EXPECT_EQ(PelReportSendPosLogSync(nullptr), PELREPORT_E_ARGUMENT);
    EXPECT_EQ(PelReportConvertMD5("a", nullptr), PELREPORT_OK);
}

TEST_F(ReportTest, RecordsBeforeInitialisationAndWithoutProjectAreDropped) {
    PointAtStub(server_, 2, service::kReal);
    server_.Route("/kelvo/post.php", httpstub::Reply{});
    EXPECT_EQ(PelReportSendPosLogSync("k=v"), PELREPORT_OK);
    ASSERT_EQ(PelReportInit("", 0x202, 0), 0);
    EXPECT_EQ(PelReportSendPosLogSync("k=v"), PELREPORT_OK);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST(ReportGetters, ServiceCodeFields) {
    const char* gs = "metp://h/a/b/c;pub10e:5=12803";  // 0x3203
    int out = 0;
    EXPECT_EQ(PelReportGetNationCode(gs, &out), 0);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(PelReportGetServiceTypeCode(gs, &out), 0);
    EXPECT_EQ(out, 0x200);
    EXPECT_EQ(PelReportGetSiteCode(gs, &out), 0);
    EXPECT_EQ(out, 0x3000);
    EXPECT_EQ(PelReportGetSiteCode(nullptr, &out), -1);
    EXPECT_EQ(PelReportGetNationCode(gs, nullptr), -1);
    EXPECT_EQ(PelReportGetNationCode("metp://h/a/b/c;k22e:1=G", &out), -15);
}

}  // namespace
}  // namespace pelreport::test
