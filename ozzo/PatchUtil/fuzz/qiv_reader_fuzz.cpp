// Update lists come from the patch server. Each input is read as a whole list
// (through a file, as Load reads it) and line by line; the reader must keep
// its limits whatever the lines hold.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ozzopatch/QivReader.h"
#include "testsupport.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckLimits(const ozzo::CQivReader& r) {
    Check(r.section >= 0 && r.section <= 3);
    Check(r.headerKeys <= 6);
    for (const auto* list : {&r.fullFolders, &r.nameFolders})
        for (const auto& f : *list) {
            Check(f.text.size() <= ozzo::kMaxQivName || f.macro);
            for (const auto& e : f.entries) Check(e.name.size() <= ozzo::kMaxQivName);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pelmora::test::TempDir scratch;
    static bool rooted = (setenv("PELMORA_ROOT", scratch.path().c_str(), 1), true);
    (void)rooted;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = scratch.path() / "input.qiv";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ozzo::CQivReader loaded;
    // A text that yields no header key and no folder that could be one, or
    // holds a zero byte, is no list; anything else reads. A kept folder's
    // text has each "/" turned to a backslash, so "//" shows as two.
    const int result = loaded.Load(file.string());
    if (text.find('\0') != std::string::npos) Check(result == 0);
    if (result == 0) Check(!loaded.LoadError().empty());
    bool folder = false;
    for (const auto* list : {&loaded.fullFolders, &loaded.nameFolders})
        for (const auto& f : *list)
            folder = folder || (f.text.find_first_of("*?\"<>|") == std::string::npos &&
                                f.text.find("\\\\") == std::string::npos);
    if (loaded.headerKeys > 0 || folder) Check(result == 1 || text.find('\0') != std::string::npos);
    CheckLimits(loaded);
    ozzo::CQivReader lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.ParseLine(std::string_view(text).substr(start, end - start + (end < text.size() ? 1 : 0)));
        start = end + 1;
    }
    CheckLimits(lines);
    return 0;
}
