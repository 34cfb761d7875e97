// Version stamps are read from files of any origin (downloaded programs).
#include <cstdint>

#include "plat/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::ParseFileVersion(data, size);
    plat::ParseVersionText(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
