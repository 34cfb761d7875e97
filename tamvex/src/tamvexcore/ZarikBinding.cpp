#include "tamvexcore/ZarikBinding.h"

#include <mutex>

#include "plat/module.h"

namespace tamvex {

namespace {

std::mutex g_lock;
plat::Module* g_module = nullptr;
ZarikApi g_bound;
bool g_isBound = false;
const ZarikApi* g_testApi = nullptr;
std::string g_moduleName = kZarikModuleName;

}  // namespace

bool BindZarik(ZarikApi& api, std::string* why) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_testApi != nullptr) {
        g_bound = *g_testApi;
        g_isBound = true;
        api = g_bound;
        return true;
    }
    if (g_isBound) {
        api = g_bound;
        return true;
    }
    plat::Module* module = plat::LoadModule(g_moduleName);
    if (module == nullptr) {
        if (why != nullptr) *why = "cannot load " + g_moduleName + ": " + plat::LastModuleError();
        return false;
    }
    ZarikApi found;
    found.createNexus = reinterpret_cast<PFN_CreateZarikNexus>(plat::GetExport(module, kZarikCreateNexusName));
    found.moduleUninit = reinterpret_cast<PFN_Zarik_ModuleUninit>(plat::GetExport(module, kZarikModuleUninitName));
    found.getDefaultGW = reinterpret_cast<PFN_Zarik_GetDefaultGW>(plat::GetExport(module, kZarikGetDefaultGWName));
    if (found.createNexus == nullptr || found.moduleUninit == nullptr || found.getDefaultGW == nullptr) {
        if (why != nullptr) *why = g_moduleName + " lacks one of the engine's exports";
        plat::FreeModule(module);
        return false;
    }
    g_module = module;
    g_bound = found;
    g_isBound = true;
    api = found;
    return true;
}

const ZarikApi* BoundZarik() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_isBound ? &g_bound : nullptr;
}

void UnbindZarik() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_isBound = false;
    g_bound = ZarikApi{};
    if (g_module != nullptr) {
        plat::FreeModule(g_module);
        g_module = nullptr;
    }
}

void SetZarikApiForTesting(const ZarikApi* api) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_testApi = api;
    g_isBound = false;
    g_bound = ZarikApi{};
}

void SetZarikModuleNameForTesting(const char* name) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_moduleName = name != nullptr ? name : kZarikModuleName;
}

}  // namespace tamvex
