#include "PluginHost.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "plat/module.h"

namespace pluginhost {
namespace {

using namespace npozzo;

std::atomic<int> g_live{0};

void* Alloc(uint32_t size) {
    ++g_live;
    return std::malloc(size == 0 ? 1 : size);
}
void Free(void* block) {
    if (!block) return;
    --g_live;
    std::free(block);
}

class Memory final : public IMemory {
public:
    uint32_t QueryInterface(const Guid& iid, void** out) override {
        if (!out) return kNullPointer;
        if (!(iid == kIMemoryIid || iid == kISupportsIid)) return kNoInterface;
        *out = static_cast<IMemory*>(this);
        return kOk;
    }
    uint32_t AddRef() override { return 2; }  // lives as long as the host's process
    uint32_t Release() override { return 1; }
    void* Alloc(size_t size) override { return pluginhost::Alloc(static_cast<uint32_t>(size)); }
    void* Realloc(void*, size_t) override { return nullptr; }
    void Free(void* block) override { pluginhost::Free(block); }
};

class ServiceManager final : public IServiceManager {
public:
    uint32_t QueryInterface(const Guid& iid, void** out) override {
        if (!out) return kNullPointer;
        if (!(iid == kIServiceManagerIid || iid == kISupportsIid)) return kNoInterface;
        *out = static_cast<IServiceManager*>(this);
        AddRef();
        return kOk;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    uint32_t GetService(const Guid&, const Guid&, void**) override { return kNotImplemented; }
    uint32_t GetServiceByContractID(const char* contract, const Guid& iid, void** out) override {
        if (!out) return kNullPointer;
        if (!contract || std::strcmp(contract, kMemoryContractId) != 0) return kNoInterface;
        return memory.QueryInterface(iid, out);
    }
    std::atomic<int> refs{0};
    Memory memory;
};

ServiceManager g_services;

NPError BrowserGetValue(NPP, int variable, void* value) {
    if (variable != kVarServiceManager || !value) return 1;
    g_services.AddRef();
    *static_cast<ISupports**>(value) = &g_services;
    return kNoError;
}

NPNetscapeFuncs BrowserTable() {
    NPNetscapeFuncs t{};
    t.size = sizeof t;
    t.version = 0x0013;  // major 0, minor 19
    t.memalloc = Alloc;
    t.memfree = Free;
    t.getvalue = BrowserGetValue;
    return t;
}

}  // namespace

PluginHost::PluginHost() = default;

PluginHost::~PluginHost() {
    if (hasInstance_) Destroy(&instance_);
    if (initialised_ && module_) {
        if (auto shutdown = reinterpret_cast<NP_ShutdownFn>(plat::GetExport(module_, "NP_Shutdown"))) shutdown();
    }
    if (module_) plat::FreeModule(module_);
}

std::string PluginHost::Load(const std::string& path) {
    module_ = plat::LoadModule(path);
    if (!module_) return "cannot load " + path;
    for (const char* name : {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "NP_GetMIMEDescription"}) {
        if (!plat::GetExport(module_, name)) return std::string("no export ") + name;
    }
    functions_.size = sizeof functions_;
    if (GetEntryPoints(&functions_) != kNoError) return "NP_GetEntryPoints failed";
    return {};
}

NPError PluginHost::GetEntryPoints(NPPluginFuncs* functions) {
    auto fn = reinterpret_cast<NP_GetEntryPointsFn>(plat::GetExport(module_, "NP_GetEntryPoints"));
    return fn(functions);
}

NPError PluginHost::Initialize(NPNetscapeFuncs* table) {
    static NPNetscapeFuncs browser = BrowserTable();
    auto fn = reinterpret_cast<NP_InitializeFn>(plat::GetExport(module_, "NP_Initialize"));
    const NPError result = fn(table ? table : &browser);
    initialised_ = initialised_ || result == kNoError;
    return result;
}

const char* PluginHost::MimeDescription() {
    return reinterpret_cast<NP_GetMIMEDescriptionFn>(plat::GetExport(module_, "NP_GetMIMEDescription"))();
}

NPP PluginHost::NewInstance() {
    if (hasInstance_) return nullptr;
    instance_ = NPP_t{};
    if (functions_.newp(kMimeType, &instance_, 1, 0, nullptr, nullptr, nullptr) != kNoError) return nullptr;
    NPWindow window{};
    window.window = &instance_;  // any non-null window; the plug-in draws nothing
    if (functions_.setwindow(&instance_, &window) != kNoError) return nullptr;
    hasInstance_ = true;
    return &instance_;
}

NPError PluginHost::Destroy(NPP instance) {
    if (instance == &instance_) hasInstance_ = false;
    return functions_.destroy(instance, nullptr);
}

IAutoInstallControl* PluginHost::Peer(NPP instance) {
    IAutoInstallControl* peer = nullptr;
    if (functions_.getvalue(instance, kVarScriptableInstance, &peer) != kNoError) return nullptr;
    return peer;
}

bool PluginHost::ScriptableIid(NPP instance, Guid* out) {
    Guid* iid = nullptr;
    if (functions_.getvalue(instance, kVarScriptableIid, &iid) != kNoError || !iid) return false;
    *out = *iid;
    Free(iid);
    return true;
}

int PluginHost::liveBlocks() const { return g_live.load(); }

void PluginHost::FreeText(char* text) { Free(text); }

}  // namespace pluginhost
