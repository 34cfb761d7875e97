#include "ozzostarter2/WindowKit.h"

#include <cstdlib>

namespace pmstart::kit {

Size ButtonSize(Size bitmap) { return {bitmap.width / 4, bitmap.height}; }

int ButtonFrame(bool hovered, bool pressed) {
    if (!hovered) return 1;
    return pressed ? 4 : 3;
}

Rect FrameRect(Size bitmap, int frame) {
    const Size one = ButtonSize(bitmap);
    const int left = (frame - 1) * one.width;
    return {left, 0, left + one.width, one.height};
}

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
    if (c == 0) return -1;
    const int64_t product = static_cast<int64_t>(a) * b;
    const int64_t half = std::llabs(c) / 2;
    // Round half away from zero, as Windows does.
    const bool negative = (product < 0) != (c < 0);
    const int64_t magnitude = (std::llabs(product) + half) / std::llabs(c);
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX || result < INT32_MIN) return -1;
    return static_cast<int32_t>(result);
}

int FontHeight(int points, int dpiY) { return -MulDiv(points * 10, dpiY, 720); }

int StaticTextTop(int clientTop, int clientHeight, int textHeight, uint32_t style) {
    if (!(style & 1) || textHeight >= clientHeight) return clientTop;
    return clientTop + (clientHeight - textHeight) / 2;
}

}  // namespace pmstart::kit
