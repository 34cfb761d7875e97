// Pixel checks on image surfaces.
#pragma once

#include <cairo.h>

#include <cstdint>

#include "klui/Picture.h"

namespace kluitest {

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};

// The bounding box of the pixels of exactly one colour (0x00RRGGBB).
inline Box PixelsOf(cairo_surface_t* s, uint32_t rgb) {
    Box b;
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(s); ++x) {
            if (klui::PixelAt(s, x, y) != rgb) continue;
            b.left = x < b.left ? x : b.left;
            b.top = y < b.top ? y : b.top;
            b.right = x > b.right ? x : b.right;
            b.bottom = y > b.bottom ? y : b.bottom;
        }
    }
    return b;
}

// A picture of one colour.
inline klui::Surface Solid(int w, int h, uint32_t rgb) {
    klui::Surface s = klui::NewPicture(w, h);
    cairo_t* cr = cairo_create(s.get());
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return s;
}

inline int Channel(uint32_t rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

}  // namespace kluitest
