// Stub "solvaneui" and "solvanereport" services for the launch service's
// harness run (one source, SXSTUB_SERVICE names the service): every message
// that arrives is appended as one line to "<service>.log" in the current
// folder; "navigate" is answered; "close" ends the service.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "SolvaneProxy/SolvaneProxy.h"

namespace {

std::mutex g_lock;

void Append(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (FILE* file = std::fopen(SXSTUB_SERVICE ".log", "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

std::string Text(ISolvaneMessage* message, const char* name) {
    const char* text = nullptr;
    return message->GetString(name, &text) == SOLVANE_RETURN_OK && text != nullptr ? text : "";
}

class Receiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char service[32] = {};
        char name[32] = {};
        message->GetServiceName(service, sizeof service);
        message->GetMessageName(name, sizeof name);
        const std::string n = name;
        if (std::strcmp(service, "runtime") == 0) {
            if (n == "receiverstarted") {
                uint32_t number = 0;
                message->GetDword("proxyinterface", &number);
                proxy_ = SolvaneProxyFromNumber(number);
            } else if (n == "close" && proxy_ != nullptr) {
                if (ISolvaneProxy* proxy = proxy_.exchange(nullptr)) proxy->Release();
            }
            return SOLVANE_RETURN_OK;
        }
        if (n == "exlauncherstep") {
            Append("step " + Text(message, "step") + " " + Text(message, "gameid"));
        } else if (n == "progressinfo") {
            Append("progress " + Text(message, "name") + " " + Text(message, "text"));
        } else if (n == "error") {
            uint32_t code = 0;
            message->GetDword("errorcode", &code);
            Append("error " + std::to_string(static_cast<int32_t>(code)) + " " + Text(message, "errorstring"));
        } else if (n == "navigate") {
            Append("navigate " + Text(message, "url"));
            message->SetReply();
            if (ISolvaneProxy* proxy = proxy_) proxy->SendSolvaneMessage(message);
        } else if (n == "reportsend") {
            Append("report " + Text(message, "servername") + " " + Text(message, "reportstring"));
        } else {
            Append("other " + n);
        }
        return SOLVANE_RETURN_OK;
    }

private:
    std::atomic<ISolvaneProxy*> proxy_{nullptr};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    static Receiver receiver;
    ISolvaneProxy* proxy = nullptr;
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, SXSTUB_SERVICE, &receiver);
    if (!SolvaneSucceeded(status)) return status;
    return proxy->Wait();
}
