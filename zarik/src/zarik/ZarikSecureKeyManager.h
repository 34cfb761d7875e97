// The binding to the cipher library ZarikCrypt: loads it once per process
// (counted), keeps its entry points and the process's key pair, and hands
// out new cipher objects to the secure sessions.
#pragma once

#include <atomic>

#include "OrbalCore/XtlSingleton.h"
#include "zarik/ZarikCryptApi.h"

namespace plat {
class Module;
}

class IZarikSecureKeyManager {
public:
    // Counted: the first call loads the library (from `path`, a file or a
    // folder; null: "ZarikCrypt.dll" beside this module) and makes the key
    // pair. False with the thread's error set.
    virtual bool Load(const void* moduleHandle, const char* path) = 0;             // 0
    virtual void Release() = 0;                                                     // 1
    virtual bool IsSecureLibLoaded() = 0;                                           // 2
    virtual const char* GetCryptLibraryDesc() = 0;                                  // 3
    // The process's key pair (not a new reference); ReleaseKeyExchangeObject
    // after each use.
    virtual IZarikKeyExchangeCrypt* GetKeyExchangeObject() = 0;                     // 4
    virtual void ReleaseKeyExchangeObject() = 0;                                    // 5
    // New objects owned by the caller; null when the library is not loaded.
    virtual IZarikStreamCrypt* CreateStreamCryptObject() = 0;                       // 6
    virtual IZarikKeyExchangeCrypt* CreateKeyExchangeCryptObject() = 0;             // 7
    // Salts the direction keys of the stream object's next GenerateKey or
    // ImportKey; false when the library refuses or is not loaded.
    virtual bool SetStreamCryptSalt(IZarikStreamCrypt* object, const uint8_t* salt, uint32_t length) = 0;  // 8

protected:
    ~IZarikSecureKeyManager() = default;
};

class ZarikSecureKeyManager final : public IZarikSecureKeyManager {
public:
    // The process's manager (made on first use, destroyed at exit).
    static ZarikSecureKeyManager& Instance() { return OrbalCore::XTL::Singleton<ZarikSecureKeyManager>::Instance(); }

    // Tests make managers of their own to stand for two processes.
    ZarikSecureKeyManager() = default;
    ~ZarikSecureKeyManager();
    ZarikSecureKeyManager(const ZarikSecureKeyManager&) = delete;
    ZarikSecureKeyManager& operator=(const ZarikSecureKeyManager&) = delete;

    bool Load(const void* moduleHandle, const char* path) override;
    void Release() override;
    bool IsSecureLibLoaded() override { return m_hModule != nullptr; }
    const char* GetCryptLibraryDesc() override;
    IZarikKeyExchangeCrypt* GetKeyExchangeObject() override { return m_pKeyExchange; }
    void ReleaseKeyExchangeObject() override {}
    IZarikStreamCrypt* CreateStreamCryptObject() override;
    IZarikKeyExchangeCrypt* CreateKeyExchangeCryptObject() override;
    bool SetStreamCryptSalt(IZarikStreamCrypt* object, const uint8_t* salt, uint32_t length) override;

    int GetLoadCount() const { return m_nLoadCount.load(); }

private:
    bool LoadLibrary(const char* path);
    void Unload();

    plat::Module* m_hModule = nullptr;
    ZarikCrypt_CreateKeyExchangeFn m_pfnCreateKeyExchange = nullptr;
    ZarikCrypt_CreateStreamFn m_pfnCreateStream = nullptr;
    ZarikCrypt_GetDescFn m_pfnGetDesc = nullptr;
    ZarikCrypt_SetStreamSaltFn m_pfnSetStreamSalt = nullptr;
    std::atomic<int> m_nLoadCount{0};
    IZarikKeyExchangeCrypt* m_pKeyExchange = nullptr;
};
