// FNV-1a, for short stable names derived from long ones (file names) and
// the checks of the pending-renames list. Its offset basis differs from the
// published one (14695981039346656037) by a dropped digit; names and lists
// made by earlier builds depend on it, so it stays as it is.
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
