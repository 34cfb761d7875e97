#include "plat/picture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace plat::picture;

const std::filesystem::path kData = PLAT_TEST_DATA;
constexpr uint32_t kKey = 0xFF00FF;

TEST(Picture, BmpAndPngLoadToArgb) {
    auto mask = LoadFile(kData / "mask247x86.bmp");
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 247);
    EXPECT_EQ(mask->height, 86);
    const struct {
        int x, y;
        uint32_t argb;
    } pixels[] = {
        {0, 0, 0xFFFF00FF},    {3, 40, 0xFF283C50},  {30, 30, 0xFF808080}, {60, 43, 0xFFFF00FF},
        {105, 15, 0xFFFA03FC}, {210, 5, 0xFFFF00FF}, {246, 85, 0xFFFF00FF},
    };
    for (const auto& p : pixels) EXPECT_EQ(mask->At(p.x, p.y), p.argb) << p.x << "," << p.y;

    std::ifstream in(kData / "alpha3x2.png", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto png = LoadMemory(bytes);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->pixels, (std::vector<uint32_t>{0xFFFF0000, 0x8000FF00, 0x000000FF, 0xFF010203, 0xFF0A141E,
                                                   0xFFFFFFFF}));
    EXPECT_FALSE(LoadMemory(std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}));
    EXPECT_FALSE(LoadFile(kData / "missing.bmp"));
}

TEST(Picture, ColourKeyBecomesAlpha) {
    auto mask = LoadFile(kData / "mask247x86.bmp");
    ASSERT_TRUE(mask);
    Image keyed = KeyToAlpha(*mask, kKey);
    for (int y = 0; y < mask->height; ++y) {
        for (int x = 0; x < mask->width; ++x) {
            uint32_t expected = mask->ColourAt(x, y) == kKey ? 0u : 0xFF000000u | mask->ColourAt(x, y);
            ASSERT_EQ(keyed.At(x, y), expected) << x << "," << y;
        }
    }
}

TEST(Picture, MaskRegionCoversExactlyThePixelsOutsideTheRange) {
    auto mask = LoadFile(kData / "mask247x86.bmp");
    ASSERT_TRUE(mask);
    const struct {
        uint32_t low, tolerance;
        size_t rects;
    } cases[] = {
        {kKey, 0, 122},            // the near-key patch stays in the window
        {0xF700F7, 0x080808, 133},  // and leaves it with a tolerance
    };
    for (const auto& c : cases) {
        Region region = RegionOutside(*mask, c.low, c.tolerance);
        EXPECT_EQ(region.size(), c.rects);
        for (const Rect& r : region) ASSERT_EQ(r.height, 1);
        for (int y = 0; y < mask->height; ++y) {
            for (int x = 0; x < mask->width; ++x) {
                uint32_t p = mask->ColourAt(x, y);
                bool inRange = true;
                for (int shift : {16, 8, 0}) {
                    int v = (p >> shift) & 0xFF, lo = (c.low >> shift) & 0xFF, t = (c.tolerance >> shift) & 0xFF;
                    inRange = inRange && v >= lo && v <= std::min(255, lo + t);
                }
                ASSERT_EQ(Contains(region, x, y), !inRange) << x << "," << y;
            }
        }
    }
    // Spot checks on the fixture's shape: the hole, the notch, the patch.
    Region exact = RegionOutside(*mask, kKey);
    EXPECT_FALSE(Contains(exact, 60, 43));
    EXPECT_FALSE(Contains(exact, 210, 5));
    EXPECT_TRUE(Contains(exact, 105, 15));
    EXPECT_FALSE(Contains(RegionOutside(*mask, 0xF700F7, 0x080808), 105, 15));
}

TEST(Picture, RoundedCornersByPixel) {
    const struct {
        int size;
        std::vector<std::string> rows;  // '#' inside
    } cases[] = {
        {9,
         {"..#####..", ".#######.", "#########", "#########", "#########", "#########", "#########",
          ".#######.", "..#####.."}},
        {15,
         {"..###########..", ".#############.", "###############", "###############", "###############",
          "###############", "###############", "###############", "###############", "###############",
          "###############", "###############", "###############", ".#############.", "..###########.."}},
    };
    for (const auto& c : cases) {
        Region region = RoundedRectangle(c.size, c.size);
        for (int y = 0; y < c.size; ++y) {
            std::string row;
            for (int x = 0; x < c.size; ++x) row += Contains(region, x, y) ? '#' : '.';
            EXPECT_EQ(row, c.rows[y]) << c.size << " row " << y;
        }
    }
    // Corners along 15 by 15 ellipses: eight rows rounded at each end, the
    // same rows as the 9 by 9 form gives for 9.
    const Region wide = RoundedRectangle(40, 30, 15, 15);
    const int insets[] = {5, 3, 2, 1, 1, 0, 0, 0};
    for (int y = 0; y < 8; ++y) {
        EXPECT_FALSE(Contains(wide, insets[y] - 1, y)) << y;
        EXPECT_TRUE(Contains(wide, insets[y], y)) << y;
        EXPECT_TRUE(Contains(wide, 39 - insets[y], 29 - y)) << y;
        EXPECT_FALSE(Contains(wide, 40 - insets[y], 29 - y)) << y;
    }
    EXPECT_EQ(RoundedRectangle(9, 9, 9, 9), RoundedRectangle(9, 9));
}

}  // namespace
