#include "plat/webview.h"

#include <dlfcn.h>

#include <mutex>

#include "plat/inet.h"
#include "plat/module.h"

namespace plat::webview {

namespace {

// Entry points of libplatform_gtk.so (platform/gtk/webview_gtk.cpp).
using CookieSinkFn = void (*)(const char* url, const char* setCookieLine);
using SetCookieSinkFn = void (*)(CookieSinkFn);
using NewFn = void* (*)();
using LoadFn = int (*)(void* view, const char* uri, const char* cookieLines);
using ReloadFn = int (*)(void* view);
using UriFn = const char* (*)(void* view);

struct Helper {
    bool tried = false;
    NewFn create = nullptr;
    LoadFn load = nullptr;
    ReloadFn reload = nullptr;
    UriFn uri = nullptr;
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

std::string CurrentUrl(void* view) {
    Helper& h = H();
    if (view == nullptr || h.uri == nullptr) return {};
    const char* u = h.uri(view);
    return u ? u : "";
}

}  // namespace plat::webview
