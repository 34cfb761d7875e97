// DRO patch lists come from the update server. Any input is read as a list;
// every name kept must stay beneath the game folder and every parsed
// version must keep to its limits.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "klpatch/PatchCommon.h"
#include "wendway/DroPatchInfo.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Scratch {
    std::filesystem::path root;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wendway-fuzz-XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        root = pattern;
        setenv("PELMORA_ROOT", root.c_str(), 1);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void CheckVersion(const wendway::Patch_Version& v) {
    if (!v.IsParsed()) return;
    Check(v.major() < 100 && v.minor() < 100 && v.build() <= 999);
    wendway::Patch_Version again(v.text);
    Check(again == v);
    Check(wendway::Patch_Version::Compare(v, again) == 0);
}

bool Rooted(const std::string& name) {
    return !name.empty() && (name[0] == '\\' || name[0] == '/') &&
           klpatch::IsConfinedName(std::string_view(name).substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    std::string path = (scratch.root / "list.dro").string();
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    CheckVersion(wendway::Patch_Version(text.substr(0, text.find('\n'))));

    wendway::CDroPatchInfo info;
    char installed[] = "1.0.0";
    info.SetText(installed);
    info.SetLocalRoot((scratch.root / "game").string());
    info.SetRemoteBase("https://cdn.example");
    const int loaded = info.Load(path);
    Check(loaded == 2 || text.find('\0') == std::string::npos);  // a list is text
    if (loaded == 2) {
        Check(!info.loadError.empty());  // a refused list always says why
        return 0;
    }
    CheckVersion(info.listVersion);
    Check(klpatch::IsConfinedName(info.directory));
    for (const auto& [name, item] : info.items) {
        Check(Rooted(name));
        CheckVersion(item.version);
    }
    for (const auto& e : info.patchEntries) {
        Check(klpatch::IsConfinedName(e.fileName));
        CheckVersion(e.version);
    }
    for (const auto& c : info.rollbackCommands) {
        Check(Rooted(c.name));
        if (c.type == 2) Check(klpatch::IsConfinedName(c.archiveName));
    }
    return 0;
}
