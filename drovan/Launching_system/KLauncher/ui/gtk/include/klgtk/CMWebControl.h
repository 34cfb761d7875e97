// CMWebControl: a web pane of the frame, a WebKitGTK view from the platform
// (plat/webview.h) placed on the frame's surface. It shares the platform
// cookie store, shows no context menu and offers pages no script object.
// GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "klui/Controls.h"
#include "klui/KLFrameModel.h"

namespace klgtk {

class CMWebControl : public klui::CMControl, public klui::IWebPane {
public:
    CMWebControl() = default;
    ~CMWebControl() override;
    CMWebControl(const CMWebControl&) = delete;
    CMWebControl& operator=(const CMWebControl&) = delete;

    // Makes the view and puts it into `parent` at the control's place. The
    // result tells whether a view exists (0), or -2 when none can be made.
    int Embed(GtkFixed* parent);
    // 0, or -5 without a view.
    int NavigateTo(const std::string& url);
    // 0, or -3 without a view.
    int RefreshPage();
    void Place(int x, int y, int width, int height);

    // IWebPane
    void Navigate(const std::string& url) override { NavigateTo(url); }
    void Show(bool visible) override;
    void Refresh() override { RefreshPage(); }

    GtkWidget* view() const { return view_; }
    std::string CurrentUrl() const;

    // While held, showing or hiding the view and blanking it ("about:blank")
    // wait; other navigations go on. Release applies what waited. A pane
    // switch holds both panes until the new page has loaded, so the old
    // page stays on screen meanwhile instead of an empty pane.
    void Hold();
    void Release();
    bool held() const { return held_; }
    // Called once when the next page other than "about:blank" has loaded
    // (or failed to load) in this view.
    void OnNextLoad(std::function<void()> done) { nextLoad_ = std::move(done); }

private:
    GtkFixed* parent_ = nullptr;
    GtkWidget* view_ = nullptr;  // owned by parent_ once added
    bool held_ = false;
    bool blankWaits_ = false;
    std::function<void()> nextLoad_;
};

}  // namespace klgtk
