#include "plat/webview.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "plat/inet.h"
#include "plat/module.h"
#include "plat/random.h"

namespace plat::webview {

namespace {

// Entry points of libplatform_gtk.so (platform/gtk/webview_gtk.cpp).
using CookieSinkFn = void (*)(const char* url, const char* setCookieLine);
using SetCookieSinkFn = void (*)(CookieSinkFn);
using NewFn = void* (*)();
using LoadFn = int (*)(void* view, const char* uri, const char* cookieLines);
using ReloadFn = int (*)(void* view);
using UriFn = const char* (*)(void* view);

// The page hooks (optional entry points: an older helper lacks them).
struct Hooks {
    void (*load)(void* ctx, int failed, const char* url, int status, int networkError, int cancelled,
                 const char* message) = nullptr;
    int (*policy)(void* ctx, const char* url, const char* frameName) = nullptr;
    void (*gone)(void* ctx) = nullptr;
    void (*command)(void* ctx, const char* url, int fromTop) = nullptr;
};
using ResourceSink = void (*)(void* ctx, const char* data, size_t size);
using SchemeFn = int (*)(void* ctx, void* view, const char* uri, const char* origin, char** mime, char** body,
                         size_t* size);
using RunScriptFn = int (*)(void* view, const char* script);
using SetHooksFn = int (*)(void* view, const Hooks* hooks, void* ctx);
using ReadResourceFn = int (*)(void* view, ResourceSink sink, void* ctx);
using AddScriptFn = int (*)(void* view, const char* source, const char* patterns);
using RegisterSchemeFn = int (*)(const char* name, SchemeFn serve, void* ctx, int corsEnabled);
using MarkCommandSchemeFn = int (*)(const char* name);
using TrustRootsFn = int (*)(const char* pemFile);
using SetBackgroundFn = int (*)(void* view, unsigned rgb);

struct Helper {
    bool tried = false;
    NewFn create = nullptr;
    LoadFn load = nullptr;
    ReloadFn reload = nullptr;
    UriFn uri = nullptr;
    RunScriptFn runScript = nullptr;
    SetHooksFn setHooks = nullptr;
    ReadResourceFn readResource = nullptr;
    AddScriptFn addScript = nullptr;
    RegisterSchemeFn registerScheme = nullptr;
    MarkCommandSchemeFn markCommandScheme = nullptr;
    TrustRootsFn trustRoots = nullptr;
    SetBackgroundFn setBackground = nullptr;
};

// Cookies a page set, stored for every program of the user.
void StoreCookie(const char* url, const char* line) {
    if (url != nullptr && line != nullptr) inet::SetCookie(url, line);
}

Helper& H() {
    static std::mutex mu;
    static Helper h;
    std::lock_guard<std::mutex> lk(mu);
    if (!h.tried) {
        h.tried = true;
        auto self = ModulePathFromAddress(reinterpret_cast<const void*>(&Available));
        auto path = self.parent_path() / "libplatform_gtk.so";
        if (void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            auto sink = reinterpret_cast<SetCookieSinkFn>(dlsym(dl, "plat_gtk_webview_set_cookie_sink"));
            h.create = reinterpret_cast<NewFn>(dlsym(dl, "plat_gtk_webview_new"));
            h.load = reinterpret_cast<LoadFn>(dlsym(dl, "plat_gtk_webview_load"));
            h.reload = reinterpret_cast<ReloadFn>(dlsym(dl, "plat_gtk_webview_reload"));
            h.uri = reinterpret_cast<UriFn>(dlsym(dl, "plat_gtk_webview_uri"));
            h.runScript = reinterpret_cast<RunScriptFn>(dlsym(dl, "plat_gtk_webview_run_script"));
            h.setHooks = reinterpret_cast<SetHooksFn>(dlsym(dl, "plat_gtk_webview_set_hooks"));
            h.readResource = reinterpret_cast<ReadResourceFn>(dlsym(dl, "plat_gtk_webview_read_resource"));
            h.addScript = reinterpret_cast<AddScriptFn>(dlsym(dl, "plat_gtk_webview_add_script"));
            h.registerScheme = reinterpret_cast<RegisterSchemeFn>(dlsym(dl, "plat_gtk_webview_register_scheme"));
            h.markCommandScheme =
                reinterpret_cast<MarkCommandSchemeFn>(dlsym(dl, "plat_gtk_webview_mark_command_scheme"));
            h.trustRoots = reinterpret_cast<TrustRootsFn>(dlsym(dl, "plat_gtk_webview_trust_roots"));
            h.setBackground = reinterpret_cast<SetBackgroundFn>(dlsym(dl, "plat_gtk_webview_set_background"));
            if (sink == nullptr || h.create == nullptr || h.load == nullptr || h.reload == nullptr ||
                h.uri == nullptr) {
                h = Helper{true};
            } else {
                sink(&StoreCookie);
            }
        }
    }
    return h;
}

}  // namespace

bool Available() { return H().create != nullptr; }

void* Create() {
    Helper& h = H();
    return h.create ? h.create() : nullptr;
}

bool TrustExtraRoots(const std::string& pemFile) {
    Helper& h = H();
    return h.trustRoots != nullptr && h.trustRoots(pemFile.c_str()) != 0;
}

bool Navigate(void* view, const std::string& url) {
    Helper& h = H();
    if (view == nullptr || h.load == nullptr) return false;
    std::string cookies = inet::CookieStoreLines();
    return h.load(view, url.c_str(), cookies.c_str()) != 0;
}

bool Reload(void* view) {
    Helper& h = H();
    return view != nullptr && h.reload != nullptr && h.reload(view) != 0;
}

bool SetBackground(void* view, uint32_t rgb) {
    Helper& h = H();
    return view != nullptr && h.setBackground != nullptr && h.setBackground(view, rgb) != 0;
}

std::string CurrentUrl(void* view) {
    Helper& h = H();
    if (view == nullptr || h.uri == nullptr) return {};
    const char* u = h.uri(view);
    return u ? u : "";
}

}  // namespace plat::webview

// ---- Page hooks and the bridge. Everything below runs on the GTK thread.

namespace plat::webview {

namespace {

struct ViewState {
    void* view = nullptr;
    unsigned id = 0;
    std::string token;
    std::function<void(const LoadEvent&)> load;
    std::function<bool(const NavigationRequest&)> policy;
    std::unique_ptr<Bridge> bridge;
    // Command addresses let through to their answer, with the page shown
    // when each was asked for.
    std::multimap<std::string, std::string> pendingCommands;
};

std::map<void*, std::unique_ptr<ViewState>>& Views() {
    static std::map<void*, std::unique_ptr<ViewState>> views;
    return views;
}

ViewState* FindById(unsigned id) {
    for (auto& [view, state] : Views()) {
        if (state->id == id) return state.get();
    }
    return nullptr;
}

void OnLoad(void* ctx, int failed, const char* url, int status, int networkError, int cancelled, const char* message) {
    auto* state = static_cast<ViewState*>(ctx);
    if (!state->load) return;
    LoadEvent e;
    e.kind = failed != 0 ? LoadEvent::kFailed : LoadEvent::kFinished;
    e.url = url != nullptr ? url : "";
    e.httpStatus = status;
    e.networkError = networkError != 0;
    e.cancelled = cancelled != 0;
    e.message = message != nullptr ? message : "";
    auto handler = state->load;  // the handler may replace itself
    handler(e);
}

bool IsCommandAddress(const Bridge& bridge, const std::string& url);

int OnPolicy(void* ctx, const char* url, const char* frameName) {
    auto* state = static_cast<ViewState*>(ctx);
    if (!state->policy) return 1;
    const std::string address = url != nullptr ? url : "";
    if (state->bridge && IsCommandAddress(*state->bridge, address)) {
        // The engine names the frame of a scripted navigation only when its
        // answer comes (OnCommand): from a page that may send commands the
        // load goes on to there; from others it ends here.
        const std::string page = CurrentUrl(state->view);
        if (state->bridge->pageAllowed && state->bridge->pageAllowed(page)) {
            if (state->pendingCommands.size() >= 64) state->pendingCommands.clear();
            state->pendingCommands.emplace(address, page);
            return 1;
        }
    }
    NavigationRequest r;
    r.url = url != nullptr ? url : "";
    r.frameName = frameName != nullptr ? frameName : "";
    auto policy = state->policy;
    return policy(r) ? 1 : 0;
}

void OnGone(void* ctx) {
    auto* state = static_cast<ViewState*>(ctx);
    Views().erase(state->view);
}

// The answer of a command address let through by OnPolicy: now the engine
// tells whether the navigation was the top-level document's; it counts as
// the document's own only while no frame has loaded into it (a frame could
// have started it, and the engine does not tell who did).
void OnCommand(void* ctx, const char* url, int fromTop) {
    auto* state = static_cast<ViewState*>(ctx);
    const std::string address = url != nullptr ? url : "";
    auto pending = state->pendingCommands.find(address);
    if (pending == state->pendingCommands.end() || !state->policy) return;
    NavigationRequest r;
    r.url = address;
    r.topFrame = fromTop != 0;
    r.pageUrl = pending->second;
    state->pendingCommands.erase(pending);
    auto policy = state->policy;
    policy(r);
}

ViewState* StateOf(void* view) {
    Helper& h = H();
    if (view == nullptr || h.setHooks == nullptr) return nullptr;
    auto& views = Views();
    auto it = views.find(view);
    if (it != views.end()) return it->second.get();
    static unsigned next = 0;
    auto state = std::make_unique<ViewState>();
    state->view = view;
    state->id = ++next;
    unsigned char random[16];
    if (!RandomBytes(random, sizeof(random))) return nullptr;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char b : random) {
        state->token += kHex[b >> 4];
        state->token += kHex[b & 15];
    }
    Hooks hooks;
    hooks.load = OnLoad;
    hooks.policy = OnPolicy;
    hooks.gone = OnGone;
    hooks.command = OnCommand;
    if (h.setHooks(view, &hooks, state.get()) == 0) return nullptr;
    ViewState* raw = state.get();
    views[view] = std::move(state);
    return raw;
}

char* Copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

bool StartsNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// The scheme a command prefix names, lower-case ("" when the prefix is not
// a scheme name).
std::string CommandScheme(const std::string& prefix) {
    if (prefix.empty() || !std::isalpha(static_cast<unsigned char>(prefix[0]))) return {};
    std::string scheme;
    for (char c : prefix) {
        const auto b = static_cast<unsigned char>(c);
        if (!std::isalnum(b) && c != '+' && c != '-' && c != '.') return {};
        scheme += static_cast<char>(std::tolower(b));
    }
    return scheme;
}

// Answers a command address with nothing: the load exists only so that the
// engine names its frame, and its answer is never shown.
int ServeCommand(void*, void*, const char*, const char*, char** mime, char** body, size_t* size) {
    *mime = Copy("text/plain");
    *body = Copy("");
    *size = 0;
    return *mime != nullptr && *body != nullptr ? 1 : 0;
}

// An address of one of the bridge's command schemes ("xyz:..." for a
// prefix "xyz").
bool IsCommandAddress(const Bridge& bridge, const std::string& url) {
    for (const auto& prefix : bridge.commandPrefixes) {
        const std::string scheme = CommandScheme(prefix);
        if (!scheme.empty() && StartsNoCase(url, scheme + ":")) return true;
    }
    return false;
}

// The bridge scheme: answers a request only for the view that sent it,
// with that view's token, while its page is allowed.
int ServeBridge(void*, void* view, const char* uri, const char*, char** mime, char** body, size_t* size) {
    auto request = DecodeBridgeRequest(uri != nullptr ? uri : "");
    if (!request) return 0;
    ViewState* state = FindById(request->view);
    if (state == nullptr || state->view != view || !state->bridge || request->token != state->token) return 0;
    const Bridge& bridge = *state->bridge;
    if (!bridge.pageAllowed || !bridge.pageAllowed(CurrentUrl(view))) return 0;
    std::string json = "{}";
    if (request->method == "__navigate") {
        if (request->args.size() != 1) return 0;
        bool prefixed = false;
        for (const auto& p : bridge.commandPrefixes) prefixed = prefixed || StartsNoCase(request->args[0], p);
        if (!prefixed) return 0;
        NavigationRequest r;
        r.url = request->args[0];
        r.topFrame = true;
        bool allowed = true;
        if (state->policy) {
            auto policy = state->policy;
            allowed = policy(r);
        }
        json = allowed ? "{\"v\":true}" : "{\"v\":false}";
    } else {
        bool known = false;
        for (const auto& m : bridge.methods) known = known || m == request->method;
        if (!known || !bridge.call) return 0;
        auto call = bridge.call;  // the call may run a nested loop
        auto value = call(request->method, request->args);
        if (value) json = "{\"v\":" + *value + "}";
    }
    *mime = Copy("application/json");
    *body = Copy(json);
    *size = json.size();
    return *mime != nullptr && *body != nullptr ? 1 : 0;
}

// A JavaScript string literal of a text we made (names, hex token).
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

std::string BridgeScript(const ViewState& state, const Bridge& bridge) {
    std::string methods, prefixes;
    for (const auto& m : bridge.methods) methods += (methods.empty() ? "" : ",") + Quote(m);
    for (const auto& p : bridge.commandPrefixes) {
        std::string lower;
        for (char c : p) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        prefixes += (prefixes.empty() ? "" : ",") + Quote(lower);
    }
    return std::string("(function(){\n") + "if (window.top !== window) return;\n" +
           "var base = " + Quote(std::string(kBridgeScheme) + "://v" + std::to_string(state.id) + "/") + ";\n" +
           "var token = " + Quote(state.token) + ";\n" +
           "function call(m, args) {\n"
           "  var u = base + encodeURIComponent(m) + '?t=' + token;\n"
           "  for (var i = 0; i < args.length; i++) {\n"
           "    var a = args[i];\n"
           "    u += '&a=' + encodeURIComponent(a === undefined || a === null ? '' : String(a));\n"
           "  }\n"
           "  try {\n"
           "    var x = new XMLHttpRequest();\n"
           "    x.open('GET', u, false);\n"
           "    x.send(null);\n"
           "    if (!x.responseText) return undefined;\n"
           "    return JSON.parse(x.responseText).v;\n"
           "  } catch (e) { return undefined; }\n"
           "}\n"
           "var o = {};\n"
           "[" + methods + "].forEach(function(n) {\n"
           "  o[n] = function() { return call(n, Array.prototype.slice.call(arguments)); };\n"
           "});\n"
           "Object.freeze(o);\n"
           "try { Object.defineProperty(window, " + Quote(bridge.objectName) +
           ", {value: o, writable: false, configurable: false}); }\n"
           "catch (e) { window[" + Quote(bridge.objectName) + "] = o; }\n"
           "var prefixes = [" + prefixes + "];\n"
           "if (prefixes.length) document.addEventListener('click', function(e) {\n"
           "  var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;\n"
           "  if (!a) return;\n"
           "  var h = a.getAttribute('href') || '';\n"
           "  var l = h.toLowerCase();\n"
           "  for (var i = 0; i < prefixes.length; i++) {\n"
           "    if (l.indexOf(prefixes[i]) === 0) { e.preventDefault(); e.stopPropagation(); call('__navigate', [h]); return; }\n"
           "  }\n"
           "}, true);\n"
           "})();\n";
}

int ServePage(void* ctx, void*, const char* uri, const char*, char** mime, char** body, size_t* size) {
    auto* serve = static_cast<std::function<bool(const std::string&, std::string*, std::string*)>*>(ctx);
    std::string type, data;
    if (!(*serve)(uri != nullptr ? uri : "", &type, &data)) return 0;
    *mime = Copy(type.empty() ? "text/html" : type);
    *body = static_cast<char*>(std::malloc(data.size() + 1));
    if (*mime == nullptr || *body == nullptr) return 0;
    std::memcpy(*body, data.data(), data.size());
    *size = data.size();
    return 1;
}

std::map<std::string, bool>& Schemes() {
    static std::map<std::string, bool> schemes;
    return schemes;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
            b == '.' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace

bool RunScript(void* view, const std::string& script) {
    Helper& h = H();
    return view != nullptr && h.runScript != nullptr && h.runScript(view, script.c_str()) != 0;
}

bool SetLoadHandler(void* view, std::function<void(const LoadEvent&)> handler) {
    ViewState* state = StateOf(view);
    if (state == nullptr) return false;
    state->load = std::move(handler);
    return true;
}

bool SetNavigationPolicy(void* view, std::function<bool(const NavigationRequest&)> policy) {
    ViewState* state = StateOf(view);
    if (state == nullptr) return false;
    state->policy = std::move(policy);
    return true;
}

namespace {

void OnResource(void* ctx, const char* data, size_t size) {
    std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(ctx));
    (*done)(data != nullptr ? std::string(data, size) : std::string());
}

}  // namespace

bool ReadMainResource(void* view, std::function<void(std::string)> done) {
    Helper& h = H();
    if (view == nullptr || h.readResource == nullptr || !done) return false;
    auto* ctx = new std::function<void(std::string)>(std::move(done));
    if (h.readResource(view, OnResource, ctx) == 0) {
        delete ctx;
        return false;
    }
    return true;
}

bool EnableBridge(void* view, Bridge bridge) {
    Helper& h = H();
    ViewState* state = StateOf(view);
    if (state == nullptr || h.addScript == nullptr || h.registerScheme == nullptr || state->bridge) return false;
    if (!Schemes().count(kBridgeScheme)) {
        if (h.registerScheme(kBridgeScheme, ServeBridge, nullptr, 1) == 0) return false;
        Schemes()[kBridgeScheme] = true;
    }
    for (const auto& prefix : bridge.commandPrefixes) {
        const std::string scheme = CommandScheme(prefix);
        if (scheme.empty() || Schemes().count(scheme) || h.markCommandScheme == nullptr) continue;
        if (h.registerScheme(scheme.c_str(), ServeCommand, nullptr, 0) == 0) continue;
        h.markCommandScheme(scheme.c_str());
        Schemes()[scheme] = true;
    }
    std::string patterns;
    for (const auto& p : bridge.urlPatterns) {
        patterns += p;
        patterns += '\0';
    }
    patterns += '\0';
    const std::string script = BridgeScript(*state, bridge);
    state->bridge = std::make_unique<Bridge>(std::move(bridge));
    return h.addScript(view, script.c_str(), patterns.c_str()) != 0;
}

bool RegisterPageScheme(const std::string& scheme,
                        std::function<bool(const std::string& url, std::string* mime, std::string* body)> serve) {
    Helper& h = H();
    if (h.registerScheme == nullptr || !serve || scheme.empty() || Schemes().count(scheme)) return false;
    auto* ctx = new std::function<bool(const std::string&, std::string*, std::string*)>(std::move(serve));
    if (h.registerScheme(scheme.c_str(), ServePage, ctx, 1) == 0) {
        delete ctx;
        return false;
    }
    Schemes()[scheme] = true;
    return true;
}

std::optional<BridgeRequest> DecodeBridgeRequest(std::string_view uri) {
    const std::string head = std::string(kBridgeScheme) + "://v";
    if (uri.substr(0, head.size()) != head) return std::nullopt;
    uri.remove_prefix(head.size());
    BridgeRequest r;
    size_t digits = 0;
    unsigned long long view = 0;
    while (digits < uri.size() && uri[digits] >= '0' && uri[digits] <= '9') {
        view = view * 10 + static_cast<unsigned>(uri[digits] - '0');
        if (++digits > 9) return std::nullopt;
    }
    if (digits == 0 || view == 0 || digits >= uri.size() || uri[digits] != '/') return std::nullopt;
    r.view = static_cast<unsigned>(view);
    uri.remove_prefix(digits + 1);
    const size_t query = uri.find('?');
    if (query == std::string_view::npos) return std::nullopt;
    auto method = PercentDecode(uri.substr(0, query));
    if (!method || method->empty() || method->find('\0') != std::string::npos) return std::nullopt;
    r.method = *method;
    std::string_view rest = uri.substr(query + 1);
    if (rest.find('#') != std::string_view::npos) return std::nullopt;
    bool haveToken = false;
    while (true) {
        const size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (part.substr(0, 2) == "t=") {
            if (haveToken || !r.args.empty()) return std::nullopt;
            auto token = PercentDecode(part.substr(2));
            if (!token || token->empty()) return std::nullopt;
            r.token = *token;
            haveToken = true;
        } else if (part.substr(0, 2) == "a=") {
            if (!haveToken || r.args.size() >= 64) return std::nullopt;
            auto arg = PercentDecode(part.substr(2));
            if (!arg) return std::nullopt;
            r.args.push_back(*arg);
        } else {
            return std::nullopt;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (!haveToken) return std::nullopt;
    return r;
}

std::string EncodeBridgeRequest(const BridgeRequest& request) {
    std::string uri = std::string(kBridgeScheme) + "://v" + std::to_string(request.view) + "/" +
                      PercentEncode(request.method) + "?t=" + PercentEncode(request.token);
    for (const auto& a : request.args) uri += "&a=" + PercentEncode(a);
    return uri;
}

}  // namespace plat::webview
