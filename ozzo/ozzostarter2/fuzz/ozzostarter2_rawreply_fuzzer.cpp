// What a game-string server answers, and the address a page gives: the
// body extraction and the address split must stay inside their input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ozzostarter2/RawHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string body;
    int r = pmstart::ExtractBodyText(text, &body);
    if (r != 1 && r != -2 && r != -3 && r != -4) __builtin_trap();
    if (body.size() > text.size()) __builtin_trap();
    pmstart::RawAddress address;
    if (pmstart::SplitRawAddress(text, &address) == 1) {
        if (address.host.empty() || address.host.size() > pmstart::kRawHostMax || address.port == 0) __builtin_trap();
        if (address.path.empty() || address.path[0] != '/') __builtin_trap();
    }
    return 0;
}
