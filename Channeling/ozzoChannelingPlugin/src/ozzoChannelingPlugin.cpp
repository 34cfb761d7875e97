#include "ozzoChannelingPlugin/ozzoChannelingPlugin.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "plat/module.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/utf.h"

namespace ozzo::channeling {
namespace {

constexpr size_t kMaxGameId = 31;
constexpr size_t kLastTextSize = 300;
std::atomic<int> g_objects{0};
std::atomic<int> g_locks{0};

// Texts of a result after each method.
const char* InstalledText(int result) {
    switch (result) {
        case 1: return "Game is istalled.";
        case -99: return "Game isn't istalled.";
        case -3: return "Failure to import function.";
        case -2: return "Failure to load game launching dll.";
        case -1: return "Failure to allocate string.";
        default: return "Crash occured.";
    }
}
const char* StartText(int result) {
    switch (result) {
        case 1: return "Succeeded to execute game.";
        case -99: return "Failure to execute game.";
        default: return InstalledText(result);
    }
}

bool ToAnsi(const std::u16string& text, std::string* out) {
    if (text.empty()) return false;
    return plat::utf::ToUtf8Strict(text, *out);
}

std::u16string FromBstr(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

class Control final : public IozzoChannelingPlugin {
public:
    Control() { ++g_objects; }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0) {
            delete this;
            --g_objects;
        }
        return left;
    }
    HRESULT isGameInstalled(const char16_t* gameId, const char16_t*, int32_t* result) override {
        try {
            int r = LaunchingDllLoader::Instance().CallIsGameInstalled(FromBstr(gameId));
            Store(r == 0 ? 1 : r, false);
            if (result != nullptr) *result = lastResult_;
            return kSOk;
        } catch (...) {
            Store(-999, false);
            if (result != nullptr) *result = -999;
            return kEFail;
        }
    }
    HRESULT startGame(const char16_t* gameId, const char16_t* userId, const char16_t* token, const char16_t*,
                      int32_t* result) override {
        try {
            int r = LaunchingDllLoader::Instance().CallStartGame(FromBstr(gameId), FromBstr(userId), FromBstr(token));
            Store(r == 0 ? 1 : r, true);
            if (result != nullptr) *result = lastResult_;
            return kSOk;
        } catch (...) {
            Store(-999, true);
            if (result != nullptr) *result = -999;
            return kEFail;
        }
    }
    HRESULT setAlpha(int16_t alpha) override {
        LaunchingDllLoader::Instance().SetAlpha(alpha != 0);
        return kSOk;
    }
    HRESULT getLastError(int32_t* error, BSTR* text) override {
        if (error != nullptr) *error = lastResult_;
        if (text != nullptr) {
            *text = nullptr;
            if (!lastText_.empty()) {
                const std::u16string wide = plat::utf::ToUtf16(lastText_);
                auto* copy = static_cast<char16_t*>(std::calloc(wide.size() + 1, sizeof(char16_t)));
                if (copy != nullptr) {
                    std::memcpy(copy, wide.data(), wide.size() * sizeof(char16_t));
                    *text = copy;
                }
            }
        }
        return kSOk;
    }

private:
    ~Control() = default;
    void Store(int result, bool start) {
        lastResult_ = result;
        lastText_ = std::string(start ? StartText(result) : InstalledText(result)).substr(0, kLastTextSize - 1);
    }
    std::atomic<uint32_t> refs_{1};
    int32_t lastResult_ = 1;
    std::string lastText_ = "NONE";
};

class Factory final : public IozzoClassFactory {
public:
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT CreateInstance(void* outer, const Guid& iid, void** object) override {
        if (object == nullptr) return kEPointer;
        *object = nullptr;
        if (outer != nullptr) return static_cast<HRESULT>(0x80040110u);  // no aggregation
        if (!(iid == kIidIozzoChannelingPlugin)) return kENoInterface;
        *object = CreateControl();
        return kSOk;
    }
    HRESULT LockServer(bool lock) override {
        g_locks += lock ? 1 : -1;
        return kSOk;
    }
};

Factory g_factory;

}  // namespace

bool IsValidGameId(std::string_view id) {
    if (id.empty() || id.size() > kMaxGameId) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string LaunchingLibraryPath(std::string_view id) {
    if (!IsValidGameId(id)) return {};
    return plat::WindowsFolderName(plat::SpecialFolder::kSystem) + "\\" + std::string(id) + "_launching.dll";
}

LaunchingDllLoader& LaunchingDllLoader::Instance() {
    static LaunchingDllLoader loader;
    return loader;
}

int LaunchingDllLoader::Load(const std::u16string& gameId) {
    Unload();
    if (gameId.empty()) return -1;
    std::string id;
    if (!ToAnsi(gameId, &id)) return -1;
    const std::string path = LaunchingLibraryPath(id);
    if (path.empty()) return -2;
    plat::Module* module = plat::LoadModule(path);
    if (module == nullptr) return -2;
    module_ = module;
    getInterfaceVersion_ = reinterpret_cast<int (*)()>(plat::GetExport(module, "getInterfaceVersion"));
    isGameInstalled_ = reinterpret_cast<bool (*)()>(plat::GetExport(module, "isGameInstalled"));
    startGame_ = reinterpret_cast<bool (*)(const char*, int, const char*, int, const char*, int)>(
        plat::GetExport(module, "startGame"));
    if (getInterfaceVersion_ == nullptr || isGameInstalled_ == nullptr || startGame_ == nullptr) {
        Unload();  // on Windows the library stayed and served the next call, whatever its game
        return -3;
    }
    return 0;
}

void LaunchingDllLoader::Unload() {
    getInterfaceVersion_ = nullptr;
    isGameInstalled_ = nullptr;
    startGame_ = nullptr;
    if (module_ != nullptr) plat::FreeModule(static_cast<plat::Module*>(module_));
    module_ = nullptr;
}

int LaunchingDllLoader::CallIsGameInstalled(const std::u16string& gameId) {
    if (int status = Load(gameId); status != 0) return status;
    const bool installed = isGameInstalled_ != nullptr && isGameInstalled_();
    Unload();
    return installed ? 0 : -99;
}

int LaunchingDllLoader::CallStartGame(const std::u16string& gameId, const std::u16string& userId,
                                      const std::u16string& token) {
    if (int status = Load(gameId); status != 0) return status;
    std::string user;
    std::string auth;
    if (!ToAnsi(userId, &user) || !ToAnsi(token, &auth)) {
        Unload();
        return -1;
    }
    const bool started = startGame_ != nullptr && startGame_(user.c_str(), static_cast<int>(user.size()), auth.c_str(),
                                                             static_cast<int>(auth.size()), "Reserved", 8);
    Unload();
    return started ? 0 : -99;
}

IozzoChannelingPlugin* CreateControl() { return new Control(); }

}  // namespace ozzo::channeling

// --- library exports -----------------------------------------------------------

namespace {

constexpr char kClsid[] = "{74B015A2-CFD9-4ACB-A875-5CF90C9C9EE1}";
constexpr char kTypeLib[] = "{08E1EBC1-0405-408C-9412-ABD3E90D7D7F}";
constexpr char kAppId[] = "{99BC05FD-80A1-46D6-BDE1-8728AEDF0096}";
constexpr char kProgId[] = "ozzoChannelingPlugin.ozzoChannelingPl.1";
constexpr char kIndependentProgId[] = "ozzoChannelingPlugin.ozzoChannelingPlug";
constexpr char kSafeScripting[] = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
constexpr char kSafeInitializing[] = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

bool Set(const std::string& key, const std::string& name, const std::string& value) {
    return plat::reg::SetString(plat::reg::kClassesRoot, key, name, value) == 0;
}

std::string LibraryPath() {
    return plat::ModulePathFromAddress(reinterpret_cast<const void*>(&DllRegisterServer)).string();
}

std::string LibraryFileName() { return std::filesystem::path(LibraryPath()).filename().string(); }

}  // namespace

#define OZZO_EXPORT extern "C" __attribute__((visibility("default")))

OZZO_EXPORT HRESULT DllCanUnloadNow() {
    return ozzo::channeling::g_objects == 0 && ozzo::channeling::g_locks == 0 ? kSOk : kSFalse;
}

OZZO_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** object) {
    if (object == nullptr) return kEPointer;
    *object = nullptr;
    if (clsid == nullptr || !(*clsid == kClsidOzzoChannelingPlugin)) return kClassNotAvailable;
    if (iid == nullptr || !(*iid == kIidClassFactory)) return kENoInterface;
    *object = static_cast<IozzoClassFactory*>(&ozzo::channeling::g_factory);
    return kSOk;
}

OZZO_EXPORT HRESULT DllRegisterServer() {
    const std::string clsidKey = std::string("CLSID\\") + kClsid;
    const std::string appIdKey = std::string("AppID\\") + kAppId;
    bool ok = Set(appIdKey, "", "ozzoChannelingPlugin");
    ok &= Set("AppID\\" + LibraryFileName(), "AppID", kAppId);
    ok &= Set(clsidKey, "", "ozzoChannelingPlugin Class");
    ok &= Set(clsidKey, "AppID", kAppId);
    ok &= Set(clsidKey + "\\ProgID", "", kProgId);
    ok &= Set(clsidKey + "\\VersionIndependentProgID", "", kIndependentProgId);
    ok &= Set(clsidKey + "\\Programmable", "", "");
    ok &= Set(clsidKey + "\\InprocServer32", "", LibraryPath());
    ok &= Set(clsidKey + "\\TypeLib", "", kTypeLib);
    ok &= Set(clsidKey + "\\Implemented Categories\\" + kSafeScripting, "", "");
    ok &= Set(clsidKey + "\\Implemented Categories\\" + kSafeInitializing, "", "");
    ok &= Set(std::string("CLSID\\Component Categories\\") + kSafeScripting, "", "0");
    ok &= Set(std::string("CLSID\\Component Categories\\") + kSafeScripting + "\\800", "", "Safe for scripting");
    ok &= Set(std::string("CLSID\\Component Categories\\") + kSafeInitializing, "", "0");
    ok &= Set(std::string("CLSID\\Component Categories\\") + kSafeInitializing + "\\800", "", "Safe for initializing");
    ok &= Set(kProgId, "", "ozzoChannelingPlugin Class");
    ok &= Set(std::string(kProgId) + "\\CLSID", "", kClsid);
    ok &= Set(kIndependentProgId, "", "ozzoChannelingPlugin Class");
    ok &= Set(std::string(kIndependentProgId) + "\\CLSID", "", kClsid);
    ok &= Set(std::string(kIndependentProgId) + "\\CurVer", "", kProgId);
    ok &= Set(std::string("TypeLib\\") + kTypeLib + "\\1.0", "", "ozzoChannelingPlugin 1.0 Type Library");
    return ok ? kSOk : kEFail;
}

OZZO_EXPORT HRESULT DllUnregisterServer() {
    using plat::reg::DeleteTree;
    const auto root = plat::reg::kClassesRoot;
    DeleteTree(root, (std::string("TypeLib\\") + kTypeLib).c_str());
    DeleteTree(root, kIndependentProgId);
    DeleteTree(root, kProgId);
    DeleteTree(root, (std::string("CLSID\\") + kClsid).c_str());
    DeleteTree(root, ("AppID\\" + LibraryFileName()).c_str());
    DeleteTree(root, (std::string("AppID\\") + kAppId).c_str());
    return kSOk;
}

OZZO_EXPORT void ozzoChannelingFreeString(BSTR text) { std::free(text); }
