// Texts with variables from KL2 documents and xCommands: the expansion must
// stay within its output size and never read past its input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzRoot.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sxfuzz::ScratchRoot();
    static CxDocument* doc = [] {
        auto* made = new CxDocument();
        made->SetServiceCode("real", "kor", "def");
        auto game = std::make_unique<CObjectGame>(made);
        game->SetGameID("drovan");
        game->SetKL2("<drovan><name>$(gameid)$(userid)</name><invoke><executable>$(gamefile)</executable></invoke></drovan>");
        game->SetGameString("k3e:$(userid)$(gamestring)$(version)&");
        made->AddGame(std::move(game));
        made->SetUserID("$(gameid)$(model)");
        made->SetCurrentGame("drovan");
        return made;
    }();
    std::string source(reinterpret_cast<const char*>(data), size);
    source.resize(std::char_traits<char>::length(source.c_str()));
    const size_t outSize = size == 0 ? 1 : 1 + data[0] * 32;
    std::string out;
    for (const char* id : {"drovan", "", "other"}) {
        if (doc->ConvertInternalValue(id, &out, source.c_str(), outSize) == 0) {
            if (out.size() >= outSize) __builtin_trap();
        } else if (!out.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
