// Game strings and command lines come from web pages: GetValue and
// ReadGameString must never read outside the text or overrun a field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ozzostarter2/GameInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"k22e", "k89e:", "k3e", "m2e", "lang", "k140e", "gtype="}) {
        std::string value = pmstart::GetValue(key, text);
        if (value.size() > text.size()) __builtin_trap();
    }
    pmstart::CGameInfo info;
    if (pmstart::ReadGameString(info, text.c_str())) {
        if (!pmstart::IsValidGameCode(info.gameCode)) __builtin_trap();
        if (info.baseDownloadUrl.size() > pmstart::kAddressMax) __builtin_trap();
        if (info.gameName.size() > pmstart::kGameNameMax) __builtin_trap();
        if (info.arcade && info.newerRuntime) __builtin_trap();
    }
    return 0;
}
