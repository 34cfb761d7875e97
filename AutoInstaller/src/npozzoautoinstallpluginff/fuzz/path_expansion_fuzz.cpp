// A page gives the plug-in paths and version or time texts. The input's
// first line is a path, the rest a version text. Oracle: an expanded path
// starts with one of the macro folders and never holds ".."; the version
// and time readers take any text.
#include <cstdint>
#include <string>

#include "SetupStarter.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

const npozzo::MacroFolders& Folders() {
    static const npozzo::MacroFolders f = [] {
        npozzo::MacroFolders m;
        m.programs = "C:\\PROGRAM FILES\\";
        m.windows = "C:\\WINDOWS";
        m.system = "C:\\WINDOWS\\SYSTEM32\\";
        m.desktop = "C:\\USERS\\U\\DESKTOP\\";
        m.downloaded = "C:\\WINDOWS\\DOWNLOADED PROGRAM FILES\\";
        m.firefox = "C:\\PROGRAM FILES\\FIREFOX";
        m.commonAppData = "C:\\PROGRAMDATA\\";
        return m;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string path = input.substr(0, cut);
    const std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    if (const auto expanded = npozzo::ExpandPagePath(path, Folders())) {
        Check(expanded->rfind("C:\\", 0) == 0);
        Check(expanded->find("..") == std::string::npos);
    }
    uint32_t high = 0, low = 0;
    npozzo::ParseVersionText(text, &high, &low);
    int fields[6];
    npozzo::ParseTimeText(text, fields);
    return 0;
}
