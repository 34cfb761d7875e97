// Fuzz target: a game string from outside, parsed, queried, changed and
// rendered; the rendering must parse again to the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pmx/MetpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    pmx::CMetpParser parser(text.data(), static_cast<int>(text.size()));
    int n = 0;
    parser.GetIntValue("pub10e", &n);
    parser.HasKey("k22e");
    const char* value = nullptr;
    int length = 0;
    parser.GetValue("k3e", &value, &length);
    parser.SetValue("pub1e", "renewed");
    const char* out = nullptr;
    if (!parser.GetText(&out, &length)) return 0;
    if (parser.form() == pmx::CMetpParser::kFormText && !parser.items().empty()) {
        pmx::CMetpParser again(out, length);
        if (again.items() != parser.items()) std::abort();
    }
    return 0;
}
