// QIV info files come from the update server. Each input is read as a list
// file, parsed as a whole list and its first line as a date; every kept
// folder and name must stay beneath its folder.
#include <cstdint>
#include <string>

#include "fuzz_dir.h"
#include "klpatch/PatchCommon.h"
#include "klpatch/QivList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klpatch;
    static fuzz::ScratchDir scratch;
    static bool rooted = (setenv("PELMORA_ROOT", scratch.root.c_str(), 1), true);
    (void)rooted;
    std::string text(reinterpret_cast<const char*>(data), size);
    int64_t stamp = 0;
    ParseQivDate(text.substr(0, text.find('\n')), &stamp);
    // Read as a file, a text with a zero byte is no list; one that loads
    // holds a header key or a folder line.
    {
        CPelqBase file;
        const int loaded = file.LoadFile(scratch.Write("list.qiv", data, size).string());
        if (text.find('\0') != std::string::npos) fuzz::Check(loaded == 0);
        if (loaded == 1) fuzz::Check(file.headerKeyCount > 0);
    }
    CPelqBase qiv;
    qiv.LoadText(text);
    for (auto* list : {&qiv.installFolders, &qiv.uninstallFolders, &qiv.partitionFolders, &qiv.setupFolders})
        for (auto& f : *list) {
            if (!f->macro && f->text != "\\") fuzz::Check(IsConfinedName(f->text.substr(1)));
            for (auto& it : f->items) {
                std::string n = it.name;
                SubstituteChar(&n, '^', '\\');
                fuzz::Check(IsConfinedName(n));
            }
        }
    return 0;
}
