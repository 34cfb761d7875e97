// webview: WebKitGTK views for programs with a GTK user interface.
//
// A view is a GtkWidget (handed out as void*, so callers need no WebKit
// headers) made by the GTK helper library libplatform_gtk.so. All views of
// a process share one web context whose cookies are the platform cookie
// store's (plat/inet.h): the store's cookies, the jar's and this process's
// session cookies, are copied into the view before every navigation, and
// cookies that pages set are written back to the store. Views show no
// context menu and offer pages no script object. Everything here must be
// called on the GTK thread, after gtk_init.
#pragma once

#include <string>

namespace plat::webview {

// Whether views can be made: a display, the helper library and WebKit.
bool Available();

// A new view (a GtkWidget*, with a floating reference as GTK widgets
// have), or nullptr when views are not available.
void* Create();

// Loads an address (about:blank included) after taking over the store's
// cookies. False for a null view.
bool Navigate(void* view, const std::string& url);

// Loads the current page again. False for a null view.
bool Reload(void* view);

// The view's current address ("" before any).
std::string CurrentUrl(void* view);

}  // namespace plat::webview
