// The starter's command line comes from a web page: the intake's reads must
// keep the record's fields and never read past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ozzostarter2/GameInfo.h"
#include "ozzostarter2/StarterFlow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const pmstart::IntakeValues v = pmstart::ReadIntake(raw);
    if (v.valid != (!raw.empty() && raw.size() <= pmstart::kRawCommandLineMax)) __builtin_trap();
    if (v.gameCode.size() > pmstart::kGameCodeMax || v.memberId.size() > pmstart::kMemberIdMax) __builtin_trap();
    if (!v.valid && (v.refresh || !v.gameCode.empty())) __builtin_trap();
    for (const char* key : {"lang", "gtype=", "dbghs", "launcherurl="}) {
        const std::string value = pmstart::GetValue(key, raw);
        if (value.size() > raw.size()) __builtin_trap();
    }
    return 0;
}
