// A game's KL2 text from outside: every field stays within its size, and
// the launching library is never asked for an id that could name a path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzRoot.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sxfuzz::ScratchRoot();
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::char_traits<char>::length(text.c_str()));
    CxDocument doc;
    CObjectGame game(&doc);
    game.SetGameID("fuzz");
    int result = game.SetKL2(text.c_str());
    if (result != CObjectGame::kParsed && result != CObjectGame::kErrNotKL2) __builtin_trap();
    if (game.Name().size() > 259 || game.InstallType().size() > 31 || game.P2P().size() > 7 ||
        game.InstallExe().size() > 63 || game.Executable().size() > 63 || game.Argument().size() > 259)
        __builtin_trap();
    for (const auto& url : game.InstallUrls()) {
        if (url.size() > 259) __builtin_trap();
    }
    for (const auto& workflow : game.Workflows()) {
        for (const auto& run : workflow->runs) {
            if (run->Count() > CExWorkItem::kMaxParameters || run->Module().size() > 63) __builtin_trap();
        }
    }
    std::string argument;
    game.GetFinalArgument(&argument);
    return 0;
}
