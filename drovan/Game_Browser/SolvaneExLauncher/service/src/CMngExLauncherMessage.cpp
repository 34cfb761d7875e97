#include "sxsvc/CMngExLauncherMessage.h"

#include <cstdio>
#include <cstring>

#include "SolvaneCommon/SolvaneCommon.h"
#include "SxLog.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/AddOnCalls.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/ExTexts.h"

MESILO_ZXLOGGER(s_mngExLauncherMessageLog, sx::kLoggerName);

namespace {

bool Ok(SolvaneReturnCode status) { return (status & 0x1000) != 0; }

std::string StringOf(ISolvaneMessage* message, const char* name) {
    const char* text = nullptr;
    if (message->GetString(name, &text) != SOLVANE_RETURN_OK || text == nullptr) return {};
    return text;
}

}  // namespace

CMngExLauncherMessage::CMngExLauncherMessage(CxDocument* document) : document_(document) {}

CMngExLauncherMessage::~CMngExLauncherMessage() = default;

int CMngExLauncherMessage::Initialize() {
    ISolvaneProxy* proxy = nullptr;
    const SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, kServiceName, this);
    if (!Ok(status)) {
        ShowSolvaneErrorMessage(status);
        return static_cast<int>(status);
    }
    proxy_ = proxy;
    std::unique_lock<std::mutex> hold(startLock_);
    started_.wait(hold, [&] { return startedFlag_; });
    return 4096;
}

SolvaneReturnCode CMngExLauncherMessage::OnReceiveMessage(ISolvaneMessage* message) {
    char service[32] = {};
    char name[32] = {};
    message->GetServiceName(service, sizeof service);
    message->GetMessageName(name, sizeof name);
    const std::string s = service;
    const std::string n = name;
    CMngExLauncher* manager = manager_;
    ISolvaneProxy* proxy = proxy_;
    auto reply = [&] {
        message->SetReply();
        if (proxy != nullptr) proxy->SendSolvaneMessage(message);
    };

    if (s == "runtime") {
        if (n == "close") {
            if (document_ != nullptr) {
                if (document_->StateLauncher() == CxDocument::kClosing) return SOLVANE_RETURN_OK;
                document_->SetStateLauncher(CxDocument::kClosing);
                if (manager != nullptr && manager->Window() != 0) {
                    plat::SendMessage(manager->Window(), sx::kMsgClose);
                }
            }
            if (ISolvaneProxy* gone = proxy_.exchange(nullptr)) gone->Release();
        } else if (n == "receiverstarted") {
            if (document_ != nullptr) document_->ParseCommandLine(StringOf(message, "commandline").c_str());
            std::lock_guard<std::mutex> hold(startLock_);
            startedFlag_ = true;
            started_.notify_all();
        }
        return SOLVANE_RETURN_OK;
    }
    if (s != kServiceName || document_ == nullptr) return SOLVANE_RETURN_OK;

    if (n == "startlauncher") {
        document_->SetLaunchMode(1);
        if (manager == nullptr) return SOLVANE_RETURN_OK;
        const int result = manager->StartLaunching(StringOf(message, "gamestring").c_str());
        if (result != 1) manager->ShowErrMsgBox(result, false);
    } else if (n == "setgameid") {
        const int found = document_->SetCurrentGame(StringOf(message, "gameid").c_str());
        message->SetDword("returnvalue", found == CxDocument::kDone ? 4096u : 1u);
        reply();
    } else if (n == "setgamestringtolauncher") {
        const int result = document_->SetGamestringtoLauncher(StringOf(message, "gamestring").c_str());
        message->SetDword("returnvalue", static_cast<uint32_t>(result));
        reply();
    } else if (n == "executexcommand" || n == "executexcommandsync") {
        const std::string command = StringOf(message, "xcommand");
        if (!sx::HasXCommandPrefix(command.c_str())) return SOLVANE_RETURN_OK;
        const int result = manager != nullptr ? manager->ExecuteXCommand(command.c_str()) : 0;
        if (n == "executexcommandsync") {
            message->SetInt("returnvalue", result);
            reply();
        }
    } else if (n == "getinstalledgamelist") {
        std::string list;
        document_->GetInstalledGames(&list);
        message->SetString("gamelist", list.c_str());
        reply();
    } else if (n == "isplayedgame") {
        message->SetInt("isplayedgame", document_->IsPlayedGame(StringOf(message, "gameid").c_str()) ? 1 : 0);
        reply();
    } else if (n == "isfirstplay") {
        message->SetInt("isfirstplay", CxDocument::IsFirstPlay(StringOf(message, "gameid").c_str()) ? 1 : 0);
        reply();
    } else if (n == "getdownloadbase") {
        std::string base;
        document_->GetDownloadBase(&base);
        message->SetString("path", base.c_str());
        reply();
    } else if (n == "setdownloadbase") {
        const int result = document_->SetDownloadBase(StringOf(message, "path").c_str());
        reply();
        if (!Ok(static_cast<SolvaneReturnCode>(result))) ShowSolvaneErrorMessage(static_cast<SolvaneReturnCode>(result));
    } else if (n == "setp2p") {
        const int result = CxDocument::SetP2P(StringOf(message, "p2p").c_str());
        reply();
        if (!Ok(static_cast<SolvaneReturnCode>(result))) ShowSolvaneErrorMessage(static_cast<SolvaneReturnCode>(result));
    } else if (n == "getp2p") {
        message->SetString("p2p", CxDocument::GetP2P().c_str());
        reply();
    } else if (n == "cancellauncher") {
        if (manager != nullptr && manager->Window() != 0) plat::SendMessage(manager->Window(), sx::kMsgCancel);
    } else if (n == "getplayorder") {
        std::string order;
        CxDocument::GetPlayOrder(&order);
        message->SetString("playorder", order.c_str());
        reply();
    }
    return SOLVANE_RETURN_OK;
}

int CMngExLauncherMessage::WaitOtherService() {
    ISolvaneProxy* proxy = proxy_;
    if (proxy == nullptr) return 256;
    for (const char* name : {"solvaneui", "systeminfo"}) {
        ISolvaneMessage* wait = nullptr;
        SolvaneReturnCode status = proxy->MakeMessage("runtime", "waitforservice", &wait);
        if (!Ok(status)) return static_cast<int>(status);
        wait->SetString("name", name);
        wait->SetLong("waittime", 5000);
        proxy->SendSolvaneMessage(wait);
        uint32_t value = 0;
        status = wait->GetDword("returnvalue", &value);
        wait->Release();
        if (status != SOLVANE_RETURN_OK) return static_cast<int>(status);
        if ((value & 0x1000) == 0) {
            MESILO_ZXLOG(s_mngExLauncherMessageLog, mesilo::Logger::Level::Error)
                << "Service " << name << " is not ready: " << value;
            return static_cast<int>(value);
        }
    }
    return 4096;
}

int CMngExLauncherMessage::Send(const char* catalogue, const char* name,
                                std::initializer_list<std::pair<const char*, const char*>> strings) {
    ISolvaneProxy* proxy = proxy_;
    if (proxy == nullptr) return 256;
    ISolvaneMessage* message = nullptr;
    const SolvaneReturnCode status = proxy->MakeMessage(catalogue, name, &message);
    if (!Ok(status)) return static_cast<int>(status);
    for (const auto& [property, value] : strings) message->SetString(property, value != nullptr ? value : "");
    const SolvaneReturnCode sent = proxy->SendSolvaneMessage(message);
    message->Release();
    return static_cast<int>(sent);
}

int CMngExLauncherMessage::SendExLauncherStep(const char* step, const char* gameId) {
    return Send(kServiceName, "exlauncherstep", {{"step", step}, {"gameid", gameId}});
}

int CMngExLauncherMessage::SendProgressInfo(const char* name, const char* text) {
    return Send(kServiceName, "progressinfo", {{"name", name}, {"text", text}});
}

int CMngExLauncherMessage::SendNavigate(const char* url) { return Send("solvaneui", "navigate", {{"url", url}}); }

int CMngExLauncherMessage::SendErrorMessage(int code, const char* text) {
    ISolvaneProxy* proxy = proxy_;
    if (proxy == nullptr) return 256;
    ISolvaneMessage* message = nullptr;
    const SolvaneReturnCode status = proxy->MakeMessage(kServiceName, "error", &message);
    if (!Ok(status)) return static_cast<int>(status);
    message->SetDword("errorcode", static_cast<uint32_t>(code));
    message->SetString("errorstring", text != nullptr ? text : "");
    const SolvaneReturnCode sent = proxy->SendSolvaneMessage(message);
    message->Release();
    return static_cast<int>(sent);
}

std::string CMngExLauncherMessage::PoslogString(const char* gameId, int value) const {
    const std::string game = sx::EncodeReportValue(gameId != nullptr ? gameId : "");
    const std::string user = sx::EncodeReportValue(document_->UserID());
    const char* lang = GetLanguageString();
    char buffer[512];
    if (document_->Site() == 4) {
        std::snprintf(buffer, 260,
                      "project=%s&subject=poslog&country=AUTO_COUNTRY&ip=AUTO_IP&id=%s&value=%d&svrno=00000&lang=%s",
                      game.c_str(), user.c_str(), value, lang);
    } else {
        std::snprintf(buffer, 260, "project=%s&subject=poslog&id=%s&value=%d&lang=%s&SECTION=LAUNCHER", game.c_str(),
                      user.c_str(), value, lang);
    }
    return std::string(buffer) + "&lang=" + lang;
}

int CMngExLauncherMessage::SendPoslog(const char* gameId, int value) {
    if (document_ == nullptr || document_->UserID().empty()) return 1;
    const std::string report = PoslogString(gameId, value);
    Send("solvanereport", "reportsend", {{"servername", "Kelvo"}, {"reportstring", report.c_str()}});
    return 4096;
}

int CMngExLauncherMessage::SendTirn() {
    std::string mac;
    ISolvaneProxy* proxy = proxy_;
    if (proxy != nullptr) {
        ISolvaneMessage* ask = nullptr;
        if (Ok(proxy->MakeMessage("systeminfo", "getmacaddress", &ask))) {
            proxy->SendSolvaneMessage(ask);
            mac = StringOf(ask, "macaddress");
            if (mac.size() > 23) mac.resize(23);
            ask->Release();
        }
    }
    char report[260];
    std::snprintf(report, sizeof report, "loginid=%s&run_type=0&mac_addr=%s&dt_join=%s",
                  sx::EncodeReportValue(document_->UserID()).c_str(), sx::EncodeReportValue(mac).c_str(),
                  sx::EncodeReportValue(document_->JoinDate()).c_str());
    Send("solvanereport", "reportsend", {{"servername", "Tirn"}, {"reportstring", report}});
    return 4096;
}

void CMngExLauncherMessage::JavaSetCurrentAction(const char* text) {
    const sx::ProgressText t = sx::ActionText(text);
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaSetCurrentAction(int stringId) {
    const sx::ProgressText t = sx::ActionTextId(stringId, GetLanguageCode());
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaSetFilename(const char* path) {
    const sx::ProgressText t = sx::FilenameText(path, GetLanguageCode());
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaSetTransferRate(int rate) {
    const sx::ProgressText t = sx::TransferRateText(rate, GetLanguageCode());
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaSetFileCount(int done, int total) {
    const sx::ProgressText t = sx::FileCountText(done, total, GetLanguageCode());
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaSetResttime(int ms, int total, int done) {
    const sx::ProgressText t = sx::RestTimeText(ms, total, done, GetLanguageCode());
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaSetProgress(int percent, int bar) {
    const sx::ProgressText t = sx::ProgressBarText(percent, bar);
    SendProgressInfo(t.name.c_str(), t.text.c_str());
}
void CMngExLauncherMessage::JavaStateReset() {
    JavaSetFilename("");
    JavaSetTransferRate(-1);
    JavaSetFileCount(-1, -1);
    JavaSetResttime(-1, -1, -1);
    JavaSetProgress(0, 1);
    JavaSetProgress(0, 2);
}
