// DRO patch lists come from the update server. Each input is split into
// lines and parsed; the tokenizer must never read past a line, and every
// kept rollback text must stay beneath the game folder, and every kept
// patch archive name is "patch_" digits and points ".zip".
#include <cstdint>
#include <string>

#include "fuzz_dir.h"
#include "klpatch/DroList.h"
#include "klpatch/LineReader.h"
#include "klpatch/PatchCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klpatch;
    std::string text(reinterpret_cast<const char*>(data), size);
    LineReader reader;
    reader.SetText(text);
    CDroBase dro;
    std::string line;
    while (reader.Next(&line)) {
        LineTokenizer t;
        t.SetLine(line);
        std::string tok;
        size_t guard = 0;
        while (t.NextToken(&tok, (guard & 1) != 0)) fuzz::Check(++guard <= line.size() + 1);
        if (!dro.ParseLine(line)) break;
    }
    for (auto& c : dro.rollbackCommands) {
        std::string rel = c->firstText;
        if (c->type == 1 && !rel.empty() && rel[0] == '\\') rel.erase(0, 1);
        fuzz::Check(IsConfinedName(rel));
    }
    for (auto& p : dro.patchItems) {
        fuzz::Check(IsConfinedName(p->archiveName));
        const std::string& n = p->archiveName;
        fuzz::Check(n.starts_with("patch_") && n.ends_with(".zip") && n.size() >= 15);
        fuzz::Check(n.substr(6, n.size() - 10).find_first_not_of("0123456789.") == std::string::npos);
    }
    return 0;
}
