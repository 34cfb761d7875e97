// PelAuthMiniExplorer over the registered web views, and PelAuthMarketingTag.
//
// The register is guarded by its own lock; the operations of the windows are
// called without it, on a copy of the register, so a window's operation may
// register or unregister windows.
#include "BrowserWindows.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "AuthLibrary.h"
#include "PelAuthForClient.h"
#include "plat/registry.h"
#include "plat/thread.h"

namespace pelauth {

namespace {

namespace http = HttpForClient::PelPubHttp;

struct BrowserWindow {
    unsigned long handle = 0;
    PelAuthBrowserWindowOps ops{};
    void* context = nullptr;
};

struct BrowserWindows {
    std::mutex lock;
    std::vector<BrowserWindow> windows;  // in registration order
    bool available = false;              // a web view was registered once
    std::vector<unsigned long> minimised;  // used by one thread at a time
};

BrowserWindows& Windows() {
    static BrowserWindows windows;
    return windows;
}

constexpr int kLocationBytes = 2048;

std::atomic<int> gRunningTags{0};

std::string GameStringValue(const pmx::CMetpParser& gs, const char* key) {
    const char* value = nullptr;
    int length = 0;
    if (!gs.GetValue(key, &value, &length)) return {};
    return value;
}

bool Live(const BrowserWindow& w) { return w.ops.isWindow != nullptr && w.ops.isWindow(w.context) != 0; }
bool Minimised(const BrowserWindow& w) { return w.ops.isMinimized != nullptr && w.ops.isMinimized(w.context) != 0; }
void Show(const BrowserWindow& w, int command) {
    if (w.ops.show != nullptr) w.ops.show(w.context, command);
}

}  // namespace

bool WantsMarketingTag(const std::string& gameString) {
    pmx::CMetpParser gs(gameString.c_str());
    std::string answer = GameStringValue(gs, "pub11e");
    return GameStringValue(gs, "k22e") == "K_OSTREL" && (answer == "Y" || answer == "y");
}

void RunMarketingTag(const std::string& gameString) {
    if (!WantsMarketingTag(gameString)) return;
    std::string host = kMarketingDefaultHost;
    if (auto setting = plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, "MarketingHost")) host = *setting;
    http::PelPubHttpHandle handle;
    handle.internet = http::OpenInternet(kMarketingAgent);
    handle.connection = http::Connect(handle.internet.get(), host.c_str());
    handle.request = http::OpenRequest(handle.connection.get(), "GET", kMarketingPath);
    http::Send(handle.request.get());  // the answer is not read
}

int RunningMarketingTags() { return gRunningTags.load(); }

void ResetBrowserWindowsForTests() {
    BrowserWindows& all = Windows();
    std::lock_guard<std::mutex> guard(all.lock);
    all.windows.clear();
    all.minimised.clear();
    all.available = false;
}

}  // namespace pelauth

extern "C" {

PELAUTH_API int PelAuthRegisterBrowserWindow(unsigned long handle, const PelAuthBrowserWindowOps* ops, void* context) {
    if (handle == 0 || ops == nullptr) return PELAUTH_E_ARGUMENT;
    pelauth::BrowserWindows& all = pelauth::Windows();
    std::lock_guard<std::mutex> guard(all.lock);
    auto& list = all.windows;
    list.erase(std::remove_if(list.begin(), list.end(), [handle](const auto& w) { return w.handle == handle; }),
               list.end());
    list.push_back({handle, *ops, context});
    all.available = true;
    return PELAUTH_OK;
}

PELAUTH_API int PelAuthUnregisterBrowserWindow(unsigned long handle) {
    pelauth::BrowserWindows& all = pelauth::Windows();
    std::lock_guard<std::mutex> guard(all.lock);
    auto& list = all.windows;
    list.erase(std::remove_if(list.begin(), list.end(), [handle](const auto& w) { return w.handle == handle; }),
               list.end());
    return PELAUTH_OK;
}

PELAUTH_API int PelAuthMiniExplorer(int flag) {
    pelauth::BrowserWindows& all = pelauth::Windows();
    const bool restore = flag != 0;
    std::vector<pelauth::BrowserWindow> windows;
    {
        std::lock_guard<std::mutex> guard(all.lock);
        if (!restore) all.minimised.clear();
        if (!all.available) return PELAUTH_E_NO_BROWSER_WINDOWS;
        windows = all.windows;
    }
    // The start and index pages of the current game, when registered.
    pelauth::AuthLibrary& lib = pelauth::Library();
    std::optional<std::string> indexPage;
    int site = 0;
    std::string gameId;
    bool havePages = false;
    {
        pelauth::PelLock guard(&lib.lock, -1);
        havePages = !lib.conf.PagesEmpty();
        site = lib.conf.nation();
        gameId = lib.conf.gameId();
        if (havePages) indexPage = lib.conf.PageLookup(site, gameId, 0);
    }
    const pelauth::BrowserWindow* forward = nullptr;
    for (const pelauth::BrowserWindow& w : windows) {
        if (w.ops.getLocation == nullptr) return PELAUTH_E_BROWSER_CALL;
        char buffer[pelauth::kLocationBytes] = {};
        if (w.ops.getLocation(w.context, buffer, sizeof(buffer)) != 0) return PELAUTH_E_BROWSER_CALL;
        buffer[sizeof(buffer) - 1] = '\0';
        std::string location = buffer;
        if (restore && location.find(pelauth::kPortalDomain) != std::string::npos) forward = &w;
        if (pelauth::Live(w)) {
            if (!restore) {
                if (!pelauth::Minimised(w)) {
                    all.minimised.push_back(w.handle);
                    pelauth::Show(w, PELAUTH_SHOW_HIDE);
                    pelauth::Show(w, PELAUTH_SHOW_MINIMIZE);
                    pelauth::Show(w, PELAUTH_SHOW_SHOW);
                }
            } else if (pelauth::Minimised(w) &&
                       std::find(all.minimised.begin(), all.minimised.end(), w.handle) != all.minimised.end()) {
                pelauth::Show(w, PELAUTH_SHOW_HIDE);
                pelauth::Show(w, PELAUTH_SHOW_RESTORE);
                pelauth::Show(w, PELAUTH_SHOW_SHOW);
            }
        }
        if (restore && havePages && indexPage && w.ops.navigate != nullptr) {
            bool onStartPage = false;
            {
                pelauth::PelLock guard(&lib.lock, -1);
                onStartPage = lib.conf.PageMatch(site, gameId, 1, location);
            }
            if (onStartPage && w.ops.navigate(w.context, ("http://" + *indexPage).c_str()) > 0) {
                w.ops.navigate(w.context, location.c_str());
            }
        }
    }
    if (restore && forward != nullptr && pelauth::Live(*forward)) {
        if (pelauth::Minimised(*forward)) {
            pelauth::Show(*forward, PELAUTH_SHOW_HIDE);
            pelauth::Show(*forward, PELAUTH_SHOW_RESTORE);
            pelauth::Show(*forward, PELAUTH_SHOW_SHOW);
        }
        if (forward->ops.focus != nullptr) forward->ops.focus(forward->context);
    }
    return PELAUTH_OK;
}

PELAUTH_API int PelAuthMarketingTag(const char* gameString) {
    if (gameString == nullptr) return PELAUTH_E_ARGUMENT;
    std::string copy = gameString;
    ++pelauth::gRunningTags;
    plat::Handle thread = plat::StartThread(
        [copy]() -> uint32_t {
            pelauth::RunMarketingTag(copy);
            --pelauth::gRunningTags;
            return 0;
        },
        false);
    if (!thread) --pelauth::gRunningTags;
    return PELAUTH_OK;
}

}  // extern "C"
