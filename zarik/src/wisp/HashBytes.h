// wisp::HashBytes: Bob Jenkins' lookup2 hash over a byte run. The hash picks
// the bucket of a map key, so it decides the order in which a map's entries
// are written on the wire: it must not change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wisp {

uint32_t HashBytes(const void* bytes, size_t length, uint32_t seed);

}  // namespace wisp
