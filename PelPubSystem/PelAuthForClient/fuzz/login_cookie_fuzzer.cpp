// Fuzz target: cookie texts from the cookie store (set by the portal's
// answers) read into the login cookie set, and refresh answers split at "|".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LoginCookieSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    pelauth::LoginCookieSet set;
    set.SetFromText(text);
    for (const auto& [name, value] : set.pairs()) {
        if (name.empty() || name.find(';') != std::string::npos) std::abort();
    }
    for (int codePage : {0, 932, 949}) {
        auto pieces = pelauth::SplitStringMbcs(text, '|', codePage);
        size_t total = pieces.size() - 1;  // the delimiters
        for (const auto& piece : pieces) total += piece.size();
        if (total != text.size()) std::abort();
    }
    return 0;
}
