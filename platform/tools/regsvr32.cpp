// regsvr32: registers or unregisters a library by calling its
// DllRegisterServer or DllUnregisterServer, as on Windows.
//
//   regsvr32 [/u] [/s] LIBRARY
//
// /u calls DllUnregisterServer; /s is silent (no message on success or
// failure). LIBRARY is found as plat::LoadModule finds libraries ("X.dll" is
// libX.so). Exit codes as on Windows: 0 done, 3 the library did not load, 4
// it has no such entry, 5 the entry reported a failure; a command line it
// cannot use is a usage error, 2, as for every program here (1 on Windows).
// --help or --version as the only argument prints the usage or the version.
#include <cstdint>
#include <cstdio>
#include <string>

#include "plat/module.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "regsvr32",
    "usage: regsvr32 [/u] [/s] LIBRARY\n"
    "Registers LIBRARY by calling its DllRegisterServer, or with /u unregisters it by\n"
    "calling DllUnregisterServer. /s is silent: nothing is printed. LIBRARY is a name\n"
    "(\"X.dll\" loads libX.so from the program's folder or the module path), a Windows\n"
    "path or a local path. Switches may also start with '-'.\n"
    "Exit code: 0 done, 2 a command line it cannot use, 3 the library did not load,\n"
    "4 it has no such entry, 5 the entry reported a failure.\n"};

constexpr int kFailArgs = toolargs::kUsage;
constexpr int kFailLoad = 3;
constexpr int kFailEntry = 4;
constexpr int kFailReg = 5;

bool IsSwitch(const std::string& arg, char letter) {
    return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

// "/x", and whatever starts with '-' ("-x", "--bogus"): never a LIBRARY (a
// local file of such a name is "./-name").
bool LooksLikeSwitch(const std::string& arg) { return (arg.size() == 2 && arg[0] == '/') || toolargs::IsOption(arg); }

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    bool unregister = false, silent = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (IsSwitch(arg, 'u')) {
            unregister = true;
        } else if (IsSwitch(arg, 's')) {
            silent = true;
        } else if (library.empty() && !arg.empty() && !LooksLikeSwitch(arg)) {
            library = arg;  // a name, a Windows path or a local path
        } else {
            if (silent) return kFailArgs;
            if (arg.size() == 2 && (arg[0] == '/' || arg[0] == '-')) return toolargs::UsageError(kTool, "unknown switch " + arg);
            if (toolargs::IsOption(arg)) return toolargs::UnknownOption(kTool, arg);
            if (arg.empty()) return toolargs::UsageError(kTool, "the LIBRARY is empty");
            return toolargs::UsageError(kTool, "takes one LIBRARY, not also \"" + arg + "\"");
        }
    }
    if (library.empty()) {
        if (silent) return kFailArgs;
        return toolargs::UsageError(kTool, "needs the LIBRARY to register");
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    plat::Module* module = plat::LoadModule(library);
    if (module == nullptr) {
        if (!silent) std::fprintf(stderr, "regsvr32: the module \"%s\" failed to load\n", library.c_str());
        return kFailLoad;
    }
    auto* function = reinterpret_cast<int32_t (*)()>(plat::GetExport(module, entry));
    if (function == nullptr) {
        if (!silent) std::fprintf(stderr, "regsvr32: the entry point %s was not found in \"%s\"\n", entry, library.c_str());
        plat::FreeModule(module);
        return kFailEntry;
    }
    int32_t result = function();
    plat::FreeModule(module);
    if (result < 0) {
        if (!silent) {
            std::fprintf(stderr, "regsvr32: %s in \"%s\" failed with code 0x%08x\n", entry, library.c_str(),
                         static_cast<uint32_t>(result));
        }
        return kFailReg;
    }
    if (!silent) std::printf("%s in \"%s\" succeeded.\n", entry, library.c_str());
    return 0;
}
