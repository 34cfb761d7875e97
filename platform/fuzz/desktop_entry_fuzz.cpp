// Desktop files on a user's desktop can hold anything: the reader must cope
// with any bytes, and what it reads must write back to the same entry.
#include <cstdint>
#include <string_view>

#include "plat/shortcut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = plat::shortcut::ParseDesktopEntry(text);
    if (entry) {
        auto again = plat::shortcut::ParseDesktopEntry(plat::shortcut::FormatDesktopEntry(*entry));
        if (!again || !(*again == *entry)) __builtin_trap();
    }
    if (auto argv = plat::shortcut::SplitExec(text)) {
        auto back = plat::shortcut::SplitExec(plat::shortcut::QuoteExec(*argv));
        if (!back || *back != *argv) __builtin_trap();
    }
    return 0;
}
