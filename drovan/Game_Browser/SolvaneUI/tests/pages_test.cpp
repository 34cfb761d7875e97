// The main window's page logic with fake views and a fake window.
#include <gtest/gtest.h>

#include "Navigation.h"
#include "PageStates.h"
#include "UIInfo.h"

namespace {

using namespace solvaneui;

class FakeView : public IPageView {
public:
    void Navigate(const std::string& url) override { navigations.push_back(url); }
    void RunScript(const std::string& script) override { scripts.push_back(script); }
    void ReadMainResource(std::function<void(std::string)> done) override {
        if (deferred) {
            pending = std::move(done);
        } else {
            done(resource);
        }
    }
    std::vector<std::string> navigations, scripts;
    std::string resource;
    bool deferred = false;
    std::function<void(std::string)> pending;
};

class FakeWindow : public IWindowActions {
public:
    void ShowForeground() override { log.push_back("show"); }
    void Minimize() override { log.push_back("minimize"); }
    void Hide() override { log.push_back("hide"); }
    void SetForeBrowser(int index) override { log.push_back("fore" + std::to_string(index)); }
    void CloseFramework() override { log.push_back("closeframework"); }
    void DestroyWindow() override { log.push_back("destroy"); }
    std::vector<std::string> log;
};

class PagesTest : public ::testing::Test {
protected:
    PagesTest() {
        info_.ParseText(R"(<solvane><solvaneui><sitecode nation="usa" type="real" site="1st"/>)"
                        R"(<window width="950" height="630"/><title left="0" top="0" right="9" bottom="9"/>)"
                        R"(</solvaneui></solvane>)");
    }
    // Brings the main page to a state: 0 none, 1 loading, 2 shown, 3 server error.
    void Reach(int state) {
        pages_.Start();
        if (state >= 1) pages_.Navigate("https://www.ozzo.com/");
        if (state == 2) pages_.OnPageLoaded(0);
        if (state == 3) pages_.OnServerError();
        ASSERT_EQ(pages_.state(), state);
        window_.log.clear();
    }

    CMngSolvaneUIInfo info_;
    FakeView main_, start_;
    FakeWindow window_;
    int language_ = 0;
    CPageStates pages_{info_, &main_, &start_, window_, [this] { return language_; }};
};

TEST_F(PagesTest, StartShowsTheStartPageThenThePortalPage) {
    pages_.Start();
    EXPECT_EQ(start_.navigations, std::vector<std::string>{"solvaneres://pages/110"});
    EXPECT_EQ(pages_.foreBrowser(), 1);
    pages_.Navigate("https://www.ozzo.com/");
    EXPECT_EQ(pages_.state(), kStateLoading);
    pages_.OnPageLoaded(1);  // the start page's load does not count
    EXPECT_EQ(pages_.state(), kStateLoading);
    pages_.OnPageLoaded(0);
    EXPECT_EQ(pages_.state(), kStateShown);
    EXPECT_EQ(pages_.foreBrowser(), 0);
    EXPECT_EQ(window_.log.back(), "show");
}

TEST_F(PagesTest, CloseCommandByState) {
    struct Row {
        int state;
        bool hidden;
        std::vector<std::string> log;
    };
    for (const Row& row : {Row{0, false, {"closeframework", "destroy"}}, Row{1, true, {"hide"}},
                           Row{2, true, {"hide"}}, Row{3, false, {"closeframework", "destroy"}}}) {
        SCOPED_TRACE(row.state);
        FakeView main, start;
        FakeWindow window;
        CPageStates pages(info_, &main, &start, window, [] { return 0; });
        pages.Start();
        if (row.state >= 1) pages.Navigate("https://www.ozzo.com/");
        if (row.state == 2) pages.OnPageLoaded(0);
        if (row.state == 3) pages.OnServerError();
        window.log.clear();
        EXPECT_EQ(pages.OnCloseCommand(), row.hidden);
        EXPECT_EQ(window.log, row.log);
    }
}

TEST_F(PagesTest, ServerErrorPageWithAndWithoutTheMarker) {
    struct Row {
        const char* what;
        std::string page;
        bool kept;
    };
    const std::string marker = kKeepPageMarker;
    const std::vector<Row> rows = {
        {"marker", "<html>" + marker + "<p>404</p></html>", true},
        {"marker at the end of the window", std::string(kMarkerWindow - marker.size(), 'x') + marker, true},
        {"marker past the window", std::string(kMarkerWindow - marker.size() + 1, 'x') + marker, false},
        {"no marker", "<html><p>Not Found</p></html>", false},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeView main, start;
        FakeWindow window;
        CPageStates pages(info_, &main, &start, window, [] { return 2; });
        pages.Start();
        pages.Navigate("https://www.ozzo.com/missing");
        // A finished load with HTTP 404: error first, then the page.
        ASSERT_EQ(ClassifyStatus(404), LoadOutcome::kServerError);
        pages.OnServerError();
        main.resource = row.page;
        pages.OnPageLoaded(0);
        if (row.kept) {
            EXPECT_EQ(pages.state(), kStateKeptErrorPage);
            EXPECT_EQ(pages.foreBrowser(), 0);
            EXPECT_EQ(main.navigations.size(), 1u);
        } else {
            EXPECT_EQ(pages.state(), kStateLoading);
            EXPECT_EQ(pages.foreBrowser(), 1);
            EXPECT_EQ(main.navigations.back(), "solvaneres://pages/112");
        }
        EXPECT_EQ(window.log.back(), "show");
    }
}

TEST_F(PagesTest, LateResourceOfAnOlderPageIsDropped) {
    Reach(3);
    main_.deferred = true;
    pages_.OnPageLoaded(0);
    pages_.Navigate("https://www.ozzo.com/next");
    main_.pending("no marker here");
    EXPECT_EQ(pages_.state(), kStateLoading);
    EXPECT_EQ(main_.navigations.back(), "https://www.ozzo.com/next");
}

TEST_F(PagesTest, LoadOutcomes) {
    struct Status {
        int code;
        LoadOutcome outcome;
    };
    for (const Status& s : {Status{0, LoadOutcome::kNone}, Status{200, LoadOutcome::kNone},
                            Status{399, LoadOutcome::kNone}, Status{400, LoadOutcome::kServerError},
                            Status{404, LoadOutcome::kServerError}, Status{505, LoadOutcome::kServerError},
                            Status{506, LoadOutcome::kNone}}) {
        EXPECT_EQ(ClassifyStatus(s.code), s.outcome) << s.code;
    }
    EXPECT_EQ(ClassifyLoadFailure(true, false), LoadOutcome::kUnreachable);
    EXPECT_EQ(ClassifyLoadFailure(true, true), LoadOutcome::kNone);
    EXPECT_EQ(ClassifyLoadFailure(false, false), LoadOutcome::kNone);

    // An unreachable page brings the built-in page 111 into the main browser.
    Reach(2);
    pages_.OnUnreachable();
    EXPECT_EQ(main_.navigations.back(), "solvaneres://pages/111");
    EXPECT_EQ(pages_.state(), kStateLoading);
    pages_.OnPageLoaded(0);
    EXPECT_EQ(pages_.state(), kStateShown);
}

TEST_F(PagesTest, TrayCommandsRunInThePageOfTheState) {
    Reach(1);
    pages_.CallTrayIcon(kTrayNormalize);
    EXPECT_EQ(start_.scripts, std::vector<std::string>{"OnTrayIcon(\"50001\")"});
    pages_.OnPageLoaded(0);
    pages_.CallTrayIcon(50004);
    EXPECT_EQ(main_.scripts, std::vector<std::string>{"OnTrayIcon(\"50004\")"});
    pages_.CallTrayIcon(kTrayClose);
    EXPECT_EQ(window_.log.back(), "closeframework");
    pages_.OnServerError();
    pages_.CallTrayIcon(kTrayNormalize);  // state 3: nowhere
    EXPECT_EQ(main_.scripts.size(), 1u);
    EXPECT_EQ(start_.scripts.size(), 1u);
}

TEST_F(PagesTest, LauncherNoticesBecomeScriptCallsWithWholeTexts) {
    Reach(2);
    pages_.OnProgressInfo("setActionText", "abc");
    pages_.OnProgressInfo("setActionText", "a'b\\c");
    pages_.OnProgressInfo("alert(1);x", "abc");  // not a function name: dropped
    pages_.OnExLauncherStep("it's", "line\nbreak");
    pages_.OnExLauncherError("-1", "\"quoted\"");
    EXPECT_EQ(main_.scripts, (std::vector<std::string>{
                                 "setActionText(\"abc\")",
                                 "setActionText(\"a'b\\\\c\")",
                                 "OnExLauncherStep(\"it's\",\"line\\nbreak\")",
                                 "OnExLauncherError(\"-1\",\"\\\"quoted\\\"\")",
                             }));
}

}  // namespace
