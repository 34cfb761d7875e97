// The window kit's rules that do not depend on the drawing system: the image
// button's frames (four of equal width side by side in one bitmap), the
// font height of a point size, and where an owner-drawn static puts its
// text. The GTK window draws with them.
#pragma once

#include <cstdint>

namespace pmstart::kit {

struct Size {
    int width = 0;
    int height = 0;
};
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// An image button is one frame of its bitmap: a quarter of the width, the
// whole height.
Size ButtonSize(Size bitmap);
// The frame shown: 1 idle, 3 hovered, 4 hovered and pressed (2 is unused;
// pressed without hover shows 1, as the mouse has left the button).
int ButtonFrame(bool hovered, bool pressed);
// The frame's rectangle in the bitmap (frames count from 1).
Rect FrameRect(Size bitmap, int frame);

// Windows' MulDiv: a * b / c rounded half away from zero; -1 when c is 0.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);
// cFont's height in logical units for a point size at the screen's
// vertical resolution: minus size * 10 scaled by dpi over 720.
int FontHeight(int points, int dpiY);

// Kit font flags: bold with 0x10, italic with bit 8, underline with bit 12.
inline constexpr uint32_t kFontBold = 0x10;
inline constexpr uint32_t kFontItalic = 1u << 8;
inline constexpr uint32_t kFontUnderline = 1u << 12;

// The top of a static's text: the client's top, or, with style bit 1, moved
// down by half the free space (never above the top).
int StaticTextTop(int clientTop, int clientHeight, int textHeight, uint32_t style);

}  // namespace pmstart::kit
