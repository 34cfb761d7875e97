// Fuzz target: the update-list reader and the placing of each entry's folder
// on any bytes up to the list limit. Oracle: every accepted entry has a
// plain name and a folder that stays below the program's or the system
// folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "DivuvezCodes.h"
#include "UpdateList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > divuvez::kMaxUpdateListBytes) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    divuvez::UpdateList list;
    const uint32_t code = divuvez::ReadUpdateList(text, &list);
    if (code != divuvez::kDone) {
        if (code != divuvez::kListParse && code != divuvez::kListContent) std::abort();
        return 0;
    }
    for (const divuvez::UpdateListFile& file : list.files) {
        if (!divuvez::IsPlainFileName(file.name)) std::abort();
        std::optional<divuvez::FolderPlace> place =
            divuvez::PlaceFolder(file.folder, "/opt/divuvez", "C:\\Windows\\system32");
        if (!place) continue;
        const std::string& rest = place->rest;
        if (rest.empty()) continue;
        for (size_t at = 0; at <= rest.size();) {
            size_t end = rest.find('/', at);
            if (end == std::string::npos) end = rest.size();
            const std::string part = rest.substr(at, end - at);
            if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) std::abort();
            at = end + 1;
        }
    }
    return 0;
}
