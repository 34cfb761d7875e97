// Stub "solvaneui" service: waits for "systeminfo", asks it once, writes
// what it got to "ui.result" in the current folder, then runs until "close".
// With HARNESS_UI_GTK_WINDOWS naming a file, it also writes there how many
// GTK top-level windows of the host process are visible when it starts
// ("none" when the host has not loaded GTK).
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "SolvaneProxy/SolvaneProxy.h"

namespace {

std::atomic<ISolvaneProxy*> g_proxy{nullptr};

class Receiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char service[32] = {};
        char name[32] = {};
        message->GetServiceName(service, sizeof(service));
        message->GetMessageName(name, sizeof(name));
        if (std::strcmp(service, "runtime") == 0 && std::strcmp(name, "close") == 0) {
            if (ISolvaneProxy* proxy = g_proxy.exchange(nullptr)) proxy->Release();
        }
        return SOLVANE_RETURN_OK;
    }
};

// Read while the host's own thread waits in the runtime, so nothing else
// touches GTK meanwhile.
std::string VisibleGtkWindows() {
    void* gtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (gtk == nullptr) return "none";
    struct List {
        void* data;
        List* next;
        List* prev;
    };
    auto toplevels = reinterpret_cast<List* (*)()>(dlsym(gtk, "gtk_window_list_toplevels"));
    auto visible = reinterpret_cast<int (*)(void*)>(dlsym(gtk, "gtk_widget_get_visible"));
    auto release = reinterpret_cast<void (*)(List*)>(dlsym(gtk, "g_list_free"));
    std::string count = "?";
    if (toplevels != nullptr && visible != nullptr && release != nullptr) {
        int shown = 0;
        List* windows = toplevels();
        for (List* it = windows; it != nullptr; it = it->next) shown += visible(it->data) != 0 ? 1 : 0;
        release(windows);
        count = std::to_string(shown);
    }
    dlclose(gtk);
    return count;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    if (const char* file = std::getenv("HARNESS_UI_GTK_WINDOWS"); file != nullptr && *file != '\0') {
        std::ofstream(file, std::ios::trunc) << VisibleGtkWindows() << "\n";
    }
    static Receiver receiver;
    ISolvaneProxy* proxy = nullptr;
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, "solvaneui", &receiver);
    if (!SolvaneSucceeded(status)) return status;
    g_proxy = proxy;

    uint32_t waited = 0;
    ISolvaneMessage* wait = nullptr;
    if (SolvaneSucceeded(proxy->MakeMessage("runtime", "waitforservice", &wait))) {
        wait->SetString("name", "systeminfo");
        wait->SetLong("waittime", 5000);
        proxy->SendSolvaneMessage(wait);
        wait->GetDword("returnvalue", &waited);
        wait->Release();
    }
    std::string answer;
    ISolvaneMessage* ask = nullptr;
    if (SolvaneSucceeded(proxy->MakeMessage("systeminfo", "ask", &ask))) {
        ask->SetString("text", "from-ui");
        proxy->SendSolvaneMessage(ask);
        const char* text = nullptr;
        if (SolvaneSucceeded(ask->GetString("answer", &text)) && text != nullptr) answer = text;
        ask->Release();
    }
    {
        std::ofstream out("ui.result", std::ios::trunc);
        out << "wait=" << waited << " answer=" << answer << "\n";
    }
    return proxy->Wait();
}
