#include "pmx/LibDocZip.h"

#include <zlib.h>

namespace pmx {

bool CLibDocZip::Inflate(const uint8_t* block, size_t length) {
    data_.clear();
    length_ = 0;
    if (block == nullptr || length <= 3) return false;
    uint32_t size = static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
                    static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
    if (size > kMaxInflated) return false;
    // One byte of room beyond the announced size, so a stream that inflates
    // to more than announced is seen (zlib then reports a full buffer).
    std::vector<uint8_t> out(static_cast<size_t>(size) + 1, 0);
    uLongf produced = static_cast<uLongf>(out.size());
    int rc = ::uncompress(out.data(), &produced, block + 4, static_cast<uLong>(length - 4));
    if (rc != Z_OK || produced != size) return false;
    data_ = std::move(out);
    length_ = size;
    return true;
}

}  // namespace pmx
