// The login refresh against the loopback portal, with refresh waits of a
// few milliseconds set through the settings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AuthLibrary.h"
#include "PelAuthForClient.h"
#include "PortalFixture.h"

namespace {

using pelauth::test::Eventually;
using pelauth::test::PointAtStub;

constexpr const char* kRefreshPage = "/pubAuth.tarvik";

const char* kSite2Real =
    "pelmora://x metp://portal.test/launch/k/v1;k22e:6=K_GAME&k3e:5=mem01&pub10e:3=514&pub1e:5=first";

httpstub::Reply Answer(const std::string& body, std::vector<std::string> cookies = {}) {
    httpstub::Reply reply;
    reply.body = body;
    reply.setCookies = std::move(cookies);
    return reply;
}

std::string Updated(const char* gameString) {
    char buffer[8192];
    EXPECT_EQ(UpdateGameString(gameString, buffer, sizeof buffer), 0);
    return buffer;
}

class Refresh : public pelauth::test::PortalTest {
protected:
    // Site 2 (real) signed in from its game string, pointed at the stub.
    void SignInSite2(int serviceCode = 0x202) {
        PointAtStub(portal_, 2, serviceCode & 0xF00);
        std::string gs = kSite2Real;
        gs.replace(gs.find("pub10e:3=514"), 12, "pub10e:3=" + std::to_string(serviceCode));
        ASSERT_EQ(PelAuthInitGameString(gs.c_str()), 0);
        ASSERT_EQ(PelAuthForClientGameString(gs.c_str()), 0);
    }
    size_t Requests() { return portal_.RequestsFor(kRefreshPage).size(); }
    bool Ended() { return !pelauth::RefreshThreadRunning(); }
};

TEST_F(Refresh, Site2RealRenewsTheLoginCookie) {
    portal_.Route(kRefreshPage, Answer("0|a|b|c", {"TARVIK_P_LOGIN=renewed; Path=/"}));
    SignInSite2();
    char text[256];
    ASSERT_EQ(GetAuthString(text, sizeof text), 0);
    EXPECT_STREQ(text, "TARVIK_P_LOGIN=first;");

    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Requests() >= 2; }));
    auto requests = portal_.RequestsFor(kRefreshPage);
    EXPECT_EQ(requests[0].target, "/pubAuth.tarvik?m=refreshCookie&gameid=K_GAME");
    EXPECT_EQ(requests[0].Header("User-Agent"), "PUB_REFRESHSESSION");
    // The first request carries the login cookie of the game string, the
    // next the renewed one.
    EXPECT_EQ(requests[0].Header("Cookie"), "TARVIK_P_LOGIN=first");
    EXPECT_EQ(requests[1].Header("Cookie"), "TARVIK_P_LOGIN=renewed");
    EXPECT_EQ(plat::inet::GetCookie("http://127.0.0.1", "TARVIK_P_LOGIN").value_or(""), "TARVIK_P_LOGIN=renewed");
    EXPECT_EQ(Updated(kSite2Real),
              "metp://portal.test/launch/k/v1;k22e:6=K_GAME&k3e:5=mem01&pub10e:3=514&pub1e:7=renewed\r\n");
    EXPECT_TRUE(pelauth::RefreshThreadRunning());
    // Started once per loaded library.
    EXPECT_EQ(PelAuthRefresh("mem01"), 0);

    EXPECT_EQ(PelAuthStopRefresh(), 0);
    EXPECT_TRUE(Ended());
    size_t seen = Requests();
    EXPECT_EQ(PelAuthRefresh("mem01"), 0);  // no new thread after a stop
    EXPECT_TRUE(Ended());
    EXPECT_EQ(Requests(), seen);
}

TEST_F(Refresh, ThreeTemporaryFailuresEndTheThread) {
    portal_.Route(kRefreshPage, Answer("7|a|b|c"));
    SignInSite2();
    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Ended(); }));
    EXPECT_EQ(Requests(), 3u);
}

TEST_F(Refresh, AnswerCodesAndFieldCounts) {
    struct Case {
        std::vector<std::string> answers;  // the last one repeats
        size_t requests;                   // made before the thread ends
    };
    const Case cases[] = {
        {{"9|a|b|c"}, 1},                    // final refusal
        {{"0|a|b"}, 3},                      // three fields are a failure
        {{"0|a|b|c|d"}, 3},                  // so are five
        {{"x|a|b|"}, 3},                     // a trailing empty field is not one; "x" reads 0
        {{"7|a|b|c", "7|a|b|c", "0|a|b|c", "7|a|b|c"}, 6},  // a renewal resets the count
    };
    // One library per process: the cases take turns on a refresh thread
    // only through the round itself.
    SignInSite2();
    for (const Case& c : cases) {
        std::vector<httpstub::Reply> replies;
        for (const std::string& answer : c.answers) replies.push_back(Answer(answer));
        size_t before = Requests();
        portal_.RouteSequence(kRefreshPage, replies);
        {
            pelauth::PelLock guard(&pelauth::Library().lock, -1);
            pelauth::SetCookies(pelauth::Library(), "TARVIK_P_LOGIN=first;");
        }
        EXPECT_EQ(pelauth::RefreshRound("mem01", false), 0);
        EXPECT_EQ(Requests() - before, c.requests) << c.answers.front();
    }
}

TEST_F(Refresh, UnansweredRequestsEndTheThread) {
    PointAtStub(portal_, 2, 0x200);
    // Nothing listens on the refresh host's port.
    const httpstub::ClosedPort nobody;
    std::string key = std::string(pelauth::kSettingsKey) + "\\Site2\\Real";
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, key, "RefreshHost", nobody.Address()),
              0u);
    ASSERT_EQ(PelAuthInitGameString(kSite2Real), 0);
    ASSERT_EQ(PelAuthForClientGameString(kSite2Real), 0);
    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Ended(); }));
}

TEST_F(Refresh, ForcedSite2RefreshMakesExactlyOnePass) {
    portal_.Route(kRefreshPage, Answer("0|a|b|c", {"TARVIK_P_LOGIN=forced; Path=/"}));
    SignInSite2();
    EXPECT_EQ(PelForceAuthRefresh("mem01"), 0);
    EXPECT_EQ(Requests(), 1u);
    char text[256];
    ASSERT_EQ(GetAuthString(text, sizeof text), 0);
    EXPECT_STREQ(text, "TARVIK_P_LOGIN=forced");
    // A failing answer: still one pass.
    portal_.Route(kRefreshPage, Answer("7|a|b|c"));
    EXPECT_EQ(PelForceAuthRefresh("mem01"), 0);
    EXPECT_EQ(Requests(), 2u);
}

TEST_F(Refresh, ForcedRefreshesAndTheRefreshThreadTakeTurns) {
    // The refresh thread renews without pause while two callers force
    // passes: each pass has the request handle to itself, so every forced
    // pass makes exactly one request and the thread's run never fails.
    PointAtStub(portal_, 2, 0x200, 1);
    portal_.Route(kRefreshPage, Answer("0|a|b|c", {"TARVIK_P_LOGIN=renewed; Path=/"}));
    ASSERT_EQ(PelAuthInitGameString(kSite2Real), 0);
    ASSERT_EQ(PelAuthForClientGameString(kSite2Real), 0);
    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Requests() >= 1; }));

    constexpr int kCallers = 2;
    constexpr int kForcedEach = 80;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([] {
            for (int n = 0; n < kForcedEach; ++n) PelForceAuthRefresh("mem01");
        });
    for (std::thread& caller : callers) caller.join();

    EXPECT_TRUE(pelauth::RefreshThreadRunning());
    EXPECT_EQ(PelAuthStopRefresh(), 0);
    EXPECT_TRUE(Ended());
    EXPECT_GE(Requests(), static_cast<size_t>(kCallers * kForcedEach) + 1);
    char text[256];
    ASSERT_EQ(GetAuthString(text, sizeof text), 0);
    EXPECT_STREQ(text, "TARVIK_P_LOGIN=renewed");
}

TEST_F(Refresh, Site2RealWritesOnlyItsLoginCookie) {
    portal_.Route(kRefreshPage, Answer("0|a|b|c"));
    SignInSite2(0x202);
    {
        pelauth::PelLock guard(&pelauth::Library().lock, -1);
        pelauth::SetCookies(pelauth::Library(), "TARVIK_P_LOGIN=v1; EXTRA=e; TARVIK_P_LOGIN_ALPHA=a");
    }
    EXPECT_EQ(PelForceAuthRefresh("mem01"), 0);
    auto requests = portal_.RequestsFor(kRefreshPage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Cookie"), "TARVIK_P_LOGIN=v1");
}

TEST_F(Refresh, Site2BetaWritesEveryPair) {
    portal_.Route(kRefreshPage, Answer("0|a|b|c"));
    SignInSite2(0x302);
    {
        pelauth::PelLock guard(&pelauth::Library().lock, -1);
        pelauth::SetCookies(pelauth::Library(), "TARVIK_P_LOGIN=v1; EXTRA=e");
    }
    EXPECT_EQ(PelForceAuthRefresh("mem01"), 0);
    auto requests = portal_.RequestsFor(kRefreshPage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Cookie"), "TARVIK_P_LOGIN=v1; EXTRA=e");
}

TEST_F(Refresh, Site1NeverWritesTheSecurityCookie) {
    PointAtStub(portal_, 1, 0x200);
    portal_.Route("/cookierefresh.tarvik", Answer("ok"));
    ASSERT_EQ(PelAuthInit("K_GAME", 0x201), 0);
    {
        pelauth::PelLock guard(&pelauth::Library().lock, -1);
        pelauth::SetCookies(pelauth::Library(), "pmDomain=d; SECURITY=s; security=t; login=l");
    }
    EXPECT_EQ(PelForceAuthRefresh("mem01"), 0);
    auto requests = portal_.RequestsFor("/cookierefresh.tarvik");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Cookie"), "pmDomain=d; login=l");
    char text[256];
    ASSERT_EQ(GetAuthString(text, sizeof text), 0);
    EXPECT_STREQ(text, "pmDomain=d; login=l; ");
}

TEST_F(Refresh, Site3FormatsTheMemberIdIntoThePath) {
    PointAtStub(portal_, 3, 0x200);
    portal_.Route("/publish/PelmoraPubCookieCheck.tarvik", Answer("ok"));
    ASSERT_EQ(PelAuthInit("K_GAME", 0x203), 0);
    {
        pelauth::PelLock guard(&pelauth::Library().lock, -1);
        pelauth::SetCookies(pelauth::Library(), "login=l");
    }
    EXPECT_EQ(PelForceAuthRefresh("mem 01&x"), 0);
    auto requests = portal_.RequestsFor("/publish/PelmoraPubCookieCheck.tarvik");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/publish/PelmoraPubCookieCheck.tarvik?method=refresh&pelid=mem%2001%26x");
}

TEST_F(Refresh, WithoutCookieSetTheThreadEndsAtOnceAndIsNotRestarted) {
    PointAtStub(portal_, 2, 0x200);
    ASSERT_EQ(PelAuthInit("K_GAME", 0x202), 0);
    EXPECT_EQ(PelAuthStopRefresh(), 0);  // nothing running: returns at once
    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Ended(); }));
    ASSERT_EQ(PelAuthForClientGameString(kSite2Real), 0);
    EXPECT_EQ(PelAuthRefresh("mem01"), 0);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(PelAuthStopRefresh(), 0);
}

TEST_F(Refresh, StopEndsAWaitingThread) {
    // A long period: the stop must wake the thread, not the period.
    PointAtStub(portal_, 2, 0x200, 600000);
    portal_.Route(kRefreshPage, Answer("0|a|b|c"));
    ASSERT_EQ(PelAuthInitGameString(kSite2Real), 0);
    ASSERT_EQ(PelAuthForClientGameString(kSite2Real), 0);
    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Requests() == 1; }));
    EXPECT_EQ(PelAuthStopRefresh(), 0);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(Requests(), 1u);
}

TEST_F(Refresh, StopCancelsARequestUnderWay) {
    httpstub::Reply stall = Answer("0|a|b|c");
    stall.stallBeforeHeaderMs = -1;  // never answers while the portal runs
    portal_.Route(kRefreshPage, stall);
    SignInSite2();
    ASSERT_EQ(PelAuthRefresh("mem01"), 0);
    ASSERT_TRUE(Eventually([&] { return Requests() == 1; }));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(PelAuthStopRefresh(), 0);
    EXPECT_TRUE(Ended());
    // Well below the request's 60 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
