// The engine library's file, binding and start.
#include "sxdl/EngineBinding.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>

namespace sxdl::engine {

namespace {

namespace fs = std::filesystem;

struct Settings {
    std::mutex lock;
    std::string libraryPath;
    uint32_t startTimeoutMs = 30000;
    std::mutex startLock;            // one start at a time
    std::atomic<int> answer{0};      // 0 none yet, 1 failed, 2 started
};

Settings& Shared() {
    static Settings* settings = new Settings;  // lives past static destruction
    return *settings;
}

void OnModule(int code, const char*) { Shared().answer.store(code == 0 ? 2 : 1); }

// Names outside the launcher's set.
bool OnlyInFullSet(const char* name) {
    static const char* const kExtra[] = {"GetInterfaceVersion",     "GetTamvexVersion",     "SetMultiTamvexCount",
                                         "SetContinueCheckMode",    "EnableCDN",            "GetCDNDownloadStatus",
                                         "GetCDNDownloadStatus_KB", "GetPeerStatus",        "HashCheck"};
    for (const char* extra : kExtra) {
        if (std::string_view(extra) == name) return true;
    }
    return false;
}

}  // namespace

void SetLibraryPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().libraryPath = path;
}

std::string LibraryPath() {
    {
        std::lock_guard<std::mutex> hold(Shared().lock);
        if (!Shared().libraryPath.empty()) return Shared().libraryPath;
    }
    // By full path beside the program, never by a bare name.
    const fs::path program = plat::ModulePathFromAddress(reinterpret_cast<const void*>(&LibraryPath));
    return plat::FindModuleFile("Tamvex.dll", {program.parent_path()}).string();
}

void SetStartTimeout(uint32_t milliseconds) {
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().startTimeoutMs = milliseconds;
}

plat::Module* Load(Api* api, Names names, std::vector<std::string>* missing) {
    *api = Api{};
    const std::string path = LibraryPath();
    plat::Module* module = path.empty() ? nullptr : plat::LoadModule(path);
    if (!module) return nullptr;
    Api bound{};
    bool ok = true;
    auto bind = [&](const char* name, auto* slot) {
        void* address = plat::GetExport(module, name);
        if (!address && (names == Names::kAll || !OnlyInFullSet(name))) {
            ok = false;
            if (missing) missing->push_back(name);
        }
        *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(address);
    };
#define SXDL_BIND(name) bind(#name, &bound.name)
    SXDL_BIND(GetInterfaceVersion); SXDL_BIND(GetTamvexVersion); SXDL_BIND(ModuleInit); SXDL_BIND(ModuleUninit);
    SXDL_BIND(SetMultiTamvexCount); SXDL_BIND(SetContinueCheckMode); SXDL_BIND(SetUserName);
    SXDL_BIND(GetUserInfo); SXDL_BIND(SetLogServer); SXDL_BIND(SetDownloadRateLimit);
    SXDL_BIND(SetDownloadRateLimit_KB); SXDL_BIND(GetDownloadRateLimit); SXDL_BIND(GetDownloadRateLimit_KB);
    SXDL_BIND(SetUploadRateLimit); SXDL_BIND(SetUploadRateLimit_KB); SXDL_BIND(GetUploadRateLimit);
    SXDL_BIND(GetUploadRateLimit_KB); SXDL_BIND(SetMode); SXDL_BIND(GetMode); SXDL_BIND(SetModeCDN);
    SXDL_BIND(SetModePeer); SXDL_BIND(SetModeUp); SXDL_BIND(CreateSingleTamvex); SXDL_BIND(DestroySingleTamvex);
    SXDL_BIND(SuspendDownload); SXDL_BIND(ResumeDownload); SXDL_BIND(StartDownload); SXDL_BIND(Stop);
    SXDL_BIND(EnableCDN); SXDL_BIND(SetCDNRateLimit); SXDL_BIND(SetCDNRateLimit_KB);
    SXDL_BIND(GetTotalDownloadStatus); SXDL_BIND(GetTotalDownloadStatus_KB); SXDL_BIND(GetTotalDownloadStatusEx);
    SXDL_BIND(GetTotalDownloadStatusEx_KB); SXDL_BIND(GetCDNDownloadStatus); SXDL_BIND(GetCDNDownloadStatus_KB);
    SXDL_BIND(GetPeerStatus); SXDL_BIND(SetOnInitComplete); SXDL_BIND(SetOnWarning); SXDL_BIND(SetOnError);
    SXDL_BIND(SetOnDownloadComplete); SXDL_BIND(HashCheck);
#undef SXDL_BIND
    if (!ok) {
        plat::FreeModule(module);
        return nullptr;
    }
    *api = bound;
    return module;
}

StartResult Start(const Api& api, const char* const* addresses, int count) {
    Settings& s = Shared();
    std::lock_guard<std::mutex> one(s.startLock);
    uint32_t timeoutMs = 0;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        timeoutMs = s.startTimeoutMs;
    }
    s.answer.store(0);
    if (!api.ModuleInit(count, addresses, OnModule, 0)) return StartResult::kRefused;  // no answer follows
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (s.answer.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    switch (s.answer.load()) {
        case 2: return StartResult::kStarted;
        case 1: return StartResult::kFailed;
        default: return StartResult::kTimedOut;
    }
}

}  // namespace sxdl::engine
