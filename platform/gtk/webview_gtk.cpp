// WebKitGTK views for plat/webview.h, in the GTK helper library. Every view
// of the process shares one web context with an ephemeral store: the
// platform's cookie store stays the only persistent one, copied in before
// each navigation; cookies that pages set go back to it via the sink the
// platform registers.
#include <webkit2/webkit2.h>

#include <cstring>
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

gboolean NoContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void plat_gtk_webview_set_cookie_sink(CookieSinkFn sink) {
    g_sink = sink;
}

extern "C" __attribute__((visibility("default"))) void* plat_gtk_webview_new() {
    if (gdk_display_get_default() == nullptr) return nullptr;
    GtkWidget* view = webkit_web_view_new_with_context(Context());
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "context-menu", G_CALLBACK(NoContextMenu), nullptr);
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

extern "C" __attribute__((visibility("default"))) const char* plat_gtk_webview_uri(void* view) {
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) return nullptr;
    return webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
}
