#include "ClassFactoryHost.h"

#include <cctype>
#include <cstdlib>

#include "plat/module.h"
#include "plat/registry.h"

namespace pluginhost {

std::optional<Guid> ParseGuid(const std::string& text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    auto hex = [&](size_t at, size_t digits) {
        return static_cast<uint32_t>(std::strtoul(text.substr(at, digits).c_str(), nullptr, 16));
    };
    Guid g{};
    g.data1 = hex(1, 8);
    g.data2 = static_cast<uint16_t>(hex(10, 4));
    g.data3 = static_cast<uint16_t>(hex(15, 4));
    g.data4[0] = static_cast<uint8_t>(hex(20, 2));
    g.data4[1] = static_cast<uint8_t>(hex(22, 2));
    for (size_t i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
    return g;
}

ClassFactoryHost::~ClassFactoryHost() {
    if (module_ != nullptr) plat::FreeModule(module_);
}

std::string ClassFactoryHost::LoadByProgId(const std::string& progId) {
    const std::optional<std::string> clsidText = plat::reg::GetString(plat::reg::kClassesRoot, progId + "\\CLSID", "");
    if (!clsidText) return "the ProgID " + progId + " is not registered";
    const std::optional<Guid> clsid = ParseGuid(*clsidText);
    if (!clsid) return "the ProgID " + progId + " names no class id: " + *clsidText;
    const std::optional<std::string> library =
        plat::reg::GetString(plat::reg::kClassesRoot, "CLSID\\" + *clsidText + "\\InprocServer32", "");
    if (!library || library->empty()) return "the class " + *clsidText + " has no library";
    clsid_ = *clsid;
    return Load(*library);
}

std::string ClassFactoryHost::Load(const std::string& path) {
    if (module_ != nullptr) return "a library is loaded already";
    module_ = plat::LoadModule(path);
    if (module_ == nullptr) return "cannot load " + path;
    getClassObject_ = reinterpret_cast<GetClassObjectFn>(plat::GetExport(module_, "DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<CanUnloadNowFn>(plat::GetExport(module_, "DllCanUnloadNow"));
    if (getClassObject_ == nullptr || canUnloadNow_ == nullptr) {
        plat::FreeModule(module_);
        module_ = nullptr;
        return path + " lacks DllGetClassObject or DllCanUnloadNow";
    }
    path_ = path;
    return "";
}

HRESULT ClassFactoryHost::CreateInstance(const Guid& clsid, const Guid& iid, void** object) {
    if (object == nullptr) return kEPointer;
    *object = nullptr;
    if (getClassObject_ == nullptr) return kClassNotAvailable;
    void* factoryObject = nullptr;
    const HRESULT got = getClassObject_(&clsid, &kIidClassFactory, &factoryObject);
    if (got != kSOk || factoryObject == nullptr) return got != kSOk ? got : kEFail;
    auto* factory = static_cast<IozzoClassFactory*>(factoryObject);
    factory->AddRef();
    const HRESULT made = factory->CreateInstance(nullptr, iid, object);
    factory->Release();
    return made;
}

void* ClassFactoryHost::Export(const char* name) const {
    return module_ != nullptr ? plat::GetExport(module_, name) : nullptr;
}

HRESULT ClassFactoryHost::CanUnloadNow() { return canUnloadNow_ != nullptr ? canUnloadNow_() : kEFail; }

bool ClassFactoryHost::UnloadIfUnused() {
    if (module_ == nullptr || CanUnloadNow() != kSOk) return false;
    plat::FreeModule(module_);
    module_ = nullptr;
    getClassObject_ = nullptr;
    canUnloadNow_ = nullptr;
    return true;
}

}  // namespace pluginhost
