#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "SolvaneMessage/CMessage.h"
#include "SolvaneMessage/MessageCatalogue.h"
#include "SolvaneReport/SolvaneReport.h"
#include "httpstub.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

using solvane::report::ChannelState;

class Report : public ::testing::Test {
protected:
    void SetUp() override { solvane::report::ResetChannels(); }
    void SetHost(const char* setting, const std::string& host) {
        ASSERT_EQ(plat::reg::SetString(plat::reg::kCurrentUser, solvane::report::kSettingsKey, setting, host), 0u);
    }
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(Report, ResultsBeforeAndAfterInit) {
    EXPECT_EQ(SendReport("Kelvo", "a=1"), -2);
    EXPECT_EQ(SendReport("Tirn", "a=1"), -2);
    EXPECT_EQ(SendReport("kelvo", "a=1"), -1);
    EXPECT_EQ(SendReport("Other", "a=1"), -1);
    EXPECT_EQ(SendReport(nullptr, "a=1"), -1);
}

TEST_F(Report, InitSelectsChannelsByServiceCode) {
    struct Case {
        int32_t code;
        bool kelvo;
        const char* kelvoPath;
        uint16_t kelvoPort;
        bool tirn;
    };
    const std::vector<Case> cases = {
        {0x202, true, "/kelvo/post.php?", 80, true},
        {0x102, true, "/kelvo/post.php?", 80, true},
        {0x201, true, "/log.html?", 80, true},
        {0x303, true, "/post.php?", 10080, false},
        {0x204, true, "quedRixPost.tarvik?", 80, false},
        {0x405, false, "", 0, false},
        {0x402, false, "", 0, true},  // Tirn reads the site only
        {0x205, false, "", 0, false},
    };
    for (const auto& c : cases) {
        solvane::report::ResetChannels();
        EXPECT_EQ(InitReport(c.code), 0);
        auto kelvo = ChannelState(0);
        auto tirn = ChannelState(1);
        EXPECT_EQ(kelvo.ready, c.kelvo) << std::hex << c.code;
        EXPECT_EQ(tirn.ready, c.tirn) << std::hex << c.code;
        if (c.kelvo) {
            EXPECT_EQ(kelvo.path, c.kelvoPath) << std::hex << c.code;
            EXPECT_EQ(kelvo.port, c.kelvoPort) << std::hex << c.code;
            EXPECT_FALSE(kelvo.host.empty());
        }
    }
    // Environments pick their own site-2 hosts; a later code keeps what it does not select.
    solvane::report::ResetChannels();
    InitReport(0x202);
    const std::string real = ChannelState(0).host;
    const std::string tirnPath = ChannelState(1).path;
    EXPECT_EQ(tirnPath, "/u{client://pelmora.com/totallauncher/execute}?");
    EXPECT_EQ(ChannelState(1).port, 0);
    InitReport(0x102);
    EXPECT_NE(ChannelState(0).host, real);
    InitReport(0x405);
    EXPECT_TRUE(ChannelState(0).ready);
    EXPECT_TRUE(ChannelState(1).ready);
    EXPECT_EQ(ChannelState(1).path, tirnPath);
}

TEST_F(Report, SendsTheRecordAsTheObjectPathToTheCollector) {
    httpstub::Server collector;
    collector.Route("/kelvo/post.php", httpstub::Reply{});
    collector.Route("/u{client://portal.test/totallauncher/execute}", httpstub::Reply{});
    const std::string host = "127.0.0.1:" + std::to_string(collector.port());
    SetHost("Kelvo2Real", host);
    SetHost("Tirn2", host);
    SetHost("UsDomain", "portal.test");
    InitReport(0x202);
    EXPECT_EQ(SendReport("Kelvo", "project=divuvez&subject=poslog&value=3"), 0);
    EXPECT_EQ(SendReport("Tirn", "loginid=u1&run_type=1"), 0);
    auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/kelvo/post.php?project=divuvez&subject=poslog&value=3");
    EXPECT_EQ(requests[0].Header("User-Agent"), "KelvoLog");
    EXPECT_EQ(requests[1].Header("User-Agent"), "TirnLog");
    EXPECT_NE(requests[1].target.find("loginid=u1&run_type=1"), std::string::npos) << requests[1].target;
    // The answer's status is not read: a 404 still counts as sent.
    httpstub::Reply notFound;
    notFound.status = 404;
    collector.Route("/kelvo/post.php", notFound);
    EXPECT_EQ(SendReport("Kelvo", "x=1"), 0);
}

TEST_F(Report, RecordsArriveWholeAndControlBytesAreNotSent) {
    httpstub::Server collector;
    collector.Route("/kelvo/post.php", httpstub::Reply{});
    SetHost("Kelvo2Real", "127.0.0.1:" + std::to_string(collector.port()));
    InitReport(0x202);
    const struct {
        const char* record;
        int result;
        const char* target;  // nullptr: nothing reaches the collector
    } cases[] = {
        {"project=divuvez&subject=a#b&value=3", 0, "/kelvo/post.php?project=divuvez&subject=a%23b&value=3"},
        {"id=two words&value=4", 0, "/kelvo/post.php?id=two%20words&value=4"},
        {"id=a%20b&n=\xC3\xA9&p=50%", 0, "/kelvo/post.php?id=a%20b&n=%C3%A9&p=50%25"},
        {"id=x\r\nX-Injected: 1&value=5", -3, nullptr},
        {"id=x\nvalue=6", -3, nullptr},
        {"id=x\x01&value=7", -3, nullptr},
        {"id=x\x7f", -3, nullptr},
    };
    for (const auto& c : cases) {
        const size_t before = collector.Requests().size();
        EXPECT_EQ(SendReport("Kelvo", c.record), c.result) << c.record;
        auto requests = collector.Requests();
        if (c.target == nullptr) {
            EXPECT_EQ(requests.size(), before) << c.record;
        } else {
            ASSERT_EQ(requests.size(), before + 1) << c.record;
            EXPECT_EQ(requests.back().target, c.target);
        }
    }
}

TEST_F(Report, NoCollectorGivesMinusThree) {
    uint16_t port;
    {
        httpstub::Server gone;
        port = gone.port();
    }
    SetHost("Kelvo2Real", "127.0.0.1:" + std::to_string(port));
    InitReport(0x202);
    EXPECT_EQ(SendReport("Kelvo", "x=1"), -3);
    EXPECT_EQ(SendReport("Kelvo", std::string(1100, 'q').c_str()), -3);  // no cut records
}

class NullProxy : public ISolvaneProxy {
public:
    SolvaneReturnCode Release() override { return SOLVANE_RETURN_OK; }
    SolvaneReturnCode SendSolvaneMessage(ISolvaneMessage*) override { return SOLVANE_RETURN_OK; }
    SolvaneReturnCode MakeMessage(const char*, const char*, ISolvaneMessage**) override { return 0; }
    SolvaneReturnCode Wait() override { return SOLVANE_RETURN_OK; }
};

TEST_F(Report, ServicePassesMessagesToTheExports) {
    httpstub::Server collector;
    collector.Route("/kelvo/post.php", httpstub::Reply{});
    SetHost("Kelvo2Beta", "127.0.0.1:" + std::to_string(collector.port()));
    ASSERT_EQ(chdir(REPORT_DATA), 0);
    ServiceCatalogue catalogue;
    ASSERT_TRUE(SolvaneSucceeded(LoadMessageCatalogue("solvanereport", catalogue)));
    NullProxy proxy;
    ISolvaneMessageReceiver* receiver = solvane::report::ServiceReceiver(&proxy);

    auto* init = new CMessage(&catalogue, catalogue.Find("reportinit"), 1, "solvanereport", "solvaneui");
    init->SetDword("servicecode", 0x302);
    receiver->OnReceiveMessage(init);
    init->Release();
    EXPECT_TRUE(ChannelState(0).ready);

    auto* send = new CMessage(&catalogue, catalogue.Find("reportsend"), 2, "solvanereport", "solvaneui");
    send->SetString("servername", "Kelvo");
    send->SetString("reportstring", "project=divuvez&value=7");
    receiver->OnReceiveMessage(send);
    send->Release();
    auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/kelvo/post.php?project=divuvez&value=7");
}

}  // namespace
