// webview: WebKitGTK views for programs with a GTK user interface.
//
// A view is a GtkWidget (handed out as void*, so callers need no WebKit
// headers) made by the GTK helper library libplatform_gtk.so. All views of
// a process share one web context whose cookies are the platform cookie
// store's (plat/inet.h): the store's cookies, the jar's and this process's
// session cookies, are copied into the view before every navigation, and
// cookies that pages set are written back to the store. Views show no
// context menu and offer pages no script object unless a bridge is turned
// on for that view (below). Everything here must be called on the GTK
// thread, after gtk_init; handlers are called there too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::webview {

// Whether views can be made: a display, the helper library and WebKit.
bool Available();

// A new view (a GtkWidget*, with a floating reference as GTK widgets
// have), or nullptr when views are not available.
void* Create();

// Server certificates that chain to a root in this PEM file are accepted
// for https pages besides those the system trusts (a local portal or test
// server signs with a CA of its own; the settings name it as "CAFile"). The
// check runs when the engine refuses a certificate: the certificate must
// verify for the page's host against the file, and is then allowed for that
// host only. "" turns it off. False when views are not available or the
// file cannot be read.
bool TrustExtraRoots(const std::string& pemFile);

// Loads an address (about:blank included) after taking over the store's
// cookies. False for a null view.
bool Navigate(void* view, const std::string& url);

// Loads the current page again. False for a null view.
bool Reload(void* view);

// The colour the view shows where no page has painted yet (before its first
// page, and behind a page without a background of its own); rgb 0xRRGGBB.
// False for a null view.
bool SetBackground(void* view, uint32_t rgb);

// The view's current address ("" before any).
std::string CurrentUrl(void* view);

// Runs script in the view's top document; its result is not kept. False
// for a null view.
bool RunScript(void* view, const std::string& script);

// The end of a top-level load. A load that fails reports kFailed only (no
// kFinished follows, and the view shows no error page of its own while a
// handler is set); httpStatus is the main resource's status (0 when the
// address is not HTTP).
struct LoadEvent {
    enum Kind { kFinished, kFailed } kind = kFinished;
    std::string url;
    int httpStatus = 0;
    bool networkError = false;  // failed in the network layer (host, connection, TLS...)
    bool cancelled = false;     // stopped, or replaced by another navigation
    std::string message;
};
bool SetLoadHandler(void* view, std::function<void(const LoadEvent&)> handler);

// Navigations the view is asked to make (links, scripts, forms, new
// windows), in every frame. topFrame is true only when the request is known
// to come from the top-level document: a link click there that the bridge
// caught (see Bridge::commandPrefixes), or a navigation of the top-level
// document to a command scheme, known once it had an answer, while no
// frame's document has loaded into that document (pageUrl is then the page
// shown when it was asked for; such a request is told after the fact, and
// the answer is ignored). The web engine names the frame a navigation
// targets, not the one that started it, and a frame may navigate the top
// ("top.location = ..."): with frames present the initiator cannot be told.
// The engine does not tell the frame of other requests. Answer false to
// cancel the navigation.
struct NavigationRequest {
    std::string url;
    std::string frameName;  // the target frame's name, often ""
    bool topFrame = false;
    std::string pageUrl;    // see above; "" otherwise
};
bool SetNavigationPolicy(void* view, std::function<bool(const NavigationRequest&)> policy);

// The main resource of the current page as the view received it, handed
// to `done` later ("" when there is none). The view is not asked again.
bool ReadMainResource(void* view, std::function<void(std::string)> done);

// A script object for the pages of one view (window.<objectName>), whose
// methods answer synchronously: each call is a synchronous request to a
// URI scheme of the platform that carries the view's number, a random
// token of the view and the arguments (as text). The object is defined at
// document start only in top-level documents whose address matches one of
// urlPatterns (WebKit match patterns, e.g. "https://*.example.com/*"); the
// scheme answers only requests with the view's token while the view's
// current address passes pageAllowed. A call gives `call`'s JSON value to
// the script (nullopt: undefined).
struct Bridge {
    std::string objectName = "external";
    std::vector<std::string> methods;
    std::vector<std::string> urlPatterns;
    std::function<bool(const std::string& url)> pageAllowed;
    std::function<std::optional<std::string>(const std::string& method, const std::vector<std::string>& args)> call;
    // Link clicks in the top-level document whose address begins with one
    // of these (without regard to case) are not followed by the page but
    // handed to the navigation policy with topFrame true. A prefix that is
    // a scheme name also becomes a scheme of commands: a scripted
    // navigation to "<prefix>:..." from a page that passes pageAllowed goes
    // on until the engine tells its frame, then reaches the policy (top
    // frame, as above, or not, with pageUrl) and is never shown; the
    // policy's answer is not used then. From other pages such navigations
    // reach the policy at once, frame unknown.
    std::vector<std::string> commandPrefixes;
};
bool EnableBridge(void* view, Bridge bridge);

// Serves every address of `scheme` from code (pages built into a program):
// `serve` fills the MIME type and body, or answers false (not found). One
// server per scheme; a second registration answers false.
bool RegisterPageScheme(const std::string& scheme,
                        std::function<bool(const std::string& url, std::string* mime, std::string* body)> serve);

// The bridge's requests: "pelmora-bridge://v<view>/<method>?t=<token>"
// followed by one "&a=<argument>" per argument, percent-encoded.
inline constexpr char kBridgeScheme[] = "pelmora-bridge";
struct BridgeRequest {
    unsigned view = 0;
    std::string token;
    std::string method;
    std::vector<std::string> args;
};
// nullopt for anything that is not such a request (other scheme, bad
// view number, no or doubled token, bad escapes, empty method).
std::optional<BridgeRequest> DecodeBridgeRequest(std::string_view uri);
std::string EncodeBridgeRequest(const BridgeRequest& request);

}  // namespace plat::webview
