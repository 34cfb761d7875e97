// Fake "solvaneexlauncher" service for the UI's tests: writes one line per
// request it gets ("<message>:<text>") to "exlauncher.log" in the current
// folder and answers the requests that want a reply: "gamelist" is
// "game1,game2", return values 4096, "isfirstplay"/"isplayedgame" 1.
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "SolvaneProxy/SolvaneProxy.h"

namespace {

std::mutex g_lock;

void Log(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::ofstream out("exlauncher.log", std::ios::app);
    out << line << "\n";
}

std::string Text(ISolvaneMessage* m, const char* name) {
    const char* text = nullptr;
    return SolvaneSucceeded(m->GetString(name, &text)) && text != nullptr ? text : "";
}

class Receiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char service[32] = {};
        char name[32] = {};
        message->GetServiceName(service, sizeof(service));
        message->GetMessageName(name, sizeof(name));
        const std::string svc = service, msg = name;
        if (svc == "runtime") {
            if (msg == "receiverstarted") {
                uint32_t number = 0;
                message->GetDword("proxyinterface", &number);
                proxy_ = SolvaneProxyFromNumber(number);
            } else if (msg == "close" && proxy_ != nullptr) {
                proxy_->Release();
                proxy_ = nullptr;
            }
            return SOLVANE_RETURN_OK;
        }
        if (svc != "solvaneexlauncher" || proxy_ == nullptr) return SOLVANE_RETURN_OK;
        std::string text;
        for (const char* property : {"gamestring", "xcommand", "gameid", "path", "p2p"}) {
            if (text.empty()) text = Text(message, property);
        }
        Log(msg + ":" + text);
        bool reply = true;
        if (msg == "getinstalledgamelist") {
            message->SetString("gamelist", "game1,game2");
        } else if (msg == "setgameid" || msg == "setgamestringtolauncher") {
            message->SetDword("returnvalue", SOLVANE_RETURN_OK);
        } else if (msg == "executexcommandsync") {
            message->SetInt("returnvalue", 1);
        } else if (msg == "isfirstplay" || msg == "isplayedgame") {
            message->SetInt(msg.c_str(), 1);
        } else if (msg == "getdownloadbase") {
            message->SetString("path", "/games");
        } else if (msg == "getplayorder" || msg == "getp2p") {
            message->SetString(msg == "getp2p" ? "p2p" : "playorder", "1");
        } else {
            reply = false;
        }
        if (reply) {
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
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, "solvaneexlauncher", &receiver);
    if (!SolvaneSucceeded(status)) return status;
    return proxy->Wait();
}
