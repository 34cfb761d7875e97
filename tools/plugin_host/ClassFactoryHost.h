// ClassFactoryHost: makes a control through its library's class factory as
// a host of such controls does, for tests and for trying it by hand: the
// class is found from its ProgID in our HKCR (ProgID\CLSID, then
// CLSID\{...}\InprocServer32 for the library's full path), the library is
// loaded by that path, DllGetClassObject hands out the factory and
// CreateInstance the object. Unloading asks DllCanUnloadNow first, as a
// host's periodic clean-up does.
#pragma once

#include <optional>
#include <string>

#include "ozzoChannelingPlugin/ozzoChannelingPlugin.h"

namespace plat {
class Module;
}

namespace pluginhost {

// "{74B015A2-CFD9-4ACB-A875-5CF90C9C9EE1}" as a Guid; nullopt for text of
// another shape.
std::optional<Guid> ParseGuid(const std::string& text);

class ClassFactoryHost {
public:
    ClassFactoryHost() = default;
    ~ClassFactoryHost();  // frees the library (whatever DllCanUnloadNow says)
    ClassFactoryHost(const ClassFactoryHost&) = delete;
    ClassFactoryHost& operator=(const ClassFactoryHost&) = delete;

    // Finds the class of progId in HKCR and loads its library; "" when all
    // went well, else what failed. clsid() then holds the class.
    std::string LoadByProgId(const std::string& progId);
    // Loads a library by full path (for a class not registered).
    std::string Load(const std::string& path);

    // DllGetClassObject for the class factory, then CreateInstance with iid.
    HRESULT CreateInstance(const Guid& clsid, const Guid& iid, void** object);
    // The library's DllCanUnloadNow (kEFail when none is loaded).
    HRESULT CanUnloadNow();
    // Another export of the loaded library (e.g. its string release), or
    // nullptr.
    void* Export(const char* name) const;
    // Frees the library when DllCanUnloadNow answers S_OK; true when freed.
    bool UnloadIfUnused();

    const Guid& clsid() const { return clsid_; }
    const std::string& libraryPath() const { return path_; }

private:
    using GetClassObjectFn = HRESULT (*)(const Guid*, const Guid*, void**);
    using CanUnloadNowFn = HRESULT (*)();
    plat::Module* module_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    CanUnloadNowFn canUnloadNow_ = nullptr;
    Guid clsid_{};
    std::string path_;
};

}  // namespace pluginhost
