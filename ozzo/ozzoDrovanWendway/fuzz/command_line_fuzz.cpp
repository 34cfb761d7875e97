// The front end's command line comes from whoever starts it. Each input is
// read as a whole command line: the launcher window and the game-string
// values must never throw or pass their limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ozzopatch/PatchUtil.h"
#include "ozzowendway/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    ozzo::FindDrovanWnd(line);
    ozzo::WendwayCommandLine cl;
    if (cl.Parse(line)) {
        if (cl.gameCode.empty() || cl.gameCode.size() > ozzo::kMaxGameCode) std::abort();
        if (!ozzo::IsValidGameCode(cl.gameCode)) std::abort();  // it names files
        if (cl.memberId.empty() || cl.memberId.size() > ozzo::kMaxMemberId) std::abort();
        if (cl.patchUrl.empty() || cl.patchUrl.size() > ozzo::kMaxPatchUrl) std::abort();
        if (cl.line.size() > ozzo::kMaxCommandLine) std::abort();
    }
    return 0;
}
