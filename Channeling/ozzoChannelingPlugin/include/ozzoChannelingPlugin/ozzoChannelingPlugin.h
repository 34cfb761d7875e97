// ozzoChannelingPlugin: the page control that asks whether a channelled
// game is installed and starts it, through the game's launching library
// "<game id>_launching.dll", loaded per call and unloaded after it.
//
// There is no COM here and no browser loads the control: its class keeps
// the interface's methods in their order, its identity is written to our
// HKCR as data by DllRegisterServer, and hosts make it through
// DllGetClassObject's factory. Strings are UTF-16 (BSTR); a string handed
// out is freed with ozzoChannelingFreeString.
//
// Game ids are 1 to 31 letters, digits or '_', and the library is loaded by
// full path from the system folder (on Windows any id was taken and the
// library found by bare name). The library is unloaded on every path, so a
// call never reaches the library of another game.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using HRESULT = int32_t;
using BSTR = char16_t*;
inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kClassNotAvailable = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT kENoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT kSFalse = 1;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const Guid&) const = default;
};

inline constexpr Guid kClsidOzzoChannelingPlugin = {
    0x74B015A2, 0xCFD9, 0x4ACB, {0xA8, 0x75, 0x5C, 0xF9, 0x0C, 0x9C, 0x9E, 0xE1}};
inline constexpr Guid kIidIozzoChannelingPlugin = {
    0xDF372968, 0xF9EB, 0x431B, {0xA9, 0x28, 0xB8, 0x61, 0x7D, 0x9D, 0xEF, 0x37}};
inline constexpr Guid kIidClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The control's interface, methods in their dispatch order (1 to 4).
class IozzoChannelingPlugin {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual HRESULT isGameInstalled(const char16_t* bstrGameId, const char16_t* bstrReserved, int32_t* result) = 0;
    virtual HRESULT startGame(const char16_t* bstrGameId, const char16_t* bstrUserId, const char16_t* bstrAuthToken,
                              const char16_t* bstrReserved, int32_t* result) = 0;
    virtual HRESULT setAlpha(int16_t nAlpha) = 0;
    virtual HRESULT getLastError(int32_t* lError, BSTR* bstrError) = 0;

protected:
    ~IozzoChannelingPlugin() = default;
};

class IozzoClassFactory {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual HRESULT CreateInstance(void* outer, const Guid& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IozzoClassFactory() = default;
};

extern "C" {
HRESULT DllCanUnloadNow();
HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** object);
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
void ozzoChannelingFreeString(BSTR text);
}

namespace ozzo::channeling {

// Whether a game id may name a launching library.
bool IsValidGameId(std::string_view id);
// The launching library's path for a valid id, empty otherwise.
std::string LaunchingLibraryPath(std::string_view id);

// The per-process loader of launching libraries.
class LaunchingDllLoader {
public:
    static LaunchingDllLoader& Instance();
    // 0 loaded; -1 empty id; -2 refused id or the library cannot be loaded;
    // -3 an export is missing (the library is unloaded again).
    int Load(const std::u16string& gameId);
    void Unload();
    // 0 installed / started, -99 not, or Load's error.
    int CallIsGameInstalled(const std::u16string& gameId);
    int CallStartGame(const std::u16string& gameId, const std::u16string& userId, const std::u16string& token);
    void SetAlpha(bool alpha) { alpha_ = alpha; }
    bool Alpha() const { return alpha_; }
    bool Loaded() const { return module_ != nullptr; }

private:
    void* module_ = nullptr;
    int (*getInterfaceVersion_)() = nullptr;
    bool (*isGameInstalled_)() = nullptr;
    bool (*startGame_)(const char*, int, const char*, int, const char*, int) = nullptr;
    bool alpha_ = false;
};

// A new control (reference count 1).
IozzoChannelingPlugin* CreateControl();

}  // namespace ozzo::channeling
