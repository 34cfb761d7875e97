// Command lines come from web pages and other programs: splitting must take
// any bytes, and arguments joined again must split back unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "plat/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args = plat::SplitCommandLine(line);
    if (args.empty()) return 0;
    args[0] = "prog";
    if (plat::SplitCommandLine(plat::JoinCommandLine(args)) != args) __builtin_trap();
    return 0;
}
