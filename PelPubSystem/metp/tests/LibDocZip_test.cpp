#include "pmx/LibDocZip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Block(const std::string& data, uint32_t announced) {
    uLongf room = compressBound(data.size());
    std::vector<uint8_t> out(4 + room);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(announced >> (8 * i));
    EXPECT_EQ(compress(out.data() + 4, &room, reinterpret_cast<const Bytef*>(data.data()), data.size()), Z_OK);
    out.resize(4 + room);
    return out;
}

TEST(LibDocZip, InflatesExactlyTheAnnouncedSize) {
    std::string data(3000, 'q');
    data += "tail";
    pmx::CLibDocZip zip;
    auto block = Block(data, static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(zip.Inflate(block.data(), block.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zip.Data()), zip.Length()), data);
    EXPECT_EQ(zip.Data()[zip.Length()], 0);
}

TEST(LibDocZip, RefusesWrongSizesAndShortBlocks) {
    std::string data = "abcdef";
    pmx::CLibDocZip zip;
    for (uint32_t announced : {5u, 7u, 0u, 0xFFFFFFFFu}) {
        auto block = Block(data, announced);
        EXPECT_FALSE(zip.Inflate(block.data(), block.size())) << announced;
        EXPECT_EQ(zip.Length(), 0u);
    }
    const uint8_t three[] = {1, 0, 0};
    EXPECT_FALSE(zip.Inflate(three, sizeof three));
    EXPECT_FALSE(zip.Inflate(nullptr, 10));
    auto block = Block(data, 6);
    EXPECT_FALSE(zip.Inflate(block.data(), block.size() - 3));  // stream cut short
}

}  // namespace
