#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "StarterFixture.h"
#include "ozzostarter2/StarterFlow.h"

namespace pmstart::test {
namespace {

class PositionLogTest : public StarterFixture {
protected:
    void SetGame(const std::string& code, int environment = 0) {
        App().Update([&](CGameInfo& info) {
            info.gameCode = code;
            info.memberId = "member 1";
            info.reportEnvironment = environment;
        });
    }
};

TEST_F(PositionLogTest, EachValueIsSentOncePerRun) {
    SetGame("SAME");
    EXPECT_EQ(App().SendPositionLog(206), 1);
    EXPECT_EQ(App().SendPositionLog(206), 1);  // started, then skipped by the sent flag
    EXPECT_EQ(App().SendPositionLog(210, true), 1);
    auto values = ReportedValues();
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int>{206, 210}));
    auto requests = reports_.RequestsFor("/kelvo/post.php");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_TRUE(r.target.starts_with("/kelvo/post.php?project=same&subject=poslog&id=member%201&value="))
            << r.target;
        EXPECT_EQ(r.Header("User-Agent"), "KelvoLog");
    }
    EXPECT_TRUE(alphaReports_.RequestsFor("/kelvo/post.php").empty());
}

TEST_F(PositionLogTest, SkippedGamesValuesAndTheAlphaServer) {
    for (const char* code : {"PVORNE", "pubzanth", "PubCrell"}) {
        SetGame(code);
        EXPECT_EQ(App().SendPositionLog(201), 0) << code;
    }
    SetGame("SAME");
    EXPECT_EQ(App().SendPositionLog(2000), 0);
    EXPECT_EQ(App().SendPositionLog(-1), 0);
    EXPECT_TRUE(ReportedValues().empty());

    SetGame("SAME", 1);
    EXPECT_EQ(App().SendPositionLog(202), 1);
    EXPECT_EQ(App().SendPositionLog(203, true), 1);
    EXPECT_EQ(ReportedValues(alphaReports_).size(), 2u);
    EXPECT_TRUE(ReportedValues().empty());
}

TEST_F(PositionLogTest, M2eOfTheCommandLineChoosesTheAlphaServer) {
    struct Case {
        const char* raw;
        bool alpha;
    } cases[] = {{"k22e=SAME&k3e=me&m2e=1&lang=ENGLISH", true}, {"k22e=SAME&k3e=me&m2e=0", false},
                 {"k22e=SAME&k3e=me&xm2e=1", false}};
    for (const auto& c : cases) {
        HeadlessStarterWindow window;
        CStarterApp app(window, TestSettings());
        StarterFlow flow(app);
        ASSERT_TRUE(flow.Intake(c.raw));
        app.logs().WaitAll(120000);
    }
    EXPECT_EQ(ReportedValues(alphaReports_).size(), 1u);
    auto real = reports_.RequestsFor("/kelvo/post.php");
    ASSERT_EQ(real.size(), 2u);
    EXPECT_NE(real[0].target.find("project=same&subject=poslog&id=me&value=200"), std::string::npos) << real[0].target;
}

TEST_F(PositionLogTest, MoreReportsThanThreadSlotsAreAllSent) {
    SetGame("SAME");
    // A report server that answers only after a while keeps the threads
    // busy, so the slots fill before any ends.
    httpstub::Reply slow;
    slow.body = "OK";
    slow.stallBeforeHeaderMs = 200;
    reports_.Route("/kelvo/post.php", slow);
    for (int value = 1100; value < 1130; ++value) EXPECT_EQ(App().SendPositionLog(value), 1);
    auto values = ReportedValues();
    std::sort(values.begin(), values.end());
    ASSERT_EQ(values.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], 1100 + i);
}

TEST_F(PositionLogTest, CancelSendsTheCancelValueBeforeReturning) {
    SetGame("SAME");
    App().Cancel();
    // Synchronous: the request is in before Cancel returned.
    EXPECT_EQ(reports_.RequestsFor("/kelvo/post.php").size(), 1u);
    EXPECT_TRUE(App().Stopped());
    EXPECT_FALSE(App().WaitForStart());
    EXPECT_EQ(window_.Lines().back(), "layout 2 237");
}

}  // namespace
}  // namespace pmstart::test
