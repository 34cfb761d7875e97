// Loading one plug-in library of the build for a test.
#pragma once

#include <string>

#include "plat/module.h"
#include "testsupport.h"

template <typename Fn>
struct Plugin {
    explicit Plugin(const std::string& name) {
        module = plat::LoadModule((pelmora::test::ProgramDir() / ("lib" + name + ".so")).string());
        if (module != nullptr) execute = reinterpret_cast<Fn>(plat::GetExport(module, "ozzoDrovanPlugin_Execute"));
    }
    ~Plugin() {
        if (module != nullptr) plat::FreeModule(module);
    }
    plat::Module* module = nullptr;
    Fn execute = nullptr;
};
