// The library's entry point, exported by number 1 only.
#include "RuntimeInternal.h"
#include "SolvaneRuntime/SolvaneRuntime.h"
#include "plat/module.h"

namespace {

// Not exported by name: the export table's entry 1 is the way in.
int32_t StartRuntime(const char* commandLine) {
    auto facade = std::make_unique<CFacadeRuntime>();
    SolvaneReturnCode result = facade->InitializeRuntime(commandLine);
    if (SolvaneSucceeded(result)) facade->Run();
    facade.reset();
    return static_cast<int32_t>(result);
}

}  // namespace

PLAT_EXPORT_TABLE({1, nullptr, reinterpret_cast<void*>(&StartRuntime)});
