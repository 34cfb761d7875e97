// The parameter text handed to DoAnteload (the front end's command line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ALImpl.h"
#include "ozzopatch/PatchUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    anteload::AnteloadGameString gs;
    if (!gs.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    if (gs.GameCode().empty() || gs.GameCode().size() > 19 || gs.MemberId().size() > 29 ||
        gs.BaseUrl().size() > 4095) {
        std::abort();
    }
    for (char c : gs.GameCode()) {
        if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!ozzo::IsValidGameCode(gs.GameCode())) std::abort();  // it names files
    return 0;
}
