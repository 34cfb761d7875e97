// External game strings name a program, a registry key and a setup
// address: the reader must keep every value inside its field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ozzostarter2/External.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    pmstart::ExternalGame game;
    if (pmstart::ParseExternalGameString(text, &game)) {
        if (game.gameCode.size() > 10 || game.password.size() > 39 || game.memberId.size() > 20 ||
            game.setupUrl.size() > 260 || game.regDir.size() > 255 || game.regKey.size() > 50 ||
            game.regFile.size() > 50 || game.rurl.size() > 2048)
            __builtin_trap();
        if (game.regFile.find_first_of("/\\:") != std::string::npos) __builtin_trap();
    }
    pmstart::ExternalKind(text);
    pmstart::IsPartnerChannel(text);
    return 0;
}
