// runtime_host: runs the runtime host as a program would: loads
// SolvaneRuntime from the folder above its own, calls export number 1 with
// the rest of its command line and exits 0 when that gave 4096.
#include <cstdio>
#include <string>
#include <vector>

#include "plat/module.h"
#include "plat/process.h"
#include "toolargs/ToolArgs.h"

int main(int argc, char** argv) {
    // The rest of the command line belongs to the runtime.
    const toolargs::Tool tool = {"runtime_host",
                                 "usage: runtime_host [RUNTIME ARGUMENTS...]\n"
                                 "Loads SolvaneRuntime from the folder above its own and calls its export 1\n"
                                 "with the rest of the command line; exit 0 when that gave 4096, 1 otherwise,\n"
                                 "2 when the runtime cannot be loaded or an argument is a \"--\" option.\n"};
    toolargs::HandleStandardAlone(tool, argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The runtime's arguments are the game browser's ("-updatetype:...",
    // words): a "--" option is a mistyped command line, which the runtime
    // would hand its services as text and run on.
    for (const std::string& arg : args) {
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) return toolargs::UnknownOption(tool, arg);
    }
    const std::string commandLine = plat::JoinCommandLine(args);
    const auto self = plat::ModulePathFromAddress(reinterpret_cast<const void*>(&main));
    plat::Module* runtime = plat::LoadModule((self.parent_path().parent_path() / "libSolvaneRuntime.so").string());
    if (runtime == nullptr) {
        std::fprintf(stderr, "runtime_host: %s\n", plat::LastModuleError().c_str());
        return 2;
    }
    using StartRuntimeFn = int32_t (*)(const char*);
    auto start = reinterpret_cast<StartRuntimeFn>(plat::GetExportByOrdinal(runtime, 1));
    if (start == nullptr) {
        std::fprintf(stderr, "runtime_host: no export 1\n");
        return 2;
    }
    const int32_t result = start(commandLine.c_str());
    std::printf("StartRuntime=%d\n", result);
    std::fflush(stdout);
    plat::FreeModule(runtime);
    return result == 4096 ? 0 : 1;
}
