// The shortcut list from a server: parse it and apply the name rules to
// everything it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Linkmaker/Linkmaker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size > 4095 ? 4095 : size);
    auto list = drovan::linkmaker::ParseShortcutList(text);
    if (!list) return 0;
    for (const auto& game : list->games) {
        drovan::linkmaker::IsValidGameId(game.id);
        drovan::linkmaker::IsPlainName(game.deleteLink);
        drovan::linkmaker::IsPlainName(game.createLink);
    }
    return 0;
}
