// Stub "systeminfo" service: answers "ask" with "ok:<text>" (after "delay"
// ms) and releases its proxy when "close" arrives.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "SolvaneProxy/SolvaneProxy.h"

namespace {

class Receiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char service[32] = {};
        char name[32] = {};
        message->GetServiceName(service, sizeof(service));
        message->GetMessageName(name, sizeof(name));
        if (std::strcmp(service, "runtime") == 0 && std::strcmp(name, "receiverstarted") == 0) {
            uint32_t number = 0;
            message->GetDword("proxyinterface", &number);
            proxy_ = SolvaneProxyFromNumber(number);
        } else if (std::strcmp(service, "runtime") == 0 && std::strcmp(name, "close") == 0) {
            if (proxy_ != nullptr) proxy_->Release();
            proxy_ = nullptr;
        } else if (std::strcmp(name, "ask") == 0 && proxy_ != nullptr) {
            int32_t delay = 0;
            message->GetLong("delay", &delay);
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const char* text = nullptr;
            message->GetString("text", &text);
            message->SetString("answer", ("ok:" + std::string(text != nullptr ? text : "")).c_str());
            message->SetReply();
            proxy_->SendSolvaneMessage(message);
        }
        return SOLVANE_RETURN_OK;
    }

private:
    ISolvaneProxy* proxy_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    static Receiver receiver;
    ISolvaneProxy* proxy = nullptr;
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, "systeminfo", &receiver);
    if (!SolvaneSucceeded(status)) return status;
    return proxy->Wait();
}
