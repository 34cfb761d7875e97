// Listed module versions from outside against a file's version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "klcore/CommonModules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string listed(reinterpret_cast<const char*>(data), size);
    // No such file: -10 whatever is listed.
    if (kl::CompareFileVersion("/nonexistent/klcore/libx.so", listed) != -10) __builtin_trap();
    kl::ShouldFetch(listed, 10);
    kl::CommonModuleFileName(listed);
    return 0;
}
