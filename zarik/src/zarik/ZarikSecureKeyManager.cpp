#include "zarik/ZarikSecureKeyManager.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/module.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikModule.h"

namespace {

constexpr int kErrNotLoadable = 200;
constexpr int kErrEntryMissing = 201;
constexpr int kErrKeyGeneration = 202;
constexpr int kErrSetupFailed = 209;
// The library's file name; the platform layer maps it to libZarikCrypt.so.
constexpr const char* kLibraryName = "ZarikCrypt.dll";

}  // namespace

ZarikSecureKeyManager::~ZarikSecureKeyManager() {
    // A host that never released: free what is held, without calling into a
    // library that may be gone at process exit.
    if (m_pKeyExchange != nullptr && m_hModule != nullptr) m_pKeyExchange->Release();
}

bool ZarikSecureKeyManager::Load(const void*, const char* path) {
    if (++m_nLoadCount != 1) return true;
    if (!LoadLibrary(path)) {
        Vuq_Assert("ZarikSecureSession fail to load crypto library!!", __FILE__, __LINE__);
        --m_nLoadCount;
        return false;
    }
    if (!m_pKeyExchange->GenerateKey()) {
        m_pKeyExchange->Release();
        m_pKeyExchange = nullptr;
        Zarik::SetError(kErrKeyGeneration, "fail to generate secure key");
        Vuq_Assert("ZarikSecureSession fail to genereate secure key!!", __FILE__, __LINE__);
        --m_nLoadCount;
        return false;
    }
    return true;
}

bool ZarikSecureKeyManager::LoadLibrary(const char* path) {
    VUQ_ASSERT(m_hModule == nullptr);
    VUQ_ASSERT(m_pfnCreateKeyExchange == nullptr && m_pfnCreateStream == nullptr && m_pfnGetDesc == nullptr);
    VUQ_ASSERT(m_pKeyExchange == nullptr);

    std::filesystem::path file;
    if (path == nullptr || path[0] == '\0') {
        const std::filesystem::path module = ZarikModule::ModuleFilePath();
        if (module.empty()) {
            Zarik::SetError(kErrNotLoadable, "Fail to load Crypt Library, winerror=%d, path=%s ",
                            static_cast<int>(plat::GetLastError()), "");
            return false;
        }
        file = module.parent_path() / kLibraryName;
    } else {
        // A folder names the library inside it; anything else is the file.
        std::error_code error;
        file = path;
        if (std::filesystem::is_directory(file, error)) file /= kLibraryName;
    }
    // Always with a folder, so the library is never looked for elsewhere.
    if (!file.has_parent_path()) file = std::filesystem::path(".") / file;
    const std::string text = file.string();

    plat::Module* module = plat::LoadModule(text);
    if (module == nullptr) {
        Zarik::SetError(kErrNotLoadable, "Fail to load Crypt Library, winerror=%d, path=%s ",
                        static_cast<int>(plat::GetLastError()), text.c_str());
        return false;
    }
    if (auto setLogInfo = reinterpret_cast<ZarikCrypt_SetLogInfoFn>(plat::GetExport(module, "CryptLib_SetLogInfo"))) {
        // The library gets no storage of ours: it must not write into the
        // process log behind the logger's lock.
        setLogInfo(1, 10, nullptr);
    }
    auto setup = reinterpret_cast<ZarikCrypt_SetupFn>(plat::GetExport(module, "SetupCryptLib"));
    auto cleanup = reinterpret_cast<ZarikCrypt_CleanupFn>(plat::GetExport(module, "CleanupCryptLib"));
    if (setup == nullptr || cleanup == nullptr) {
        const int error = static_cast<int>(plat::GetLastError());
        plat::FreeModule(module);
        Zarik::SetError(kErrEntryMissing, "Invalid crypt library proc address, winerror=%d", error);
        return false;
    }
    const int result = setup();
    if (result != 0) {
        cleanup();
        plat::FreeModule(module);
        Zarik::SetError(kErrSetupFailed, "crypt library init fail, error=%d", result);
        return false;
    }
    auto createKeyExchange =
        reinterpret_cast<ZarikCrypt_CreateKeyExchangeFn>(plat::GetExport(module, "CreateKeyExchangeCryptObject"));
    auto createStream = reinterpret_cast<ZarikCrypt_CreateStreamFn>(plat::GetExport(module, "CreateStreamCryptObject"));
    auto getDesc = reinterpret_cast<ZarikCrypt_GetDescFn>(plat::GetExport(module, "GetCryptLibraryDesc"));
    // Without it the sessions could not put the connector's nonce into
    // their keys: a library that lacks it is refused as incomplete.
    auto setStreamSalt =
        reinterpret_cast<ZarikCrypt_SetStreamSaltFn>(plat::GetExport(module, "SetStreamCryptSalt"));
    if (createKeyExchange == nullptr || createStream == nullptr || getDesc == nullptr || setStreamSalt == nullptr) {
        const int error = static_cast<int>(plat::GetLastError());
        cleanup();
        plat::FreeModule(module);
        Zarik::SetError(kErrEntryMissing, "Invalid crypt library proc address, winerror=%d", error);
        return false;
    }
    IZarikKeyExchangeCrypt* keyExchange = createKeyExchange();
    if (keyExchange == nullptr) {
        cleanup();
        plat::FreeModule(module);
        Zarik::SetError(kErrKeyGeneration, "fail to generate secure key");
        return false;
    }
    m_hModule = module;
    m_pfnCreateKeyExchange = createKeyExchange;
    m_pfnCreateStream = createStream;
    m_pfnGetDesc = getDesc;
    m_pfnSetStreamSalt = setStreamSalt;
    m_pKeyExchange = keyExchange;
    return true;
}

void ZarikSecureKeyManager::Release() {
    if (--m_nLoadCount != 0) {
        // A release without a load must not leave the count below 0.
        if (m_nLoadCount < 0) m_nLoadCount = 0;
        return;
    }
    Unload();
}

void ZarikSecureKeyManager::Unload() {
    if (m_pKeyExchange != nullptr) {
        m_pKeyExchange->Release();
        m_pKeyExchange = nullptr;
    }
    if (m_hModule != nullptr) {
        if (auto cleanup = reinterpret_cast<ZarikCrypt_CleanupFn>(plat::GetExport(m_hModule, "CleanupCryptLib")))
            cleanup();
        plat::FreeModule(m_hModule);
        m_hModule = nullptr;
    }
    m_pfnCreateKeyExchange = nullptr;
    m_pfnCreateStream = nullptr;
    m_pfnGetDesc = nullptr;
    m_pfnSetStreamSalt = nullptr;
}

const char* ZarikSecureKeyManager::GetCryptLibraryDesc() {
    if (m_hModule == nullptr || m_pfnGetDesc == nullptr) {
        VUQ_ASSERT(m_hModule != nullptr && m_pfnGetDesc != nullptr);
        return nullptr;
    }
    return m_pfnGetDesc();
}

IZarikStreamCrypt* ZarikSecureKeyManager::CreateStreamCryptObject() {
    if (m_hModule == nullptr || m_pfnCreateStream == nullptr) {
        VUQ_ASSERT(m_hModule != nullptr && m_pfnCreateStream != nullptr);
        return nullptr;
    }
    return m_pfnCreateStream();
}

IZarikKeyExchangeCrypt* ZarikSecureKeyManager::CreateKeyExchangeCryptObject() {
    if (m_hModule == nullptr || m_pfnCreateKeyExchange == nullptr) {
        VUQ_ASSERT(m_hModule != nullptr && m_pfnCreateKeyExchange != nullptr);
        return nullptr;
    }
    return m_pfnCreateKeyExchange();
}

bool ZarikSecureKeyManager::SetStreamCryptSalt(IZarikStreamCrypt* object, const uint8_t* salt, uint32_t length) {
    if (m_hModule == nullptr || m_pfnSetStreamSalt == nullptr) {
        VUQ_ASSERT(m_hModule != nullptr && m_pfnSetStreamSalt != nullptr);
        return false;
    }
    return object != nullptr && m_pfnSetStreamSalt(object, salt, length);
}
