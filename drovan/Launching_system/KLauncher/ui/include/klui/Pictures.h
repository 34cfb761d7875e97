// The launcher's built-in pictures, drawn by the program itself at their
// fixed sizes (width x height):
//   191, 190, 189  default background first / middle / last: 510x16, 510x1, 510x4
//   195, 193, 192  information box first / middle / last:    488x4, 488x1, 488x3
//   164, 163       progress bar background 468x8, fill 466x6
//   185, 184, 186  push button normal first / middle / last:  2x23, 1x23, 2x23
//   201, 202, 200  push button pressed first / middle / last: 6x23, 1x23, 3x23
//   188, 226, 215  nation logos 1 / 2 / 3: 90x24, 126x24, 80x20
//   197/198/199, 229/230/228, 222/220/221  Start normal / pressed / disabled
//                  of nations 1 / 2 / 3, 122x47 each
//   217, 227, 218  window icons 32x32
// Pictures drawn transparently have the key colour kKeyColour in their
// top-left pixel.
#pragma once

#include "klui/Picture.h"

namespace klui {

// Magenta: the see-through colour of the built-in pictures (0x00RRGGBB).
inline constexpr uint32_t kKeyColour = 0xFF00FF;

namespace pic {
inline constexpr int kBackFirst = 191, kBackMiddle = 190, kBackLast = 189;
inline constexpr int kBoxFirst = 195, kBoxMiddle = 193, kBoxLast = 192;
inline constexpr int kBarBack = 164, kBarFill = 163;
inline constexpr int kPushFirst = 185, kPushMiddle = 184, kPushLast = 186;
inline constexpr int kPressedFirst = 201, kPressedMiddle = 202, kPressedLast = 200;
}  // namespace pic

// The built-in picture `id` (a fresh RGB24 surface), or an empty one.
Surface BuiltinPicture(int id);

// Pictures of a nation (1, 2, 3); zeros for any other nation.
struct NationPictures {
    int logo = 0;
    int startNormal = 0, startPressed = 0, startDisabled = 0;
    int icon = 217;  // the window class takes 217 for unknown nations
};
NationPictures PicturesOfNation(int nation);

}  // namespace klui
