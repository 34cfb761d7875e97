// WebKitGTK views for plat/webview.h, in the GTK helper library. Every view
// of the process shares one web context with an ephemeral store: the
// platform's cookie store stays the only persistent one, copied in before
// each navigation; cookies that pages set go back to it via the sink the
// platform registers.
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using CookieSinkFn = void (*)(const char* url, const char* setCookieLine);
CookieSinkFn g_sink = nullptr;
bool g_importing = false;  // cookies being copied in are not written back

WebKitWebContext* Context();

WebKitCookieManager* Cookies() {
    return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(Context()));
}

void OnAllCookies(GObject* source, GAsyncResult* result, gpointer) {
    GList* cookies = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
    for (GList* it = cookies; it != nullptr; it = it->next) {
        auto* c = static_cast<SoupCookie*>(it->data);
        if (g_sink != nullptr) {
            const char* domain = soup_cookie_get_domain(c);
            std::string host = domain != nullptr && domain[0] == '.' ? domain + 1 : (domain ? domain : "");
            const char* path = soup_cookie_get_path(c);
            std::string url = std::string(soup_cookie_get_secure(c) ? "https://" : "http://") + host +
                              (path != nullptr && path[0] == '/' ? path : "/");
            char* line = soup_cookie_to_set_cookie_header(c);
            g_sink(url.c_str(), line);
            g_free(line);
        }
        soup_cookie_free(c);
    }
    g_list_free(cookies);
}

void OnCookiesChanged(WebKitCookieManager* manager, gpointer) {
    if (g_importing || g_sink == nullptr) return;
    webkit_cookie_manager_get_all_cookies(manager, nullptr, OnAllCookies, nullptr);
}

WebKitWebContext* Context() {
    static WebKitWebContext* context = nullptr;
    if (context == nullptr) {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        context = webkit_web_context_new_with_website_data_manager(data);
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
        webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
        g_signal_connect(cookies, "changed", G_CALLBACK(OnCookiesChanged), nullptr);
        g_object_unref(data);  // the context keeps it
    }
    return context;
}

// One Netscape cookie-file line as a SoupCookie; nullptr for comments and
// lines that are not one.
SoupCookie* ParseLine(std::string line) {
    bool httpOnly = false;
    const std::string kHttpOnly = "#HttpOnly_";
    if (line.compare(0, kHttpOnly.size(), kHttpOnly) == 0) {
        httpOnly = true;
        line.erase(0, kHttpOnly.size());
    } else if (line.empty() || line[0] == '#') {
        return nullptr;
    }
    std::vector<std::string> f;
    size_t pos = 0;
    while (f.size() < 6) {
        size_t tab = line.find('\t', pos);
        if (tab == std::string::npos) return nullptr;
        f.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    std::string value = line.substr(pos);
    std::string domain = f[0];
    bool subdomains = f[1] == "TRUE";
    if (subdomains && !domain.empty() && domain[0] != '.') domain = "." + domain;
    if (!subdomains && !domain.empty() && domain[0] == '.') domain.erase(0, 1);
    long long expires = std::atoll(f[4].c_str());
    SoupCookie* c = soup_cookie_new(f[5].c_str(), value.c_str(), domain.c_str(), f[2].c_str(), -1);
    if (expires > 0) {
        GDateTime* when = g_date_time_new_from_unix_utc(expires);
        soup_cookie_set_expires(c, when);
        g_date_time_unref(when);
    }
    soup_cookie_set_secure(c, f[3] == "TRUE");
    soup_cookie_set_http_only(c, httpOnly);
    return c;
}

struct Pending {
    int left = 0;
};

void OnCookieAdded(GObject* source, GAsyncResult* result, gpointer data) {
    webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
    --static_cast<Pending*>(data)->left;
}

gboolean OnGiveUp(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Copies the cookie lines into the shared store and waits until the store
// has them (bounded), so the navigation that follows sends them.
void Import(const char* lines) {
    if (lines == nullptr || *lines == '\0') return;
    // Unchanged since the last copy: nothing to wait for.
    static std::string last;
    if (last == lines) return;
    last = lines;
    WebKitCookieManager* manager = Cookies();
    Pending pending;
    g_importing = true;
    const char* p = lines;
    while (*p != '\0') {
        const char* end = std::strchr(p, '\n');
        std::string line = end ? std::string(p, end) : std::string(p);
        p = end ? end + 1 : p + line.size();
        if (SoupCookie* c = ParseLine(line)) {
            ++pending.left;
            webkit_cookie_manager_add_cookie(manager, c, nullptr, OnCookieAdded, &pending);
            soup_cookie_free(c);
        }
    }
    // The network process answers at once; the bound only keeps a stuck
    // one from freezing the window.
    bool gaveUp = false;
    guint timer = g_timeout_add(3000, OnGiveUp, &gaveUp);
    while (pending.left > 0 && !gaveUp) g_main_context_iteration(nullptr, TRUE);
    if (!gaveUp) g_source_remove(timer);
    // Callbacks still owed after a give-up must not touch `pending`.
    while (pending.left > 0) g_main_context_iteration(nullptr, TRUE);
    g_importing = false;
}

// Extra roots (plat::webview::TrustExtraRoots): a database of the PEM file,
// or null.
GTlsDatabase* g_extraRoots = nullptr;

struct PendingUri {
    WebKitWebView* view;
    std::string uri;
};

gboolean LoadAgain(gpointer data) {
    auto* pending = static_cast<PendingUri*>(data);
    webkit_web_view_load_uri(pending->view, pending->uri.c_str());
    g_object_unref(pending->view);
    delete pending;
    return G_SOURCE_REMOVE;
}

// A refused server certificate that verifies for the page's host against
// the extra roots is allowed for that host, and the page is loaded again.
gboolean OnTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer) {
    if (g_extraRoots == nullptr || uri == nullptr || certificate == nullptr) return FALSE;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return FALSE;
    const char* host = g_uri_get_host(parsed);
    gboolean handled = FALSE;
    if (host != nullptr && g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0) {
        const int port = g_uri_get_port(parsed);
        GSocketConnectable* identity = g_network_address_new(host, static_cast<guint16>(port > 0 ? port : 443));
        const GTlsCertificateFlags flags =
            g_tls_database_verify_chain(g_extraRoots, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                        identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
        g_object_unref(identity);
        if (flags == 0) {
            webkit_web_context_allow_tls_certificate_for_host(Context(), certificate, host);
            // Loaded again outside the engine's signal emission.
            g_idle_add(LoadAgain, new PendingUri{WEBKIT_WEB_VIEW(g_object_ref(view)), uri});
            handled = TRUE;
        }
    }
    g_uri_unref(parsed);
    return handled;
}

gboolean NoContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void plat_gtk_webview_set_cookie_sink(CookieSinkFn sink) {
    g_sink = sink;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_trust_roots(const char* pemFile) {
    if (g_extraRoots != nullptr) g_clear_object(&g_extraRoots);
    if (pemFile == nullptr || *pemFile == '\0') return 1;
    g_extraRoots = g_tls_file_database_new(pemFile, nullptr);
    return g_extraRoots != nullptr ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void* plat_gtk_webview_new() {
    if (gdk_display_get_default() == nullptr) return nullptr;
    GtkWidget* view = webkit_web_view_new_with_context(Context());
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "context-menu", G_CALLBACK(NoContextMenu), nullptr);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), nullptr);
    return view;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_load(void* view, const char* uri,
                                                                            const char* cookieLines) {
    if (view == nullptr || uri == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    Import(cookieLines);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    return 1;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_reload(void* view) {
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
    return 1;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_set_background(void* view, unsigned rgb) {
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    const GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &colour);
    return 1;
}

extern "C" __attribute__((visibility("default"))) const char* plat_gtk_webview_uri(void* view) {
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return nullptr;
    return webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
}

// ---- Page hooks: script, loads, navigation policy, main resource, schemes.

namespace {

// Callbacks into the platform (platform/src/webview.cpp), one context per view.
struct Hooks {
    void (*load)(void* ctx, int failed, const char* url, int status, int networkError, int cancelled,
                 const char* message) = nullptr;
    int (*policy)(void* ctx, const char* url, const char* frameName) = nullptr;
    void (*gone)(void* ctx) = nullptr;
    // A command address's load reached its answer: fromTop is 1 only when it
    // was a navigation of the top-level document and no frame document has
    // loaded into that document. The engine names the frame a navigation
    // targets, never the one that started it: a frame may navigate the top
    // ("top.location = ..."), so with frames present who started it cannot
    // be told.
    void (*command)(void* ctx, const char* url, int fromTop) = nullptr;
};

// Schemes whose loads only carry commands: their answers are never shown.
std::set<std::string>& CommandSchemes() {
    static std::set<std::string> schemes;
    return schemes;
}

struct ViewHooks {
    Hooks hooks;
    void* ctx = nullptr;
    bool failed = false;  // the current load failed: no "finished" follows
    // A frame's document has been answered since the top-level document
    // committed (frames from about:blank or srcdoc have no answer, but only
    // their parent's script, already counted, can fill them).
    bool frames = false;
};

ViewHooks* HooksOf(void* view) {
    return static_cast<ViewHooks*>(g_object_get_data(G_OBJECT(view), "plat-webview-hooks"));
}

// Load events reach the platform from an idle callback, outside the
// engine's signal emission, so a handler may start another load (which
// can run a nested main loop while cookies are copied in).
struct PendingLoad {
    WebKitWebView* view;
    int failed;
    std::string url;
    int status;
    int network;
    int cancelled;
    std::string message;
};

gboolean DeliverLoad(gpointer data) {
    auto* load = static_cast<PendingLoad*>(data);
    ViewHooks* h = HooksOf(load->view);
    if (h != nullptr && h->hooks.load != nullptr) {
        h->hooks.load(h->ctx, load->failed, load->url.c_str(), load->status, load->network, load->cancelled,
                      load->message.c_str());
    }
    g_object_unref(load->view);
    delete load;
    return G_SOURCE_REMOVE;
}

void QueueLoad(WebKitWebView* view, PendingLoad load) {
    load.view = WEBKIT_WEB_VIEW(g_object_ref(view));
    g_idle_add(DeliverLoad, new PendingLoad(std::move(load)));
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    ViewHooks* h = HooksOf(view);
    if (h == nullptr) return;
    if (event == WEBKIT_LOAD_STARTED) {
        h->failed = false;
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        h->frames = false;  // a new top-level document, without frames yet
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED || h->failed || h->hooks.load == nullptr) return;
    int status = 0;
    if (WebKitWebResource* main = webkit_web_view_get_main_resource(view)) {
        if (WebKitURIResponse* response = webkit_web_resource_get_response(main)) {
            status = static_cast<int>(webkit_uri_response_get_status_code(response));
        }
    }
    const char* uri = webkit_web_view_get_uri(view);
    QueueLoad(view, PendingLoad{nullptr, 0, uri ? uri : "", status, 0, 0, ""});
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    ViewHooks* h = HooksOf(view);
    if (h == nullptr) return FALSE;
    h->failed = true;
    if (h->hooks.load == nullptr) return FALSE;
    // Transport failures come in the engine's network domain or in the
    // domains of the layers below it (GIO, TLS, the HTTP library); the
    // engine's own policy, plug-in and download errors are not network ones.
    const bool network = error != nullptr && error->domain != WEBKIT_POLICY_ERROR &&
                         error->domain != WEBKIT_PLUGIN_ERROR && error->domain != WEBKIT_DOWNLOAD_ERROR &&
                         error->domain != WEBKIT_JAVASCRIPT_ERROR;
    const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    QueueLoad(view, PendingLoad{nullptr, 1, uri ? uri : "", 0, network ? 1 : 0, cancelled ? 1 : 0,
                                error != nullptr && error->message != nullptr ? error->message : ""});
    return TRUE;  // handled: the engine shows no error page of its own
}

// The answer to a command address: the engine tells here, and only here,
// whether the load was the top-level document's. It is never shown.
gboolean OnCommandResponse(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return FALSE;
    char* scheme = g_uri_parse_scheme(uri);
    const bool command = scheme != nullptr && CommandSchemes().count(scheme) != 0;
    g_free(scheme);
    const bool mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE;
    ViewHooks* h = HooksOf(view);
    if (!command) {
        // Answers are asked about for frame documents only, not for the
        // other resources of a page.
        if (!mainFrame && h != nullptr) h->frames = true;
        return FALSE;
    }
    if (h != nullptr && h->hooks.command != nullptr) {
        h->hooks.command(h->ctx, uri, mainFrame && !h->frames ? 1 : 0);
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return OnCommandResponse(view, WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    ViewHooks* h = HooksOf(view);
    if (h == nullptr || h->hooks.policy == nullptr) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const char* frame = webkit_navigation_action_get_frame_name(action);
    if (h->hooks.policy(h->ctx, uri ? uri : "", frame ? frame : "") == 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void OnViewGone(gpointer data) {
    auto* h = static_cast<ViewHooks*>(data);
    if (h->hooks.gone != nullptr) h->hooks.gone(h->ctx);
    delete h;
}

using ResourceSink = void (*)(void* ctx, const char* data, size_t size);
struct ResourceRead {
    ResourceSink sink;
    void* ctx;
};

void OnResourceData(GObject* source, GAsyncResult* result, gpointer data) {
    auto* read = static_cast<ResourceRead*>(data);
    gsize size = 0;
    guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &size, nullptr);
    read->sink(read->ctx, reinterpret_cast<const char*>(bytes), bytes != nullptr ? size : 0);
    g_free(bytes);
    delete read;
}

// A scheme served by the platform: the answer's MIME type and body come
// back malloc'd; status 0 means "not served".
using SchemeFn = int (*)(void* ctx, void* view, const char* uri, const char* origin, char** mime, char** body,
                         size_t* size);
struct Scheme {
    SchemeFn serve;
    void* ctx;
};

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* scheme = static_cast<Scheme*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* origin = nullptr;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        origin = soup_message_headers_get_one(headers, "Origin");
    }
    char* mime = nullptr;
    char* body = nullptr;
    size_t size = 0;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (scheme->serve(scheme->ctx, view, uri, origin, &mime, &body, &size) == 0) {
        std::free(mime);
        std::free(body);
        GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "refused");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), std::free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime != nullptr ? mime : "text/plain");
    if (origin != nullptr) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    std::free(mime);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_run_script(void* view, const char* script) {
    if (view == nullptr || script == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return 1;
}

// Connects the view's hooks once; later calls replace the callbacks.
extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_set_hooks(void* view, const Hooks* hooks,
                                                                                 void* ctx) {
    if (view == nullptr || hooks == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    ViewHooks* h = HooksOf(view);
    if (h == nullptr) {
        h = new ViewHooks;
        g_object_set_data_full(G_OBJECT(view), "plat-webview-hooks", h, OnViewGone);
        g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
        // A page restored from history out of the page cache commits again
        // with its frames live and no new answer for them, so it would count
        // as frameless and its frames could send commands as the page. With
        // the cache off a page met again in history loads fresh, frames and
        // all, and gets only the rights a fresh load gives it.
        webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
    }
    h->hooks = *hooks;
    h->ctx = ctx;
    return 1;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_read_resource(void* view, ResourceSink sink,
                                                                                     void* ctx) {
    if (view == nullptr || sink == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    WebKitWebResource* main = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(view));
    if (main == nullptr) {
        sink(ctx, nullptr, 0);
        return 1;
    }
    webkit_web_resource_get_data(main, nullptr, OnResourceData, new ResourceRead{sink, ctx});
    return 1;
}

// A user script at document start in top-level documents matching the
// patterns (NUL-separated, ending with an empty one).
extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_add_script(void* view, const char* source,
                                                                                  const char* patterns) {
    if (view == nullptr || source == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return 0;
    std::vector<const char*> list;
    for (const char* p = patterns; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) list.push_back(p);
    list.push_back(nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               list.data(), nullptr);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return 1;
}

// Marks a registered scheme as one whose loads only carry commands.
extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_mark_command_scheme(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    CommandSchemes().insert(name);
    return 1;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_webview_register_scheme(const char* name, SchemeFn serve,
                                                                                       void* ctx, int corsEnabled) {
    if (name == nullptr || serve == nullptr) return 0;
    WebKitWebContext* context = Context();
    webkit_web_context_register_uri_scheme(context, name, OnSchemeRequest, new Scheme{serve, ctx}, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name);
    if (corsEnabled != 0) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name);
    return 1;
}
