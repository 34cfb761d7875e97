#include "MngUIMessage.h"

#include <chrono>
#include <cstring>

#include "SolvaneCommon/SolvaneCommon.h"
#include "UIInfo.h"
#include "mesilo/ZxLogger.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_mngUIMessageLog, "solvaneui");

std::string Text(ISolvaneMessage* message, const char* name) {
    const char* text = nullptr;
    if (SolvaneSucceeded(message->GetString(name, &text)) && text != nullptr) return text;
    return {};
}

}  // namespace

CMngUIMessage::CMngUIMessage(const CMngSolvaneUIInfo* info) : info_(info), resolve_(SolvaneProxyFromNumber) {}

CMngUIMessage::~CMngUIMessage() { Release(); }

void CMngUIMessage::Release() {
    if (ISolvaneProxy* proxy = proxy_.exchange(nullptr)) proxy->Release();
}

SolvaneReturnCode CMngUIMessage::Initialize() {
    ISolvaneProxy* proxy = nullptr;
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, "solvaneui", this);
    if (!SolvaneSucceeded(status)) {
        MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Error)
            << "CMngUIMessage::Initialize\tconnect " << status;
        ShowSolvaneErrorMessage(status);
        return status;
    }
    // "receiverstarted" may already have named the proxy.
    ISolvaneProxy* none = nullptr;
    proxy_.compare_exchange_strong(none, proxy);
    {
        std::unique_lock<std::mutex> hold(lock_);
        startedChanged_.wait(hold, [&] { return started_; });
    }
    Request(
        "runtime", "waitforservice",
        [](ISolvaneMessage* m) {
            m->SetString("name", "solvaneexlauncher");
            m->SetLong("waittime", 5000);
        },
        nullptr);
    return status;
}

bool CMngUIMessage::WaitStarted(int ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return startedChanged_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return started_; });
}

void CMngUIMessage::SetWindow(IMainWindow* window) {
    if (window == nullptr) {
        std::lock_guard<std::mutex> hold(windowLock_);
        hadWindow_ = hadWindow_ || window_.load() != nullptr;
        window_.store(nullptr);
        early_.clear();
        return;
    }
    // Hands over what came early (more may come meanwhile), then lets the
    // receiver deliver directly.
    for (;;) {
        std::vector<Early> batch;
        {
            std::lock_guard<std::mutex> hold(windowLock_);
            if (early_.empty()) {
                window_.store(window);
                hadWindow_ = true;
                return;
            }
            batch.swap(early_);
        }
        for (const Early& e : batch) {
            if (e.close) {
                window->Close();
            } else {
                window->Deliver(e.message, e.first, e.second);
            }
        }
    }
}

// True when the message was kept for the window to come (or dropped).
bool CMngUIMessage::KeepEarly(bool close, uint32_t message, const std::string& first, const std::string& second) {
    std::lock_guard<std::mutex> hold(windowLock_);
    if (window_.load() != nullptr) return false;
    if (!hadWindow_ && early_.size() < kMaxEarly) {
        early_.push_back({close, message, first, second});
        MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Debug)
            << "CMngUIMessage\tkept until the window exists: " << (close ? "close" : std::to_string(message));
    } else {
        MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Warn)
            << "CMngUIMessage\tno window for message " << (close ? "close" : std::to_string(message));
    }
    return true;
}

void CMngUIMessage::Deliver(uint32_t message, const std::string& first, const std::string& second) {
    if (KeepEarly(false, message, first, second)) return;
    if (IMainWindow* window = window_.load()) window->Deliver(message, first, second);
}

SolvaneReturnCode CMngUIMessage::OnReceiveMessage(ISolvaneMessage* message) {
    if (message == nullptr) return SOLVANE_RETURN_OK;
    char service[32] = {};
    char name[32] = {};
    message->GetServiceName(service, sizeof(service));
    message->GetMessageName(name, sizeof(name));
    MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Debug)
        << "CMngUIMessage::OnReceiveMessage\t" << service << ":" << name;
    const std::string svc = service;
    const std::string msg = name;
    if (svc == "runtime") {
        if (msg == "close") {
            MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Info) << "[close]";
            if (!KeepEarly(true, 0, {}, {})) {
                if (IMainWindow* window = window_.load()) window->Close();
            }
        } else if (msg == "receiverstarted") {
            uint32_t number = 0;
            if (SolvaneSucceeded(message->GetDword("proxyinterface", &number)) && resolve_) {
                if (ISolvaneProxy* named = resolve_(number)) proxy_.store(named);
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                started_ = true;
            }
            startedChanged_.notify_all();
            const uint32_t code = info_ != nullptr ? info_->serviceCode : 0;
            Request("solvanereport", "reportinit", [code](ISolvaneMessage* m) { m->SetDword("servicecode", code); },
                    nullptr);
        }
    } else if (svc == "solvaneui") {
        if (msg == "navigate") {
            Deliver(kMsgNavigate, Text(message, "url"), {});
            message->SetReply();
            message->SetDword("returnvalue", SOLVANE_RETURN_OK);
            if (ISolvaneProxy* proxy = proxy_.load()) proxy->SendSolvaneMessage(message);
        } else if (msg == "showwindow") {
            int32_t mode = 0;
            message->GetInt("windowmode", &mode);
            if (mode == 6) {
                Deliver(kMsgHideToTray, {}, {});
            } else if (mode == 1) {
                Deliver(kMsgNormalize, {}, {});
            }
        }
    } else if (svc == "solvaneexlauncher") {
        if (msg == "exlauncherstep") {
            Deliver(kMsgExLauncherStep, Text(message, "step"), Text(message, "gameid"));
        } else if (msg == "progressinfo") {
            const std::string fn = Text(message, "name");
            const std::string text = Text(message, "text");
            MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Debug)
                << "[MngUIMessage:progressinfo][name]:" << fn << " [text]:" << text;
            Deliver(kMsgProgressInfo, fn, text);
        } else if (msg == "error") {
            uint32_t code = 0;
            message->GetDword("errorcode", &code);
            Deliver(kMsgExLauncherError, std::to_string(static_cast<int32_t>(code)), Text(message, "errorstring"));
        }
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngUIMessage::Request(const char* service, const char* name,
                                         const std::function<void(ISolvaneMessage*)>& fill,
                                         const std::function<void(ISolvaneMessage*)>& read) {
    ISolvaneProxy* proxy = proxy_.load();
    if (proxy == nullptr) return SOLVANE_RETURN_NOSERVER;
    ISolvaneMessage* message = nullptr;
    SolvaneReturnCode status = proxy->MakeMessage(service, name, &message);
    if (!SolvaneSucceeded(status) || message == nullptr) {
        MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Error)
            << "CMngUIMessage\tcannot make " << service << ":" << name << " " << status;
        return status;
    }
    if (fill) fill(message);
    status = proxy->SendSolvaneMessage(message);
    if (SolvaneSucceeded(status) && read) read(message);
    message->Release();
    return status;
}

std::string CMngUIMessage::RequestText(const char* service, const char* name, const char* property) {
    std::string out;
    Request(service, name, nullptr, [&](ISolvaneMessage* m) { out = Text(m, property); });
    return out;
}

uint32_t CMngUIMessage::SetGameID(const std::string& gameId) {
    MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Debug) << "SETGGAMEID " << gameId;
    uint32_t result = 0;
    Request(
        "solvaneexlauncher", "setgameid", [&](ISolvaneMessage* m) { m->SetString("gameid", gameId.c_str()); },
        [&](ISolvaneMessage* m) { m->GetDword("returnvalue", &result); });
    return result;
}

uint32_t CMngUIMessage::SetGameStringToLauncher(const std::string& gameString) {
    MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Debug) << "SETGAMESTRING " << gameString;
    uint32_t result = 0;
    Request(
        "solvaneexlauncher", "setgamestringtolauncher",
        [&](ISolvaneMessage* m) { m->SetString("gamestring", gameString.c_str()); },
        [&](ISolvaneMessage* m) { m->GetDword("returnvalue", &result); });
    return result;
}

SolvaneReturnCode CMngUIMessage::StartLauncher(const std::string& gameString) {
    MESILO_ZXLOG(s_mngUIMessageLog, mesilo::Logger::Level::Debug) << "STARTLAUNCHER " << gameString;
    Request("solvaneexlauncher", "startlauncher",
            [&](ISolvaneMessage* m) { m->SetString("gamestring", gameString.c_str()); }, nullptr);
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngUIMessage::ExecuteXCommand(const std::string& command, bool wait, int32_t* out) {
    Request(
        "solvaneexlauncher", wait ? "executexcommandsync" : "executexcommand",
        [&](ISolvaneMessage* m) { m->SetString("xcommand", command.c_str()); },
        [&](ISolvaneMessage* m) {
            if (wait && out != nullptr) m->GetInt("returnvalue", out);
        });
    return SOLVANE_RETURN_OK;
}

std::string CMngUIMessage::GetInstalledGameList() {
    return RequestText("solvaneexlauncher", "getinstalledgamelist", "gamelist");
}

int32_t CMngUIMessage::IsFirstPlay(const std::string& gameId) {
    int32_t result = 0;
    Request(
        "solvaneexlauncher", "isfirstplay", [&](ISolvaneMessage* m) { m->SetString("gameid", gameId.c_str()); },
        [&](ISolvaneMessage* m) { m->GetInt("isfirstplay", &result); });
    return result;
}

int32_t CMngUIMessage::IsPlayedGame(const std::string& gameId) {
    int32_t result = 0;
    Request(
        "solvaneexlauncher", "isplayedgame", [&](ISolvaneMessage* m) { m->SetString("gameid", gameId.c_str()); },
        [&](ISolvaneMessage* m) { m->GetInt("isplayedgame", &result); });
    return result;
}

SolvaneReturnCode CMngUIMessage::SetDownloadBase(const std::string& path) {
    Request("solvaneexlauncher", "setdownloadbase", [&](ISolvaneMessage* m) { m->SetString("path", path.c_str()); },
            nullptr);
    return SOLVANE_RETURN_OK;
}

std::string CMngUIMessage::GetDownloadBase() { return RequestText("solvaneexlauncher", "getdownloadbase", "path"); }

std::string CMngUIMessage::GetPlayOrder() { return RequestText("solvaneexlauncher", "getplayorder", "playorder"); }

SolvaneReturnCode CMngUIMessage::SetP2P(const std::string& value) {
    Request("solvaneexlauncher", "setp2p", [&](ISolvaneMessage* m) { m->SetString("p2p", value.c_str()); }, nullptr);
    return SOLVANE_RETURN_OK;
}

std::string CMngUIMessage::GetP2P() { return RequestText("solvaneexlauncher", "getp2p", "p2p"); }

SolvaneReturnCode CMngUIMessage::SendCancelLauncher() {
    Request("solvaneexlauncher", "cancellauncher", nullptr, nullptr);
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngUIMessage::SendCloseFramework() {
    Request("runtime", "closeframework", nullptr, nullptr);
    return SOLVANE_RETURN_OK;
}

std::string CMngUIMessage::GetHDDInfo() { return RequestText("systeminfo", "gethdd", "hddinfo"); }

std::string CMngUIMessage::PoslogText(const std::string& userId, int language, int value) {
    const char* lang = language == 1 ? "es" : language == 2 ? "de" : "en";
    return "project=divuvez&subject=poslog&userid=" + userId + "&lang=" + lang +
           "&ip=AUTO_IP&country=AUTO_COUNTRY&value=" + std::to_string(value);
}

std::string CMngUIMessage::TirnText(const std::string& loginId, const std::string& mac, const std::string& joinDate) {
    return "loginid=" + loginId + "&run_type=1&mac_addr=" + mac + "&dt_join=" + joinDate;
}

SolvaneReturnCode CMngUIMessage::SendTirn(const std::string& loginId, const std::string& joinDate) {
    const std::string mac = RequestText("systeminfo", "getmacaddress", "macaddress");
    const std::string record = TirnText(loginId, mac, joinDate);
    Request(
        "solvanereport", "reportsend",
        [&](ISolvaneMessage* m) {
            m->SetString("servername", "Tirn");
            m->SetString("reportstring", record.c_str());
        },
        nullptr);
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngUIMessage::SendPoslog(const std::string& userId, int value) {
    const std::string record = PoslogText(userId, GetLanguageCode(), value);
    Request(
        "solvanereport", "reportsend",
        [&](ISolvaneMessage* m) {
            m->SetString("servername", "Kelvo");
            m->SetString("reportstring", record.c_str());
        },
        nullptr);
    return SOLVANE_RETURN_OK;
}

}  // namespace solvaneui
