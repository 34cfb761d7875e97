#include "zarik/ZarikModule.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>

#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Lock.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_LogStorage.h"
#include "plat/host.h"
#include "plat/module.h"
#include "plat/version.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikSheaf.h"

namespace ZarikModule {
namespace {

struct CrestpeerOverride {
    Vuq_CriticalSection lock{2000};
    std::string address;
    bool force = false;
};

CrestpeerOverride& Override() {
    static CrestpeerOverride state;
    return state;
}

struct AuthKeySetting {
    Vuq_CriticalSection lock{2000};
    std::string key;
};

AuthKeySetting& AuthKeyState() {
    static AuthKeySetting state;
    return state;
}

// The smallest memory storage of the Sheaf target.
constexpr uint32_t kMinSheafLogBuffer = 4096;

}  // namespace

void ProcessAttach() {
    Vuq::Initialize();
}

void ThreadDetach() { Vuq::ThreadDetach(); }

void ProcessDetach() {
    Vuq::Uninitialize();
    Vuq_Log::DestroyInstance();
}

namespace {

struct SharedParts {
    Vuq_CriticalSection lock{2000};
    int holders = 0;
};

SharedParts& Shared() {
    static SharedParts* parts = new SharedParts();  // used until the very end of the process
    return *parts;
}

}  // namespace

void HoldSharedParts() {
    SharedParts& parts = Shared();
    Vuq_AutoLock lock(parts.lock);
    if (parts.holders++ == 0) VuptOrbalSession::StartTimerThread();
}

void ReleaseSharedParts() {
    SharedParts& parts = Shared();
    Vuq_AutoLock lock(parts.lock);
    if (parts.holders <= 0) {
        VUQ_ASSERT(parts.holders > 0);
        return;
    }
    if (--parts.holders > 0) return;
    VuptOrbalSession::StopTimerThread();
    ZarikConfigMgr::DestroyInstance();
}

int GetSharedPartsHolders() {
    SharedParts& parts = Shared();
    Vuq_AutoLock lock(parts.lock);
    return parts.holders;
}

void UninitSharedParts() {
    SharedParts& parts = Shared();
    Vuq_AutoLock lock(parts.lock);
    if (parts.holders > 0) {
        VUQ_LOG(VUQ_LOG_ERROR, "Zarik_ModuleUninit with %d endpoints alive: the timer thread stays", parts.holders);
        return;
    }
    VuptOrbalSession::StopTimerThread();
}

void SetCrestpeerOverride(const char* address, bool force) {
    CrestpeerOverride& state = Override();
    Vuq_AutoLock lock(state.lock);
    state.address = address != nullptr ? std::string(address, strnlen(address, 63)) : std::string();
    state.force = force;
}

std::string GetCrestpeerOverride() {
    CrestpeerOverride& state = Override();
    Vuq_AutoLock lock(state.lock);
    return state.address;
}

bool GetCrestpeerForce() {
    CrestpeerOverride& state = Override();
    Vuq_AutoLock lock(state.lock);
    return state.force;
}

void SetAuthKey(const char* key) {
    AuthKeySetting& state = AuthKeyState();
    Vuq_AutoLock lock(state.lock);
    state.key = key != nullptr ? std::string(key, strnlen(key, 255)) : std::string();
}

std::string GetAuthKey() {
    AuthKeySetting& state = AuthKeyState();
    Vuq_AutoLock lock(state.lock);
    return state.key;
}

bool AuthKeyMatches(const std::string& shown) {
    const std::string key = GetAuthKey();
    if (key.empty()) return true;
    return shown.size() == key.size() && CRYPTO_memcmp(shown.data(), key.data(), key.size()) == 0;
}

uint32_t SheafLogBufferSize(uintptr_t parameter) {
    return static_cast<uint32_t>(std::max<uintptr_t>(std::min<uintptr_t>(parameter, UINT32_MAX), kMinSheafLogBuffer));
}

std::filesystem::path ModuleFilePath() {
    return plat::ModulePathFromAddress(reinterpret_cast<const void*>(&ModuleFilePath));
}

std::string ModuleBaseName() {
    const std::filesystem::path path = ModuleFilePath();
    if (path.empty()) return std::string();
    std::string stem = path.stem().string();
    // Shared libraries carry the "lib" of the loader's naming; the module's
    // own name is without it.
    if (path.extension() == ".so" && stem.rfind("lib", 0) == 0 && stem.size() > 3) stem.erase(0, 3);
    return stem;
}

bool SetLogInfo(int type, uintptr_t parameter, int level) {
    switch (type) {
        case 0:
            Vuq_Log::Instance()->CloseStorage();
            return true;
        case 1: {
            const std::string name = ModuleBaseName();
            if (name.empty()) return false;
            return Vuq_Log::Instance()->SetFileStorage(("_" + name).c_str(), false, level);
        }
        case 2:
            return Vuq_Log::Instance()->SetFileStorage("", true, level);
        case 3:
            return Vuq_Log::Instance()->SetStdoutStorage(level);
        case 4: {
            auto* storage = new Vuq_MemoryLogStorage(&ZarikSheaf::Forward, SheafLogBufferSize(parameter));
            Vuq_Log* log = Vuq_Log::Instance();
            log->m_pfnReport = &ZarikSheaf::Forward;
            const bool done = log->SetStorage(storage, "", level);
            storage->Release();  // the logger holds its own reference
            return done;
        }
        case 6:
            return Vuq_Log::Instance()->SetStorage(reinterpret_cast<IVuqStorage*>(parameter), "", level);
        case 7:
            return Vuq_Log::SetInstance(reinterpret_cast<Vuq_Log*>(parameter));
        default:
            return false;
    }
}

bool ReadModuleVersion(std::string* text) {
    const std::filesystem::path path = ModuleFilePath();
    if (path.empty()) {
        VUQ_LOG(VUQ_LOG_ERROR, "Fail to GetFileVersionInfoSize errorcode=%d", static_cast<int>(plat::GetLastError()));
        return false;
    }
    const std::optional<plat::FileVersion> version = plat::ReadFileVersion(path.string());
    if (!version) {
        VUQ_LOG(VUQ_LOG_ERROR, "GetModuleFileVersion() Failed!.. errorcode=%d\n", static_cast<int>(plat::GetLastError()));
        return false;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d", version->parts[0], version->parts[1], version->parts[2],
                  version->parts[3]);
    *text = buffer;
    return true;
}

}  // namespace ZarikModule
