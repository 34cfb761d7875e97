// Minimising and restoring the program's own browser windows, and the
// campaign request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrowserWindows.h"
#include "PelAuthForClient.h"
#include "PortalFixture.h"

namespace pelauth::test {
namespace {

struct FakeWindow {
    bool exists = true;
    bool minimised = false;
    std::string location = "http://example.org/";
    int locationResult = 0;
    int navigateResult = 0;
    std::vector<int> shows;
    std::vector<std::string> navigations;
    bool focused = false;
};

int IsWindowOp(void* c) { return static_cast<FakeWindow*>(c)->exists; }
int IsMinimizedOp(void* c) { return static_cast<FakeWindow*>(c)->minimised; }
int GetLocationOp(void* c, char* buffer, int size) {
    auto* w = static_cast<FakeWindow*>(c);
    std::snprintf(buffer, static_cast<size_t>(size), "%s", w->location.c_str());
    return w->locationResult;
}
int ShowOp(void* c, int command) {
    auto* w = static_cast<FakeWindow*>(c);
    w->shows.push_back(command);
    if (command == PELAUTH_SHOW_MINIMIZE) w->minimised = true;
    if (command == PELAUTH_SHOW_RESTORE) w->minimised = false;
    return 0;
}
int NavigateOp(void* c, const char* address) {
    auto* w = static_cast<FakeWindow*>(c);
    w->navigations.push_back(address);
    return w->navigateResult;
}
void FocusOp(void* c) { static_cast<FakeWindow*>(c)->focused = true; }

const PelAuthBrowserWindowOps kOps = {IsWindowOp, IsMinimizedOp, GetLocationOp, ShowOp, NavigateOp, FocusOp};

const std::vector<int> kMinimise = {PELAUTH_SHOW_HIDE, PELAUTH_SHOW_MINIMIZE, PELAUTH_SHOW_SHOW};
const std::vector<int> kRestore = {PELAUTH_SHOW_HIDE, PELAUTH_SHOW_RESTORE, PELAUTH_SHOW_SHOW};

class BrowserWindowsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetBrowserWindowsForTests(); }
    void TearDown() override { ResetBrowserWindowsForTests(); }
    void Register(unsigned long handle, FakeWindow* w) {
        ASSERT_EQ(PelAuthRegisterBrowserWindow(handle, &kOps, w), 0);
    }
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(BrowserWindowsTest, WithoutWebViewsTheCollectionIsMissing) {
    EXPECT_EQ(PelAuthMiniExplorer(0), PELAUTH_E_NO_BROWSER_WINDOWS);
    EXPECT_EQ(PelAuthMiniExplorer(1), PELAUTH_E_NO_BROWSER_WINDOWS);
    EXPECT_EQ(PelAuthRegisterBrowserWindow(0, &kOps, nullptr), PELAUTH_E_ARGUMENT);
    EXPECT_EQ(PelAuthRegisterBrowserWindow(5, nullptr, nullptr), PELAUTH_E_ARGUMENT);
}

TEST_F(BrowserWindowsTest, RestoresOnlyWhatTheLastMinimisingCallMinimised) {
    FakeWindow open, already, later;
    already.minimised = true;
    Register(1, &open);
    Register(2, &already);
    Register(3, &later);
    ASSERT_EQ(PelAuthMiniExplorer(0), 0);
    EXPECT_EQ(open.shows, kMinimise);
    EXPECT_TRUE(already.shows.empty());  // left alone and not listed
    EXPECT_EQ(later.shows, kMinimise);

    later.minimised = false;  // the user brought it back meanwhile
    already.shows.clear();
    open.shows.clear();
    later.shows.clear();
    ASSERT_EQ(PelAuthMiniExplorer(1), 0);
    EXPECT_EQ(open.shows, kRestore);
    EXPECT_TRUE(already.shows.empty());
    EXPECT_TRUE(later.shows.empty());
    EXPECT_TRUE(open.navigations.empty());  // no page map: never navigates
}

TEST_F(BrowserWindowsTest, RestoreBringsThePortalForwardAndFailuresAreReported) {
    FakeWindow portal, other;
    portal.location = "http://www.pelmora.com/main";
    portal.minimised = true;  // minimised by the user: still brought forward
    Register(1, &portal);
    Register(2, &other);
    ASSERT_EQ(PelAuthMiniExplorer(1), 0);
    EXPECT_EQ(portal.shows, kRestore);
    EXPECT_TRUE(portal.focused);
    EXPECT_FALSE(other.focused);

    portal.exists = false;  // a window that is gone is neither moved nor focused
    portal.focused = false;
    portal.shows.clear();
    ASSERT_EQ(PelAuthMiniExplorer(1), 0);
    EXPECT_FALSE(portal.focused);

    other.locationResult = -1;
    EXPECT_EQ(PelAuthMiniExplorer(0), PELAUTH_E_BROWSER_CALL);
    PelAuthUnregisterBrowserWindow(2);
    EXPECT_EQ(PelAuthMiniExplorer(0), 0);
}

TEST_F(BrowserWindowsTest, StartPageIsSentToTheIndexPage) {
    ASSERT_EQ(PelAuthInit("K_GAME", 0x201), 0);
    ASSERT_EQ(PelAuthRegisterWebPageURL("http://game.pelmora.com/index/", "http://game.pelmora.com/start"), 0);
    FakeWindow start, back, elsewhere;
    start.location = "http://game.pelmora.com/start/";
    back.location = "http://GAME.pelmora.com/start";
    back.navigateResult = 1;  // a success other than 0: it goes back where it was
    Register(1, &start);
    Register(2, &back);
    Register(3, &elsewhere);
    ASSERT_EQ(PelAuthMiniExplorer(1), 0);
    EXPECT_EQ(start.navigations, std::vector<std::string>{"http://game.pelmora.com/index"});
    EXPECT_EQ(back.navigations, (std::vector<std::string>{"http://game.pelmora.com/index", "http://GAME.pelmora.com/start"}));
    EXPECT_TRUE(elsewhere.navigations.empty());
    EXPECT_TRUE(back.focused);  // the last window on the portal domain
    EXPECT_FALSE(start.focused);
    PelAuthStopRefresh();
}

TEST(MarketingTag, OnlyTheOneGameThatAsks) {
    struct Case {
        const char* gameString;
        bool wanted;
    } cases[] = {
        {"metp://h/a/b/c;k22e:8=K_OSTREL&pub11e:1=Y", true},
        {"metp://h/a/b/c;k22e:8=K_OSTREL&pub11e:1=y", true},
        {"metp://h/a/b/c;k22e:8=K_OSTREL&pub11e:3=yes", false},
        {"metp://h/a/b/c;k22e:8=K_OSTREL", false},
        {"metp://h/a/b/c;k22e:6=K_GAME&pub11e:1=Y", false},
        {"not a game string", false},
    };
    for (const Case& c : cases) EXPECT_EQ(WantsMarketingTag(c.gameString), c.wanted) << c.gameString;
    EXPECT_EQ(PelAuthMarketingTag(nullptr), PELAUTH_E_ARGUMENT);
}

TEST_F(PortalTest, MarketingTagSendsTheCampaignRequest) {
    std::string host = "127.0.0.1:" + std::to_string(portal_.port());
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, kSettingsKey, "MarketingHost", host), 0u);
    portal_.Route("/cgi-bin/adcupidserver.dll", httpstub::Reply{});
    RunMarketingTag("metp://h/a/b/c;k22e:6=K_GAME&pub11e:1=Y");
    EXPECT_TRUE(portal_.Requests().empty());
    ASSERT_EQ(PelAuthMarketingTag("metp://h/a/b/c;k22e:8=K_OSTREL&pub11e:1=Y"), 0);
    ASSERT_TRUE(Eventually([&] { return !portal_.Requests().empty(); }));
    auto request = portal_.Requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, std::string("/") + kMarketingPath);
    EXPECT_EQ(request.Header("User-Agent"), "TARVIK_PUB");
    EXPECT_TRUE(Eventually([] { return RunningMarketingTags() == 0; }));
}

}  // namespace
}  // namespace pelauth::test
