// Skin: the download dialog's look. A 247 x 86 background (bitmap 133 on
// Windows) whose points of colour red 51, green 51, blue 255 are not
// painted, and a mask of the same size (bitmap 134) whose near-black points
// (red, green and blue each 0..16) are cut out of the window.
#pragma once

#include <cstdint>
#include <memory>

#include "plat/picture.h"
#include "plat/shapedwindow.h"

namespace ozzosetup {

inline constexpr int kSkinWidth = 247;
inline constexpr int kSkinHeight = 86;
inline constexpr uint32_t kSkinTransparent = 0x3333FF;
// The dialog is the picture's width and its height plus 30; the mask cuts
// it to the picture.
inline constexpr int kDialogHeight = kSkinHeight + 30;

// Where the dialog's controls sit (window pixels): the bar fills the
// picture's unpainted trough, the status line above it, Cancel at its right.
inline constexpr plat::picture::Rect kSkinBar{8, 66, 162, 14};
inline constexpr plat::picture::Rect kSkinStatus{12, 42, 158, 18};
inline constexpr plat::picture::Rect kSkinCancel{176, 58, 62, 24};

plat::picture::Image SkinBackground();
plat::picture::Image SkinMask();

// The window region of a mask: every point but those whose red, green and
// blue all lie between 0 and 16.
plat::picture::Region CreateRegionFromBitmap(const plat::picture::Image& mask);

// The skinned window (with a display only; nullptr otherwise).
std::unique_ptr<plat::ShapedWindow> OpenSkinWindow();

}  // namespace ozzosetup
