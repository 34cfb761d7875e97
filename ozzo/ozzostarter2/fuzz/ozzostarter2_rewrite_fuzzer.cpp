// The k300e and identifier rewrites run every three minutes on texts from
// outside: they must keep the fields' limits and be stable when repeated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ozzostarter2/GameInfo.h"
#include "ozzostarter2/Intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find('\n');
    std::string value = split == std::string::npos ? std::string("v") : text.substr(split + 1);
    std::string base = split == std::string::npos ? text : text.substr(0, split);
    std::string once = pmstart::RewriteK300e(base, value, false);
    if (once.size() > pmstart::kRawCommandLineMax && once != base) __builtin_trap();
    if (value.find('&') == std::string::npos && pmstart::RewriteK300e(once, value, false) != once) __builtin_trap();
    std::string id = pmstart::RewriteIdentifier(base, value);
    if (id.size() > pmstart::kGameStringMax && id != base) __builtin_trap();
    if (value.find('&') == std::string::npos && pmstart::RewriteIdentifier(id, value) != id) __builtin_trap();
    return 0;
}
