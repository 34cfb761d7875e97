// CLibDocZip: the compressed block that may stand for the items of a game
// string: a 4-byte little-endian length of the inflated data, then a zlib
// stream (RFC 1950) of that data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pmx {

class CLibDocZip {
public:
    // Largest inflated size accepted. Game strings travel in 8 KiB buffers,
    // so a block claiming more than this is bad input, and refusing it keeps
    // a forged length from reserving gigabytes.
    static constexpr uint32_t kMaxInflated = 16u * 1024 * 1024;

    CLibDocZip() = default;
    virtual ~CLibDocZip() = default;

    // Inflates the block. True only when zlib succeeds and produces exactly
    // the announced size; on failure the object holds no data.
    bool Inflate(const uint8_t* block, size_t length);

    // The inflated bytes, followed by one zero byte not counted in Length().
    const uint8_t* Data() const { return data_.data(); }
    size_t Length() const { return length_; }

private:
    std::vector<uint8_t> data_;
    size_t length_ = 0;
};

}  // namespace pmx
