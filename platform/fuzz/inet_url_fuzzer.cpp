// Fuzz target: URL cracking, canonicalisation, escaping and HTTP dates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/inet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    plat::inet::UrlParts parts;
    if (plat::inet::CrackUrl(text, &parts, size % 2 == 0)) {
        std::string again = plat::inet::CreateUrl(parts);
        plat::inet::UrlParts second;
        plat::inet::CrackUrl(again, &second);
    }
    for (uint32_t flags : {0u, 0x02000000u, 0x04000000u, 0x10000000u, 0x20004000u, 0x00001000u}) {
        plat::inet::CanonicalizeUrl(text, flags);
    }
    plat::inet::UnescapeUrl(plat::inet::EscapeUrl(text));
    plat::inet::ParseHttpTime(text);
    return 0;
}
