// The version file comes from the server: the reader accepts only four
// parts in range and a version it accepts prints back to the same parts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ozzoprestart/PreStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto v = prestart::ParseVersionFile(text);
    if (!v) return 0;
    const auto again = prestart::ParseVersionFile(v->ToString());
    if (!again) __builtin_trap();
    for (int i = 0; i < 4; ++i)
        if (again->parts[i] != v->parts[i]) __builtin_trap();
    if (prestart::VersionAbove(*v, *again) || prestart::VersionAbove(*again, *v)) __builtin_trap();
    return 0;
}
