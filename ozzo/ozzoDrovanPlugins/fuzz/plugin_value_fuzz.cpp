// Game strings come from web pages: the plug-ins' value reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "PluginCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"m2e", "k22e", "k3e", ""}) {
        const std::string value = ozzo::plugin::GameValue(text, key);
        if (value.find('&') != std::string::npos) __builtin_trap();
    }
    ozzo::plugin::IsAlpha(text);
    return 0;
}
