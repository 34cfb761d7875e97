// The main window's page logic: which browser shows, the state of the main
// page, and what the private messages do to pages. The window and the two
// browsers are reached through small interfaces, so this runs the same with
// real web views and with test fakes. UI thread only.
#pragma once

#include <functional>
#include <string>

namespace solvaneui {

class CMngSolvaneUIInfo;

// One browser as the page logic uses it.
class IPageView {
public:
    virtual ~IPageView() = default;
    virtual void Navigate(const std::string& url) = 0;
    virtual void RunScript(const std::string& script) = 0;
    // Hands the loaded main resource (what the view itself received) to
    // `done`, maybe later; "" when there is none.
    virtual void ReadMainResource(std::function<void(std::string)> done) = 0;
};

// The window as the page logic acts on it.
class IWindowActions {
public:
    virtual ~IWindowActions() = default;
    virtual void ShowForeground() = 0;  // show normally, raise and activate
    virtual void Minimize() = 0;
    virtual void Hide() = 0;  // to the tray
    virtual void SetForeBrowser(int index) = 0;
    virtual void CloseFramework() = 0;  // "closeframework" to the runtime
    virtual void DestroyWindow() = 0;   // ends the service's loop
};

enum PageState { kStateNone = 0, kStateLoading = 1, kStateShown = 2, kStateServerError = 3, kStateKeptErrorPage = 5 };

// Tray commands.
inline constexpr int kTrayNormalize = 50001;
inline constexpr int kTrayClose = 50006;

class CPageStates {
public:
    // `language` gives the current language code when a built-in page is chosen.
    CPageStates(const CMngSolvaneUIInfo& info, IPageView* main, IPageView* start, IWindowActions& window,
                std::function<int()> language);

    int state() const { return state_; }
    int foreBrowser() const { return fore_; }

    // Creation: browser 1 gets the start page and shows.
    void Start();
    // 1127 and every navigation of the main browser: state 1.
    void Navigate(const std::string& url);
    // 1133 (only browser 0 counts).
    void OnPageLoaded(int browser);
    // 1131: the built-in page for unreachable pages.
    void OnUnreachable();
    // 1132: the page is a server's error.
    void OnServerError();
    // 1124, 1126, 1134: script calls in browser 0, texts as string literals.
    void OnExLauncherStep(const std::string& step, const std::string& gameId);
    void OnProgressInfo(const std::string& function, const std::string& text);
    void OnExLauncherError(const std::string& code, const std::string& text);
    // The window's close command: hides in states 1 and 2 (true), else ends
    // the framework and destroys the window (false).
    bool OnCloseCommand();
    // A tray or menu command: 50006 ends the framework; others run
    // OnTrayIcon in the page of the current state.
    void CallTrayIcon(int command);
    // Runs script in browser 0.
    void CallJavaScript(const std::string& script);

private:
    void SetFore(int index);
    std::string BuiltinPage(int kind) const;

    const CMngSolvaneUIInfo& info_;
    IPageView* views_[2];
    IWindowActions& window_;
    std::function<int()> language_;
    int state_ = kStateNone;
    int fore_ = 1;
    unsigned generation_ = 0;  // navigations so far; a late resource read for an older page is dropped
};

}  // namespace solvaneui
