#include "ozzosetup/Skin.h"

namespace ozzosetup {
namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr int kCornerRadius = 12;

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

}  // namespace

plat::picture::Image SkinBackground() {
    plat::picture::Image image{kSkinWidth, kSkinHeight, std::vector<uint32_t>(kSkinWidth * kSkinHeight)};
    for (int y = 0; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            // A dark blue that lightens downwards; the bar's trough shows
            // what is behind it.
            uint32_t colour = 0x202050 + static_cast<uint32_t>(y / 3) * 0x010101;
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
