// The description file reader on any text: it must answer 4096 or 32 and
// never read past what it was given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFolder.h"
#include "UIInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EnterFuzzFolder();
    std::string text(reinterpret_cast<const char*>(data), size);
    solvaneui::CMngSolvaneUIInfo info;
    const SolvaneReturnCode status = info.ParseText(text.c_str());
    if (status != SOLVANE_RETURN_OK && status != 32) __builtin_trap();
    if (status == SOLVANE_RETURN_OK && info.title.empty() && text.find("title=\"\"") == std::string::npos) {
        // An absent caption is the default one, never empty.
        __builtin_trap();
    }
    return 0;
}
