// The CDN traffic report, as the traffic URL returns it (at most 8191 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ALUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8191) size = 8191;
    const int traffic = anteload::ParseCdnTraffic(std::string_view(reinterpret_cast<const char*>(data), size));
    if (traffic != -1 && traffic < 1) std::abort();
    return 0;
}
