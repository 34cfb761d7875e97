#include "klgtk/CMWebControl.h"

#include "plat/webview.h"

namespace klgtk {

CMWebControl::~CMWebControl() {
    if (view_ == nullptr) return;
    // A load already queued for the view may be delivered after we are
    // gone (the parent still holds the view): it must find no handler.
    plat::webview::SetLoadHandler(view_, nullptr);
    g_object_unref(view_);
}

int CMWebControl::Embed(GtkFixed* parent) {
    parent_ = parent;
    void* v = plat::webview::Create();
    if (v == nullptr) return -2;
    view_ = GTK_WIDGET(v);
    // Our own reference: the view outlives a removal from the parent.
    g_object_ref_sink(view_);
    gtk_widget_set_size_request(view_, width(), height());
    gtk_fixed_put(parent_, view_, x(), y());
    if (visible()) gtk_widget_show(view_);
    plat::webview::SetLoadHandler(view_, [this](const plat::webview::LoadEvent& e) {
        if (e.url == "about:blank" || !nextLoad_) return;
        std::function<void()> done = std::move(nextLoad_);
        nextLoad_ = nullptr;
        done();
    });
    return 0;
}

void CMWebControl::Hold() { held_ = true; }

void CMWebControl::Release() {
    if (!held_) return;
    held_ = false;
    if (view_ == nullptr) return;
    if (visible()) {
        gtk_widget_show(view_);
    } else {
        gtk_widget_hide(view_);
    }
    if (blankWaits_) plat::webview::Navigate(view_, "about:blank");
    blankWaits_ = false;
}

int CMWebControl::NavigateTo(const std::string& url) {
    if (view_ == nullptr) return -5;
    if (held_ && url == "about:blank") {
        blankWaits_ = true;
        return 0;
    }
    blankWaits_ = false;
    return plat::webview::Navigate(view_, url) ? 0 : -6;
}

int CMWebControl::RefreshPage() {
    if (view_ == nullptr) return -3;
    plat::webview::Reload(view_);
    return 0;
}

void CMWebControl::Place(int x, int y, int width, int height) {
    Move(x, y, width, height);
    if (view_ != nullptr && parent_ != nullptr) {
        gtk_fixed_move(parent_, view_, x, y);
        gtk_widget_set_size_request(view_, width, height);
    }
}

void CMWebControl::Show(bool visible) {
    klui::CMControl::Show(visible);
    if (view_ == nullptr || held_) return;
    if (visible) {
        gtk_widget_show(view_);
    } else {
        gtk_widget_hide(view_);
    }
}

std::string CMWebControl::CurrentUrl() const { return plat::webview::CurrentUrl(view_); }

}  // namespace klgtk
