// CMWebControl: a web pane of the frame, a WebKitGTK view from the platform
// (plat/webview.h) placed on the frame's surface. It shares the platform
// cookie store, shows no context menu and offers pages no script object.
// GTK thread only.
#pragma once

#include <gtk/gtk.h>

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

private:
    GtkFixed* parent_ = nullptr;
    GtkWidget* view_ = nullptr;  // owned by parent_ once added
};

}  // namespace klgtk
