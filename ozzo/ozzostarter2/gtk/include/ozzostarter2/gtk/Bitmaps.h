// The starter's pictures, drawn in code at their sizes: 296 the start
// button and 298 the cancel button (four frames of 63 by 25 side by side:
// idle, unused, hovered, pressed; corners left out in the key colour
// 0xFF00FF), 297 and 299 the same buttons greyed, 300 the program's icon,
// 301 the upper picture, 302 the lower picture, 303 the window's
// background (320 by 217).
#pragma once

#include "klui/Picture.h"
#include "ozzostarter2/WindowKit.h"

namespace pmstart {

// The picture of `id` (opaque RGB), made once per process; empty for an id
// outside 296-303.
klui::Surface StarterBitmap(int id);
// Its size; 0 by 0 for an unknown id.
kit::Size StarterBitmapSize(int id);

// Colours of the button frames at their left edge (0x00RRGGBB), for
// checks of what a button shows.
struct ButtonColours {
    uint32_t idle, unused, hovered, pressed;
};
ButtonColours StarterButtonColours(int id);

}  // namespace pmstart
