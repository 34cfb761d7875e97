// Launch arguments from outside: the game string built from a portal-form
// argument, its lookups, and the partner form's base64 values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "klcore/KLArgParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string argument(reinterpret_cast<const char*>(data), size);
    std::string gameString;
    if (kl::BuildGameString(argument, &gameString)) {
        if (gameString.size() > kl::kGameStringMax) __builtin_trap();
        std::string value;
        for (const char* key : {"k22e", "k3e", "klii", "pub10e", "ag", "k10e"}) {
            if (kl::FindGameStringValue(key, gameString, &value) && value.size() > kl::kFieldMax) __builtin_trap();
        }
    }
    // The input read as a game string itself: a key is only ever found where
    // an item starts.
    for (std::string_view key : {"k22e", "k3e", "ag"}) {
        size_t at = kl::FindItemKey(argument, key, ':');
        if (at == std::string::npos) continue;
        if (at > 0 && std::string_view("&?;/").find(argument[at - 1]) == std::string_view::npos) __builtin_trap();
        if (at + key.size() >= argument.size() || argument[at + key.size()] != ':') __builtin_trap();
    }
    std::string value;
    for (const char* key : {"P0", "P1", "P2", "P3"}) {
        if (kl::FindPartnerValue(key, argument, &value) && value.size() > kl::kFieldMax) __builtin_trap();
    }
    CKLArgParser parser;
    parser.ParseArgument(argument);
    return 0;
}
