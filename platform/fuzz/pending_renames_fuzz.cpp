// Restart lists are read at boot by root: any bytes must parse to checked
// records only, and every record read must format back to the same line.
#include <cstdint>
#include <string_view>

#include "plat/restart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& e : plat::restart::ParseList(bytes)) {
        if (e.from.empty() || e.from[0] != '/') __builtin_trap();
        auto again = plat::restart::ParseList(plat::restart::FormatEntry(e));
        if (again.size() != 1 || !(again[0] == e)) __builtin_trap();
    }
    return 0;
}
