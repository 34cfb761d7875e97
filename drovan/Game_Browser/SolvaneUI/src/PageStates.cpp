#include "PageStates.h"

#include "Navigation.h"
#include "ScriptText.h"
#include "UIInfo.h"
#include "mesilo/ZxLogger.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_pageStatesLog, "solvaneui");

}  // namespace

CPageStates::CPageStates(const CMngSolvaneUIInfo& info, IPageView* main, IPageView* start, IWindowActions& window,
                         std::function<int()> language)
    : info_(info), views_{main, start}, window_(window), language_(std::move(language)) {}

std::string CPageStates::BuiltinPage(int kind) const { return info_.Page(kind, language_ ? language_() : 0); }

void CPageStates::SetFore(int index) {
    fore_ = index;
    window_.SetForeBrowser(index);
}

void CPageStates::Start() {
    if (views_[1] != nullptr) views_[1]->Navigate(BuiltinPage(kPageStart));
    SetFore(1);
}

void CPageStates::Navigate(const std::string& url) {
    state_ = kStateLoading;
    ++generation_;
    if (views_[0] != nullptr) views_[0]->Navigate(url);
}

void CPageStates::OnPageLoaded(int browser) {
    if (browser != 0) return;
    if (state_ == kStateLoading) {
        state_ = kStateShown;
        SetFore(0);
        window_.ShowForeground();
    } else if (state_ == kStateServerError) {
        if (views_[0] == nullptr) return;
        const unsigned generation = generation_;
        views_[0]->ReadMainResource([this, generation](std::string page) {
            if (generation != generation_ || state_ != kStateServerError) return;
            if (HasKeepPageMarker(page)) {
                state_ = kStateKeptErrorPage;
                SetFore(0);
            } else {
                Navigate(BuiltinPage(kPageServerError));
                SetFore(1);
            }
            window_.ShowForeground();
        });
    }
}

void CPageStates::OnUnreachable() { Navigate(BuiltinPage(kPageUnreachable)); }

void CPageStates::OnServerError() { state_ = kStateServerError; }

void CPageStates::CallJavaScript(const std::string& script) {
    if (script.empty()) return;
    MESILO_ZXLOG(s_pageStatesLog, mesilo::Logger::Level::Debug) << "CalledScript : " << script;
    if (views_[0] != nullptr) views_[0]->RunScript(script);
}

void CPageStates::OnExLauncherStep(const std::string& step, const std::string& gameId) {
    CallJavaScript(ScriptCall("OnExLauncherStep", {step, gameId}));
}

void CPageStates::OnProgressInfo(const std::string& function, const std::string& text) {
    const std::string script = ScriptCall(function, {text});
    if (script.empty()) {
        MESILO_ZXLOG(s_pageStatesLog, mesilo::Logger::Level::Warn)
            << "progressinfo\tnot a function name: " << function;
        return;
    }
    CallJavaScript(script);
}

void CPageStates::OnExLauncherError(const std::string& code, const std::string& text) {
    CallJavaScript(ScriptCall("OnExLauncherError", {code, text}));
}

bool CPageStates::OnCloseCommand() {
    if (state_ == kStateLoading || state_ == kStateShown) {
        window_.Hide();
        return true;
    }
    window_.CloseFramework();
    window_.DestroyWindow();
    return false;
}

void CPageStates::CallTrayIcon(int command) {
    if (command == kTrayClose) {
        window_.CloseFramework();
        return;
    }
    const std::string script = "OnTrayIcon(" + JsString(std::to_string(command)) + ")";
    IPageView* view = state_ == kStateLoading ? views_[1] : state_ == kStateShown ? views_[0] : nullptr;
    if (view != nullptr) view->RunScript(script);
}

}  // namespace solvaneui
