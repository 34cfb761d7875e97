// Pictures: colour key to alpha, tiles, constant-alpha blends, files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "PixelHelpers.h"
#include "klui/Picture.h"
#include "klui/Pictures.h"
#include "testsupport.h"

using namespace klui;
using namespace kluitest;

namespace {

TEST(Picture, TopLeftColourIsSeeThroughWhenDrawnTransparently) {
    Surface pic = Solid(4, 4, Px(255, 0, 255));
    cairo_t* cr = cairo_create(pic.get());
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 1, 1, 2, 2);
    cairo_fill(cr);
    cairo_destroy(cr);
    CBitmapImage image;
    ASSERT_TRUE(image.LoadSurface(pic));

    Surface target = Solid(6, 6, Px(10, 200, 10));
    cr = cairo_create(target.get());
    EXPECT_EQ(image.DrawTransparent(cr, 1, 1), 1);
    cairo_destroy(cr);
    EXPECT_EQ(PixelAt(target.get(), 1, 1), Px(10, 200, 10)) << "key colour let the target through";
    EXPECT_EQ(PixelAt(target.get(), 2, 2), Px(0, 0, 255));
    EXPECT_EQ(PixelAt(target.get(), 4, 4), Px(10, 200, 10));

    target = Solid(6, 6, Px(10, 200, 10));
    cr = cairo_create(target.get());
    image.DrawPlain(cr, 1, 1);
    cairo_destroy(cr);
    EXPECT_EQ(PixelAt(target.get(), 1, 1), Px(255, 0, 255)) << "plain drawing copies the key colour";

    CBitmapImage empty;
    cr = cairo_create(target.get());
    EXPECT_EQ(empty.DrawPlain(cr, 0, 0), 0);
    EXPECT_EQ(empty.DrawTransparent(cr, 0, 0), 0);
    cairo_destroy(cr);
}

TEST(TileImage, HorizontalNarrowerThanItsEndsOverlapsThemWithoutMiddle) {
    CTileImage tile;
    tile.SetOrientation(CTileImage::kHorizontal);
    tile.SetPiece(Solid(6, 3, Px(255, 0, 0)), CTileImage::kFirst);
    tile.SetPiece(Solid(1, 3, Px(0, 255, 0)), CTileImage::kMiddle);
    tile.SetPiece(Solid(3, 3, Px(0, 0, 255)), CTileImage::kLast);
    tile.SetSize(7, 3);
    cairo_surface_t* s = tile.Composed();
    for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(s, x, 1), Px(255, 0, 0)) << x;
    for (int x = 4; x < 7; ++x) EXPECT_EQ(PixelAt(s, x, 1), Px(0, 0, 255)) << x;
    EXPECT_TRUE(PixelsOf(s, Px(0, 255, 0)).empty());

    // Wide enough: first, middles, last.
    tile.SetSize(20, 3);
    s = tile.Composed();
    EXPECT_EQ(PixelAt(s, 5, 0), Px(255, 0, 0));
    EXPECT_EQ(PixelAt(s, 6, 0), Px(0, 255, 0));
    EXPECT_EQ(PixelAt(s, 16, 0), Px(0, 255, 0));
    EXPECT_EQ(PixelAt(s, 17, 0), Px(0, 0, 255));
}

TEST(TileImage, VerticalAndUnsetOrientation) {
    CTileImage tile;
    tile.SetPiece(Solid(5, 2, Px(255, 0, 0)), CTileImage::kFirst);
    tile.SetPiece(Solid(5, 1, Px(0, 255, 0)), CTileImage::kMiddle);
    tile.SetPiece(Solid(5, 2, Px(0, 0, 255)), 4);
    tile.SetSize(5, 10);
    // Unset: only the first piece.
    EXPECT_EQ(PixelAt(tile.Composed(), 0, 1), Px(255, 0, 0));
    EXPECT_EQ(PixelAt(tile.Composed(), 0, 5), 0u);
    tile.SetOrientation(CTileImage::kVertical);
    tile.SetSize(5, 10);
    EXPECT_EQ(PixelAt(tile.Composed(), 0, 1), Px(255, 0, 0));
    EXPECT_EQ(PixelAt(tile.Composed(), 0, 5), Px(0, 255, 0));
    EXPECT_EQ(PixelAt(tile.Composed(), 0, 9), Px(0, 0, 255));
}

TEST(TileImage, ConstantAlphaBlend) {
    struct Case {
        int alpha;
        int expectRed;  // box red 255 over black
    };
    for (Case c : {Case{255, 255}, Case{127, 127}, Case{0, 0}}) {
        CTileImage tile;
        tile.SetOrientation(CTileImage::kVertical);
        tile.SetPiece(Solid(4, 4, Px(255, 0, 0)), CTileImage::kFirst);
        tile.SetSize(4, 4);
        Surface target = Solid(4, 4, Px(0, 0, 0));
        cairo_t* cr = cairo_create(target.get());
        tile.DrawBlended(cr, 0, 0, c.alpha);
        cairo_destroy(cr);
        EXPECT_NEAR(Channel(PixelAt(target.get(), 2, 2), 16), c.expectRed, 1) << c.alpha;
    }
}

// A 24-bit bottom-up BMP file of w x h pixels of one colour, with a
// different top-left pixel.
void WriteBmp(const std::string& path, int w, int h, uint32_t rgb, uint32_t corner) {
    int row = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> bytes(54 + row * h, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, static_cast<uint32_t>(bytes.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    bytes[26] = 1;
    bytes[28] = 24;
    put32(34, static_cast<uint32_t>(row * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t c = (x == 0 && y == h - 1) ? corner : rgb;  // file rows run bottom-up
            size_t at = 54 + static_cast<size_t>(y) * row + x * 3;
            bytes[at] = c & 0xFF;
            bytes[at + 1] = (c >> 8) & 0xFF;
            bytes[at + 2] = (c >> 16) & 0xFF;
        }
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST(Picture, LoadsBitmapFilesAndRefusesOthers) {
    pelmora::test::TempDir dir;
    std::string path = (dir.path() / "back.bmp").string();
    WriteBmp(path, 5, 3, Px(10, 20, 30), Px(1, 2, 3));
    CBitmapImage image;
    ASSERT_TRUE(image.LoadFile(path));
    EXPECT_EQ(image.width(), 5);
    EXPECT_EQ(image.height(), 3);
    EXPECT_EQ(PixelAt(image.surface(), 0, 0), Px(1, 2, 3));
    EXPECT_EQ(PixelAt(image.surface(), 4, 2), Px(10, 20, 30));

    std::ofstream(dir.path() / "junk.bmp") << "BM not a picture";
    CBitmapImage junk;
    EXPECT_FALSE(junk.LoadFile((dir.path() / "junk.bmp").string()));
    EXPECT_FALSE(junk.LoadFile((dir.path() / "missing.bmp").string()));
    EXPECT_FALSE(junk.Loaded());
}

TEST(Pictures, BuiltInSizes) {
    struct Case {
        int id, w, h;
    };
    for (Case c : {Case{191, 510, 16}, {190, 510, 1}, {189, 510, 4}, {195, 488, 4}, {193, 488, 1}, {192, 488, 3},
                   {164, 468, 8}, {163, 466, 6}, {185, 2, 23}, {184, 1, 23}, {186, 2, 23}, {201, 6, 23},
                   {202, 1, 23}, {200, 3, 23}, {188, 90, 24}, {226, 126, 24}, {215, 80, 20}, {197, 122, 47},
                   {198, 122, 47}, {199, 122, 47}, {229, 122, 47}, {230, 122, 47}, {228, 122, 47},
                   {222, 122, 47}, {220, 122, 47}, {221, 122, 47}}) {
        Surface s = BuiltinPicture(c.id);
        EXPECT_EQ(s.width(), c.w) << c.id;
        EXPECT_EQ(s.height(), c.h) << c.id;
    }
    EXPECT_FALSE(BuiltinPicture(4242));
}

}  // namespace
