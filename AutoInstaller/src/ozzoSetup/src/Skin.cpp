#include "ozzosetup/Skin.h"

namespace ozzosetup {
namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr int kCornerRadius = 12;
// A dark blue that lightens downwards, a light rim along the outline and a
// rule under the title.
constexpr uint32_t kTop = 0x1B2F5C;
constexpr uint32_t kBottom = 0x2C4F8F;
constexpr uint32_t kRim = 0x91A8D6;
constexpr uint32_t kRule = 0x5D7BB5;

// Whether (x, y) lies inside the rounded outline of the skin.
bool InsideOutline(int x, int y) {
    const int r = kCornerRadius;
    const int cx = x < r ? r : (x >= kSkinWidth - r ? kSkinWidth - r - 1 : x);
    const int cy = y < r ? r : (y >= kSkinHeight - r ? kSkinHeight - r - 1 : y);
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

bool InTrough(int x, int y) {
    return x >= kSkinBar.x && x < kSkinBar.x + kSkinBar.width && y >= kSkinBar.y && y < kSkinBar.y + kSkinBar.height;
}

uint32_t Blend(uint32_t from, uint32_t to, int step, int steps) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int a = static_cast<int>((from >> shift) & 0xFF), b = static_cast<int>((to >> shift) & 0xFF);
        out |= static_cast<uint32_t>(a + (b - a) * step / steps) << shift;
    }
    return out;
}

// A point of the outline's edge: inside, with a neighbour outside.
bool OnRim(int x, int y) {
    return InsideOutline(x, y) && (x == 0 || y == 0 || x == kSkinWidth - 1 || y == kSkinHeight - 1 ||
                                   !InsideOutline(x - 1, y) || !InsideOutline(x + 1, y) ||
                                   !InsideOutline(x, y - 1) || !InsideOutline(x, y + 1));
}

}  // namespace

plat::picture::Image SkinBackground() {
    plat::picture::Image image{kSkinWidth, kSkinHeight, std::vector<uint32_t>(kSkinWidth * kSkinHeight)};
    for (int y = 0; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            uint32_t colour = Blend(kTop, kBottom, y, kSkinHeight - 1);
            if (y == kSkinRuleY && x >= kSkinTitle.x && x < kSkinTitle.x + kSkinTitle.width) colour = kRule;
            if (OnRim(x, y)) colour = kRim;
            // The bar's trough shows what is behind it.
            if (InTrough(x, y)) colour = kSkinTransparent;
            image.pixels[static_cast<size_t>(y) * kSkinWidth + x] = kOpaque | colour;
        }
    }
    return image;
}

plat::picture::Image SkinMask() {
    plat::picture::Image image{kSkinWidth, kSkinHeight, std::vector<uint32_t>(kSkinWidth * kSkinHeight)};
    for (int y = 0; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            image.pixels[static_cast<size_t>(y) * kSkinWidth + x] = kOpaque | (InsideOutline(x, y) ? 0xFFFFFF : 0);
        }
    }
    return image;
}

plat::picture::Region CreateRegionFromBitmap(const plat::picture::Image& mask) {
    return plat::picture::RegionOutside(mask, 0x000000, 0x101010);  // 16 on each channel
}

std::unique_ptr<plat::ShapedWindow> OpenSkinWindow() {
    return plat::ShapedWindow::Open(plat::picture::KeyToAlpha(SkinBackground(), kSkinTransparent),
                                    CreateRegionFromBitmap(SkinMask()), {0, 0, kSkinWidth, kSkinHeight});
}

}  // namespace ozzosetup
