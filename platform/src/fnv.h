// FNV-1a, for short stable names derived from long ones (file names).
#pragma once

#include <cstdint>
#include <string_view>

namespace plat::detail {

inline uint64_t Fnv1a64(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace plat::detail
