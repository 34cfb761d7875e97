#include "sxcore/CWrapperAuth.h"

#include <vector>

#include "SxLog.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"

MESILO_ZXLOGGER(s_wrapperAuthLog, sx::kLoggerName);

namespace {

using TextFn = int (*)(const char*);
using VoidFn = int (*)();
using UpdateFn = int (*)(const char*, char*, int);
using PubInitFn = int (*)(const char*, const char*);
using PubGetFn = int (*)(char*, int);

}  // namespace

CWrapperAuth::CWrapperAuth(const CxDocument* document, std::filesystem::path folder)
    : document_(document), folder_(folder.empty() ? plat::ProgramDir() : std::move(folder)) {}

CWrapperAuth::~CWrapperAuth() { FreeLibrary(); }

bool CWrapperAuth::Load(const char* name, const char* what) {
    const std::string path = (folder_ / name).string();
    library_ = plat::LoadModule(path);
    if (library_ != nullptr) return true;
    MESILO_ZXLOG(s_wrapperAuthLog, mesilo::Logger::Level::Error)
        << "Fail to load library " << what << " from \"" << path << "\"";
    MESILO_ZXLOG(s_wrapperAuthLog, mesilo::Logger::Level::Error)
        << "Possible Problem = " << plat::LastModuleError();
    return false;
}

int CWrapperAuth::ActivateAuthModule(const char* gameString) {
    FreeLibrary();
    if (gameString == nullptr) gameString = "";
    const bool quarn = plat::EqualsNoCase(std::string_view(gameString).substr(0, 3), "P=&");
    if (!quarn) {
        kind_ = kPel;
        if (!Load(kPelLibrary, "pel auth")) return kErrPelNotLoaded;
        const std::string user = document_ != nullptr ? document_->UserID() : std::string();
        struct Step {
            const char* name;
            const char* argument;
        };
        const Step steps[] = {{"PelAuthInitGameString", gameString},
                              {"PelAuthForClientGameString", gameString},
                              {"PelForceAuthRefresh", user.c_str()},
                              {"PelAuthRefresh", user.c_str()}};
        for (const Step& step : steps) {
            auto call = reinterpret_cast<TextFn>(plat::GetExport(library_, step.name));
            if (call == nullptr) {
                MESILO_ZXLOG(s_wrapperAuthLog, mesilo::Logger::Level::Error) << "No export " << step.name;
                return kErrPelExport;
            }
            call(step.argument);
        }
        return kActivated;
    }
    kind_ = kQuarn;
    if (!Load(kQuarnLibrary, "quarn auth")) return kErrQuarnNotLoaded;
    auto init = reinterpret_cast<PubInitFn>(plat::GetExport(library_, "PubAuthInit"));
    if (init == nullptr) return kErrQuarnExport;
    init(gameString, "ExLauncher");
    return kActivated;
}

int CWrapperAuth::GetLatestGameString(std::string* out) {
    out->clear();
    std::vector<char> buffer(kGameStringBuffer, '\0');
    if (kind_ == kPel) {
        auto update = library_ != nullptr ? reinterpret_cast<UpdateFn>(plat::GetExport(library_, "UpdateGameString"))
                                          : nullptr;
        if (update == nullptr) return kErrPelExport;
        CObjectGame* game = document_ != nullptr ? document_->CurrentGame() : nullptr;
        const std::string current = game != nullptr ? game->GetGameString() : std::string();
        update(current.c_str(), buffer.data(), kGameStringBuffer);
        buffer.back() = '\0';
        *out = buffer.data();
        FreeLibrary();
        return kActivated;
    }
    if (kind_ == kQuarn) {
        auto get = library_ != nullptr ? reinterpret_cast<PubGetFn>(plat::GetExport(library_, "PubGetUpdatedGameInfoString"))
                                       : nullptr;
        if (get == nullptr) return kErrQuarnExport;
        get(buffer.data(), kGameStringBuffer);
        buffer.back() = '\0';
        *out = buffer.data();
        return kActivated;
    }
    return kErrNotActivated;
}

void CWrapperAuth::FreeLibrary() {
    if (library_ == nullptr) return;
    if (auto stop = reinterpret_cast<VoidFn>(plat::GetExport(library_, "PelAuthStopRefresh"))) stop();
    plat::FreeModule(library_);
    library_ = nullptr;
}
