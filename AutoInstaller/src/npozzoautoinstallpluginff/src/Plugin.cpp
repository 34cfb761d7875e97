// npozzoautoinstallpluginff: the library exports, the plug-in instances and
// the scriptable peer. Everything runs on the browser's main thread.
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "SetupStarter.h"
#include "npozzo/PluginApi.h"

#define NPOZZO_EXPORT extern "C" __attribute__((visibility("default")))

namespace npozzo {
namespace {

NPNetscapeFuncs g_browser{};
IServiceManager* g_serviceManager = nullptr;

class CAutoInstallScriptablePeer;

struct CPluginInstance {
    NPP instance = nullptr;
    bool initialised = false;
    CAutoInstallScriptablePeer* peer = nullptr;  // one reference held
};

class CAutoInstallScriptablePeer final : public IAutoInstallControl, public IClassInfo {
public:
    void SetInstance(CPluginInstance* plugin) { plugin_ = plugin; }

    // ISupports (both interfaces share the count).
    uint32_t QueryInterface(const Guid& iid, void** out) override {
        if (!out) return kNullPointer;
        if (iid == kIAutoInstallControlIid || iid == kISupportsIid) {
            *out = static_cast<IAutoInstallControl*>(this);
        } else if (iid == kIClassInfoIid) {
            *out = static_cast<IClassInfo*>(this);
        } else {
            *out = nullptr;
            return kNoInterface;
        }
        AddRef();
        return kOk;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // IClassInfo
    uint32_t GetInterfaces(uint32_t*, Guid***) override { return kNotImplemented; }
    uint32_t GetHelperForLanguage(uint32_t, ISupports**) override { return kNotImplemented; }
    uint32_t GetContractID(char**) override { return kNotImplemented; }
    uint32_t GetClassDescription(char**) override { return kNotImplemented; }
    uint32_t GetClassID(Guid**) override { return kNotImplemented; }
    uint32_t GetImplementationLanguage(uint32_t* out) override {
        if (!out) return kNullPointer;
        *out = kLanguageNative;
        return kOk;
    }
    uint32_t GetFlags(uint32_t* out) override {
        if (!out) return kNullPointer;
        *out = kClassFlags;
        return kOk;
    }
    uint32_t GetClassIDNoAlloc(Guid*) override { return kNotImplemented; }

    // IAutoInstallControl: every operation answers kUnexpected when
    // anything inside it fails.
    uint32_t Reserved(int32_t) override { return kOk; }
    uint32_t SetInstallArgument(const char* argument) override {
        return Guard([&] {
            starter_.SetArgument(argument ? argument : "");
            return kOk;
        });
    }
    uint32_t IsPluginAvailable(int16_t* out) override {
        return Guard([&] { return Put(out, 1); });
    }
    uint32_t CheckInstallIdentifier(const char* id, int16_t* out) override {
        return Guard([&] {
            const size_t n = id ? std::strlen(id) : 0;
            if (n < 1 || n > 36) return kInvalidArg;
            return Put(out, 1);
        });
    }
    uint32_t QueryFileVersion(const char* path, char** out) override {
        return Guard([&]() -> uint32_t {
            if (!path || !*path) return kInvalidArg;
            if (out) *out = nullptr;
            const auto expanded = ExpandPagePath(path, starter_.folders());
            if (!expanded) return kInvalidArg;
            std::optional<std::string> text;
            const uint32_t result = FileVersionText(*expanded, &text);
            if (result != kOk || !text || !out || !plugin_) return result;
            *out = CopyOut(*text);
            return kOk;
        });
    }
    uint32_t FileNeedsUpdate(const char* path, const char* version, int16_t* out) override {
        return Guard([&]() -> uint32_t {
            if (!path || !*path || !version || !*version) return kInvalidArg;
            const auto expanded = ExpandPagePath(path, starter_.folders());
            if (!expanded) return kInvalidArg;
            std::optional<std::string> text;
            const uint32_t result = FileVersionText(*expanded, &text);
            if (result != kOk) return result;
            if (!text) return Put(out, 1);  // missing, or unreadable
            int fileFields[6] = {0, 0, 0, 0, 0, 0};
            const bool isTime = ParseTimeText(*text, fileFields);
            if (!isTime) {
                uint32_t fileHigh, fileLow, wantHigh, wantLow;
                ParseVersionText(*text, &fileHigh, &fileLow);
                ParseVersionText(version, &wantHigh, &wantLow);
                const bool lower = fileHigh != wantHigh ? fileHigh < wantHigh : fileLow < wantLow;
                return Put(out, lower ? 1 : 0);
            }
            int wanted[6];
            if (!ParseTimeText(version, wanted)) return Put(out, 1);
            return Put(out, std::equal(wanted, wanted + 6, fileFields) ? 0 : 1);
        });
    }
    uint32_t LaunchSetup(int16_t* out) override {
        return Guard([&] { return Put(out, starter_.LaunchSetup()); });
    }
    uint32_t LaunchSetupAndWait(int16_t* out) override {
        return Guard([&] { return Put(out, starter_.LaunchSetupAndWait()); });
    }
    uint32_t GetInstallStatus(int16_t* out) override {
        return Guard([&] { return Put(out, starter_.GetInstallStatus()); });
    }
    uint32_t GetInstallOption(int32_t* out) override {
        return Guard([&]() -> uint32_t {
            if (!out) return kNullPointer;
            *out = starter_.option;
            return kOk;
        });
    }
    uint32_t SetInstallOption(int32_t value) override {
        starter_.option = value;
        return kOk;
    }

private:
    ~CAutoInstallScriptablePeer() = default;

    template <typename F>
    static uint32_t Guard(F&& f) {
        try {
            return f();
        } catch (...) {
            return kUnexpected;
        }
    }
    static uint32_t Put(int16_t* out, int value) {
        if (!out) return kNullPointer;
        *out = static_cast<int16_t>(value);
        return kOk;
    }
    // A copy through the browser's memory service; the caller frees it.
    static char* CopyOut(const std::string& text) {
        if (!g_serviceManager) return nullptr;
        IMemory* memory = nullptr;
        if (g_serviceManager->GetServiceByContractID(kMemoryContractId, kIMemoryIid,
                                                     reinterpret_cast<void**>(&memory)) != kOk ||
            !memory) {
            return nullptr;
        }
        char* copy = static_cast<char*>(memory->Alloc(text.size() + 1));
        if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
        memory->Release();
        return copy;
    }

    std::atomic<uint32_t> refs_{0};
    CPluginInstance* plugin_ = nullptr;
    CSetupStarter starter_;
};

CPluginInstance* InstanceOf(NPP instance) { return instance ? static_cast<CPluginInstance*>(instance->pdata) : nullptr; }

CAutoInstallScriptablePeer* PeerOf(CPluginInstance* plugin) {
    if (!plugin->peer) {
        plugin->peer = new CAutoInstallScriptablePeer();
        plugin->peer->AddRef();
    }
    return plugin->peer;
}

NPError NewInstance(const char*, NPP instance, uint16_t, int16_t, char**, char**, NPSavedData*) {
    if (!instance) return kInvalidInstance;
    auto* plugin = new (std::nothrow) CPluginInstance();
    if (!plugin) return kOutOfMemory;
    plugin->instance = instance;
    instance->pdata = plugin;
    return kNoError;
}

NPError DestroyInstance(NPP instance, NPSavedData**) {
    CPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return kInvalidInstance;
    if (plugin->peer) {
        plugin->peer->SetInstance(nullptr);
        plugin->peer->Release();
    }
    delete plugin;
    instance->pdata = nullptr;
    return kNoError;
}

NPError SetWindow(NPP instance, NPWindow* window) {
    CPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return kInvalidInstance;
    if (window && !plugin->initialised) {
        PeerOf(plugin)->SetInstance(plugin);
        plugin->initialised = true;
    }
    return kNoError;
}

NPError GetValue(NPP instance, int variable, void* value) {
    CPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return kInvalidInstance;
    if (variable == kVarScriptableInstance) {
        IAutoInstallControl* peer = PeerOf(plugin);
        peer->AddRef();
        *static_cast<IAutoInstallControl**>(value) = peer;
        return kNoError;
    }
    if (variable == kVarScriptableIid) {
        if (!g_browser.memalloc) return kOutOfMemory;
        auto* iid = static_cast<Guid*>(g_browser.memalloc(sizeof(Guid)));
        if (!iid) return kOutOfMemory;
        std::memcpy(iid, &kIAutoInstallControlIid, sizeof(Guid));
        *static_cast<Guid**>(value) = iid;
        return kNoError;
    }
    return 1;  // not answered
}

NPError NoStream(NPP, const char*, NPStream*, bool, uint16_t*) { return kNoError; }
NPError NoDestroyStream(NPP, NPStream*, int16_t) { return kNoError; }
void NoFile(NPP, NPStream*, const char*) {}
int32_t WriteReady(NPP, NPStream*) { return 0x0FFFFFFF; }
int32_t Write(NPP, NPStream*, int32_t, int32_t len, void*) { return len; }
void NoPrint(NPP, void*) {}
int16_t NoEvent(NPP, void*) { return 0; }
void NoNotify(NPP, const char*, int16_t, void*) {}
NPError NoSetValue(NPP, int, void*) { return kNoError; }

}  // namespace
}  // namespace npozzo

using namespace npozzo;

NPOZZO_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* functions) {
    if (!functions) return kInvalidFunctionTable;
    functions->version = kPluginTableVersion;
    functions->newp = NewInstance;
    functions->destroy = DestroyInstance;
    functions->setwindow = SetWindow;
    functions->newstream = NoStream;
    functions->destroystream = NoDestroyStream;
    functions->asfile = NoFile;
    functions->writeready = WriteReady;
    functions->write = Write;
    functions->print = NoPrint;
    functions->event = NoEvent;
    functions->urlnotify = NoNotify;
    functions->javaClass = nullptr;
    functions->getvalue = GetValue;
    functions->setvalue = NoSetValue;
    return kNoError;
}

NPOZZO_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser) {
    if (!browser || browser->size < kMinBrowserTableSize) return kInvalidFunctionTable;
    if ((browser->version >> 8) > 0) return kIncompatibleVersion;
    std::memcpy(&g_browser, browser, std::min<size_t>(browser->size, sizeof g_browser));
    ISupports* manager = nullptr;
    if (g_browser.getvalue && g_browser.getvalue(nullptr, kVarServiceManager, &manager) == kNoError && manager) {
        manager->QueryInterface(kIServiceManagerIid, reinterpret_cast<void**>(&g_serviceManager));
        manager->Release();
    }
    return kNoError;
}

NPOZZO_EXPORT NPError NP_Shutdown() {
    if (g_serviceManager) g_serviceManager->Release();
    g_serviceManager = nullptr;
    return kNoError;
}

NPOZZO_EXPORT const char* NP_GetMIMEDescription() {
    return "application/ozzoautoinstallpluginff::ozzo Auto Install Plugin for Mozilla";
}
