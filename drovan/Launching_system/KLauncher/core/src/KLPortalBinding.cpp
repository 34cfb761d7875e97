#include "klcore/KLPortalBinding.h"

#include <mutex>
#include <vector>

#include "klcore/CommonModules.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLUtil.h"
#include "klcore/LaunchScript.h"
#include "plat/inet.h"
#include "plat/module.h"
#include "plat/paths.h"

namespace {

using InitGameStringFn = int (*)(const char*);
using RefreshFn = int (*)(const char*);
using UpdateGameStringFn = int (*)(const char*, char*, int);
using PartnerInitFn = int (*)(const char*, const char*);
using PartnerUpdateFn = int (*)(char*, int);
using ReportInitFn = int (*)(const char*, int, int);
using SendPosLogFn = int (*)(const char*);

constexpr int kGameStringBuffer = 8192;

std::mutex g_searchLock;
std::vector<std::filesystem::path> g_searchFolders;  // added by ExtendSearchPath

// The portal libraries stay loaded until the process ends (their own
// threads run on); the list keeps every handle taken.
std::mutex g_loadedLock;
// Never destroyed: the handles outlive every static.
std::vector<plat::Module*>* const g_loaded = new std::vector<plat::Module*>();

// Loads a library from the folder by its full path only.
plat::Module* LoadFrom(const std::string& folder, const char* name) {
    // No base folder (the script named none, or a refused one): nothing to
    // load, and never the current folder.
    if (folder.empty()) return nullptr;
    std::filesystem::path file = plat::FindModuleFile(name, {std::filesystem::path(folder)});
    if (file.empty()) return nullptr;
    plat::Module* module = plat::LoadModule(file.string());
    if (module == nullptr) {
        kl::WriteLog("[ERROR] Fail to load %s : %s", file.string().c_str(), plat::LastModuleError().c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_loadedLock);
    g_loaded->push_back(module);
    return module;
}

template <typename Fn>
Fn Bind(plat::Module* module, const char* name) {
    return module != nullptr ? reinterpret_cast<Fn>(plat::GetExport(module, name)) : nullptr;
}

}  // namespace

void KLPortalBinding::ExtendSearchPath(const std::string& folder) {
    if (folder.empty()) return;
    std::lock_guard<std::mutex> hold(g_searchLock);
    std::filesystem::path local = kl::OutsideLocal(folder, "module search folder");
    if (local.empty()) return;
    for (const auto& known : g_searchFolders) {
        if (known == local) return;
    }
    g_searchFolders.push_back(local);
    plat::SetModuleSearchPath(g_searchFolders);
    kl::WriteLog("[INFORM] module search folder added = %s", local.string().c_str());
}

int KLPortalBinding::PrepareCommonModules() {
    ExtendSearchPath(parser_->BaseFolder());
    LaunchScript* script = parser_->Script();
    kl::DownloadCommonModules(parser_->BaseFolder(), script->CommonBase(), script->CommonItems());
    return BindPortalLibraries();
}

int KLPortalBinding::BindPortalLibraries() {
    // The base folder is the script's: on the drives only (a refused one
    // loads nothing).
    std::string folder;
    if (!parser_->BaseFolder().empty()) folder = kl::OutsideLocal(parser_->BaseFolder(), "base folder").string();
    int result = LoadPortalLibraries(folder, parser_->GameString());
    if (result == 0) result = InitAuthentication(parser_->GameString());
    if (result == 0) result = InitReport(parser_->GameCode(), parser_->ServiceCode(), 1);
    return result;
}

int KLPortalBinding::LoadPortalLibraries(const std::string& folder, const std::string& gameString) {
    kl::WriteLog("[INFORM] dll path = %s", folder.c_str());
    auth_ = nullptr;
    partnerAuth_ = nullptr;
    report_ = LoadFrom(folder, "PelReportForClient.dll");
    if (report_ == nullptr) return kl::kErrReportLoad;
    if (kl::StartsWithNoCase(gameString, "pelmora://") || kl::StartsWithNoCase(gameString, "http://") ||
        kl::StartsWithNoCase(gameString, "https://")) {
        auth_ = LoadFrom(folder, "PelAuthForClient.dll");
        return auth_ != nullptr ? 0 : kl::kErrAuthLoad;
    }
    if (kl::StartsWithNoCase(gameString, "P=&")) {
        partnerAuth_ = LoadFrom(folder, "QuarnAuthForClient.dll");
        return partnerAuth_ != nullptr ? 0 : kl::kErrPartnerLoad;
    }
    return kl::kErrNoAuth;
}

int KLPortalBinding::InitAuthentication(const std::string& gameString) {
    if (auth_ != nullptr) {
        auto init = Bind<InitGameStringFn>(auth_, "PelAuthInitGameString");
        if (init == nullptr) return kl::kErrAuthExport;
        int result = init(gameString.c_str());
        if (result < 0) {
            kl::WriteLog("[ERROR] PelAuthInitGameString failed. result = %d", result);
            return kl::kErrAuthFailed;
        }
        auto cookies = Bind<InitGameStringFn>(auth_, "PelAuthForClientGameString");
        if (cookies == nullptr) return kl::kErrAuthExport;
        result = cookies(gameString.c_str());
        if (result < 0) {
            kl::WriteLog("[ERROR] PelAuthForClientGameString failed. result = %d", result);
            return kl::kErrAuthFailed;
        }
        auto refresh = Bind<RefreshFn>(auth_, "PelAuthRefresh");
        if (refresh == nullptr) return kl::kErrAuthExport;
        result = refresh(parser_->MemberId().c_str());
        if (result != 0) kl::WriteLog("[WARNING] PelAuthRefresh result = %d", result);
        return 0;
    }
    if (partnerAuth_ != nullptr) {
        auto init = Bind<PartnerInitFn>(partnerAuth_, "PubAuthInit");
        if (init == nullptr) return kl::kErrPartnerExport;
        init(gameString.c_str(), "KLauncher");
        return 0;
    }
    return kl::kErrNoAuth;
}

int KLPortalBinding::InitReport(const std::string& gameCode, int serviceCode, int dumpFlag) {
    if (report_ == nullptr) return kl::kErrReportNotLoaded;
    auto init = Bind<ReportInitFn>(report_, "PelReportInit");
    if (init == nullptr) return kl::kErrReportExport;
    std::string code = gameCode.substr(0, kl::kFieldMax);
    return init(code.c_str(), serviceCode, dumpFlag);
}

std::optional<std::string> KLPortalBinding::GetUpdatedGameString() {
    std::vector<char> buffer(kGameStringBuffer, '\0');
    if (partnerAuth_ != nullptr) {
        auto update = Bind<PartnerUpdateFn>(partnerAuth_, "PubGetUpdatedGameInfoString");
        if (update == nullptr) {
            kl::WriteLog("[WARNING] GetProcAddress failed : DrovanAuth UpdateGameString");
            return std::nullopt;
        }
        update(buffer.data(), kGameStringBuffer);
    } else if (auth_ != nullptr) {
        auto update = Bind<UpdateGameStringFn>(auth_, "UpdateGameString");
        if (update == nullptr) {
            kl::WriteLog("[WARNING] GetProcAddress failed : PelAuth UpdateGameString failed");
            return std::nullopt;
        }
        update(parser_->GameString().c_str(), buffer.data(), kGameStringBuffer);
    } else {
        return std::nullopt;
    }
    buffer.back() = '\0';
    updated_ = buffer.data();
    return updated_;
}

int KLPortalBinding::SendPositionLog(const std::string& stage) {
    if (report_ == nullptr) return kl::kErrReportNotLoaded;
    auto send = Bind<SendPosLogFn>(report_, "PelReportSendPosLog");
    if (send == nullptr) return kl::kErrReportExport;
    // Both values are percent-encoded so neither can add pairs of its own.
    std::string text = "id=" + plat::inet::EscapeUrl(parser_->MemberId(), "-._~", true) +
                       "&value=" + plat::inet::EscapeUrl(stage, "-._~", true);
    return send(text.c_str());
}
