// Stub "solvaneui" service: waits for "systeminfo", asks it once, writes
// what it got to "ui.result" in the current folder, then runs until "close".
#include <atomic>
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

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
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
