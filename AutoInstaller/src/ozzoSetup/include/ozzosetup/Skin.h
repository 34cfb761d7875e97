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

// Where the dialog's controls sit (window pixels): the title over a rule,
// the status line, the bar in the picture's unpainted trough and Cancel at
// its right, all well inside the rounded outline.
inline constexpr plat::picture::Rect kSkinTitle{16, 9, 215, 18};
inline constexpr plat::picture::Rect kSkinStatus{16, 37, 215, 18};
inline constexpr plat::picture::Rect kSkinBar{16, 62, 148, 14};
inline constexpr plat::picture::Rect kSkinCancel{172, 57, 60, 24};
// The rule under the title.
inline constexpr int kSkinRuleY = 31;
// The texts are light on the dark picture.
inline constexpr uint32_t kSkinText = 0xFFFFFF;

plat::picture::Image SkinBackground();
plat::picture::Image SkinMask();

// The window region of a mask: every point but those whose red, green and
// blue all lie between 0 and 16.
plat::picture::Region CreateRegionFromBitmap(const plat::picture::Image& mask);

// The skinned window (with a display only; nullptr otherwise).
std::unique_ptr<plat::ShapedWindow> OpenSkinWindow();

}  // namespace ozzosetup
