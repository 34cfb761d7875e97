// CWndSolvaneUI: the UI service's main window "solvaneuimain" with its two
// web views (0: the portal's pages, 1: the built-in start page), the page
// logic and the tray icon. A platform window on the UI thread receives the
// private messages; with a display the GTK window shows the views. Without
// one (or PELMORA_HEADLESS=1) the platform window and the tray recorder run
// alone, so the message flow works the same.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "MngUIMessage.h"
#include "PageStates.h"
#include "plat/window.h"

namespace solvaneui {

class CMngResource;
class CMngSolvaneUIInfo;
class CMWebControlEx;

inline constexpr char kMainWindowClass[] = "solvaneuimain";
inline constexpr uint32_t kTrayIconId = 0;

class CWndSolvaneUI : public IWindowActions, public IMainWindow {
public:
    CWndSolvaneUI(const CMngSolvaneUIInfo& info, const CMngResource& resources, CMngUIMessage& messages);
    ~CWndSolvaneUI() override;
    CWndSolvaneUI(const CWndSolvaneUI&) = delete;
    CWndSolvaneUI& operator=(const CWndSolvaneUI&) = delete;

    // Makes the window on the calling thread (the UI thread); `withViews`
    // on the process's GTK thread, whose main loop then serves the window
    // (its quit message ends the window's run there). False when the
    // window cannot be made.
    bool Create(bool withViews);
    // Without views: serves the calling thread's window messages until the
    // window is destroyed.
    void Run();

    plat::Hwnd Window() const { return hwnd_; }
    CPageStates& Pages() { return *pages_; }
    // The GTK objects, for tests (null without views).
    void* Toplevel() const { return toplevel_; }
    void* View(int index) const;

    // IMainWindow: from any thread.
    void Deliver(uint32_t message, const std::string& first, const std::string& second) override;
    void Close() override;

    // IWindowActions: UI thread.
    void ShowForeground() override;
    void Minimize() override;
    void Hide() override;
    void SetForeBrowser(int index) override;
    void CloseFramework() override;
    void DestroyWindow() override;

    // Load outcomes of a view (UI thread).
    void OnViewLoaded(int index, int httpStatus);
    void OnViewFailed(int index, bool networkError, bool cancelled);

private:
    intptr_t Proc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    intptr_t OnTrayNotify(uint32_t id, uint32_t mouse);

    const CMngSolvaneUIInfo& info_;
    const CMngResource& resources_;
    CMngUIMessage& messages_;
    plat::Hwnd hwnd_ = 0;
    bool gtk_ = false;
    bool trayAdded_ = false;
    void* toplevel_ = nullptr;  // GtkWidget*
    std::array<std::unique_ptr<CMWebControlEx>, 2> browsers_;
    std::unique_ptr<CPageStates> pages_;
};

}  // namespace solvaneui
