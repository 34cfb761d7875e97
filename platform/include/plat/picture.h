// picture: pictures loaded to pixels, colour keys and window shapes.
//
// Pictures are plain ARGB pixels (0xAARRGGBB, not premultiplied), row by
// row from the top; no display is needed. Windows programs give skinned
// windows their shape with a region built from a mask picture: every pixel
// whose colour lies outside a colour range belongs to the window, and each
// row's runs of such pixels become one-line rectangles. RoundedRectangle
// gives the small rounded corners our frame windows carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace plat::picture {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // width * height, 0xAARRGGBB

    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // 0x00RRGGBB of a pixel; 0 outside the picture.
    uint32_t ColourAt(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height ? At(x, y) & 0xFFFFFF : 0;
    }
};

// A BMP or PNG file (anything the system's picture loader reads); nullopt
// when it does not load. Pictures without alpha come out opaque.
std::optional<Image> LoadFile(const std::filesystem::path& file);
std::optional<Image> LoadMemory(std::span<const uint8_t> bytes);

// A copy where every pixel of colour `key` (0x00RRGGBB) is fully transparent
// and every other one opaque.
Image KeyToAlpha(const Image& picture, uint32_t key);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};
using Region = std::vector<Rect>;

// True when a pixel of `region` covers (x, y).
bool Contains(const Region& region, int x, int y);

// The one-line rectangles of the runs of pixels whose colour lies outside
// [low, low + tolerance] (each of red, green, blue on its own; channels
// above 255 clip), row by row from the top, runs left to right.
Region RegionOutside(const Image& mask, uint32_t low, uint32_t tolerance = 0);

// A width x height rectangle whose four corners are rounded off on a circle
// of radius 4.5 pixels over their first and last five rows, one-line rows.
Region RoundedRectangle(int width, int height);
// The same with corners cut along ellipses of the given width and height
// (as a Windows round-rectangle region); 9 by 9 is the form above.
Region RoundedRectangle(int width, int height, int ellipseWidth, int ellipseHeight);

}  // namespace plat::picture
