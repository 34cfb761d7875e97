#include "ozzostarter2/gtk/Bitmaps.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <map>
#include <mutex>

namespace pmstart {
namespace {

constexpr int kFrameWidth = 63, kFrameHeight = 25;

void Rgb(cairo_t* cr, uint32_t c) {
    cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Centred caption in white, bold.
void Caption(cairo_t* cr, const char* text, int x, int y, int w, int h) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* d = pango_font_description_from_string("Sans Bold");
    pango_font_description_set_absolute_size(d, 11 * PANGO_SCALE);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_text(layout, text, -1);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    cairo_save(cr);
    cairo_rectangle(cr, x + 8, y, w - 16, h);
    cairo_clip(cr);
    Rgb(cr, 0xFFFFFF);
    cairo_move_to(cr, x + (w - tw) / 2, y + (h - th) / 2);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

// A play sign in a circle.
void PlayBadge(cairo_t* cr, double cx, double cy, double radius, uint32_t circle) {
    Rgb(cr, circle);
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    cairo_fill(cr);
    Rgb(cr, 0xFFFFFF);
    cairo_move_to(cr, cx - radius * 0.35, cy - radius * 0.5);
    cairo_line_to(cr, cx + radius * 0.55, cy);
    cairo_line_to(cr, cx - radius * 0.35, cy + radius * 0.5);
    cairo_close_path(cr);
    cairo_fill(cr);
}

const ButtonColours kStart{0x2EA043, 0x787878, 0x46BE5C, 0x1E7832};
const ButtonColours kCancel{0x788291, 0x787878, 0x96A0AF, 0x5A626E};
const ButtonColours kGrey{0xAAAAAA, 0xAAAAAA, 0xAAAAAA, 0xAAAAAA};

klui::Surface Buttons(const ButtonColours& colours, const char* text) {
    klui::Surface s = klui::NewPicture(4 * kFrameWidth, kFrameHeight);
    cairo_t* cr = cairo_create(s.get());
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    Rgb(cr, 0xFF00FF);  // the key colour around the rounded corners
    cairo_paint(cr);
    const uint32_t fills[] = {colours.idle, colours.unused, colours.hovered, colours.pressed};
    for (int frame = 0; frame < 4; ++frame) {
        const int x = frame * kFrameWidth;
        Rgb(cr, fills[frame]);
        RoundedRect(cr, x, 0, kFrameWidth, kFrameHeight, 4);
        cairo_fill(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
        // A pressed frame moves its caption down by one pixel.
        Caption(cr, text, x, frame == 3 ? 1 : 0, kFrameWidth, kFrameHeight);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    }
    cairo_destroy(cr);
    return s;
}

klui::Surface Background() {
    klui::Surface s = klui::NewPicture(320, 217);
    cairo_t* cr = cairo_create(s.get());
    cairo_pattern_t* body = cairo_pattern_create_linear(0, 36, 0, 217);
    cairo_pattern_add_color_stop_rgb(body, 0, 0xF2 / 255.0, 0xF5 / 255.0, 0xFA / 255.0);
    cairo_pattern_add_color_stop_rgb(body, 1, 0xD6 / 255.0, 0xE0 / 255.0, 0xEE / 255.0);
    cairo_set_source(cr, body);
    cairo_paint(cr);
    cairo_pattern_destroy(body);
    Rgb(cr, 0x1E3C6E);  // the band at the top
    cairo_rectangle(cr, 0, 0, 320, 34);
    cairo_fill(cr);
    Rgb(cr, 0xF0962A);
    cairo_rectangle(cr, 0, 34, 320, 2);
    cairo_fill(cr);
    PlayBadge(cr, 20, 17, 9, 0xF0962A);
    Rgb(cr, 0x404040);  // the edge
    cairo_rectangle(cr, 0.5, 0.5, 319, 216);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return s;
}

klui::Surface Upper() {
    klui::Surface s = klui::NewPicture(56, 56);
    cairo_t* cr = cairo_create(s.get());
    Rgb(cr, 0xFAFBFD);
    cairo_paint(cr);
    PlayBadge(cr, 28, 28, 24, 0x2F7FD8);
    cairo_destroy(cr);
    return s;
}

klui::Surface Lower() {
    klui::Surface s = klui::NewPicture(272, 24);
    cairo_t* cr = cairo_create(s.get());
    Rgb(cr, 0xB4BECD);
    cairo_paint(cr);
    // A plain panel: the progress page writes its status texts on it, and a
    // pattern there showed through between them.
    Rgb(cr, 0xDEE5F0);
    cairo_rectangle(cr, 1, 1, 270, 22);
    cairo_fill(cr);
    cairo_destroy(cr);
    return s;
}

klui::Surface Icon() {
    klui::Surface s = klui::NewPicture(32, 32);
    cairo_t* cr = cairo_create(s.get());
    Rgb(cr, 0x1E3C6E);
    cairo_paint(cr);
    PlayBadge(cr, 16, 16, 13, 0xF0962A);
    cairo_destroy(cr);
    return s;
}

klui::Surface Make(int id) {
    switch (id) {
    case 296:
        return Buttons(kStart, "Install");
    case 297:
        return Buttons(kGrey, "Install");
    case 298:
        return Buttons(kCancel, "Cancel");
    case 299:
        return Buttons(kGrey, "Cancel");
    case 300:
        return Icon();
    case 301:
        return Upper();
    case 302:
        return Lower();
    case 303:
        return Background();
    default:
        return {};
    }
}

}  // namespace

klui::Surface StarterBitmap(int id) {
    static std::mutex lock;
    static std::map<int, klui::Surface> made;
    std::lock_guard<std::mutex> hold(lock);
    auto it = made.find(id);
    if (it != made.end()) return it->second;
    klui::Surface s = Make(id);
    if (s) made[id] = s;
    return s;
}

kit::Size StarterBitmapSize(int id) {
    switch (id) {
    case 296:
    case 297:
    case 298:
    case 299:
        return {4 * kFrameWidth, kFrameHeight};
    case 300:
        return {32, 32};
    case 301:
        return {56, 56};
    case 302:
        return {272, 24};
    case 303:
        return {320, 217};
    default:
        return {};
    }
}

ButtonColours StarterButtonColours(int id) {
    switch (id) {
    case 296:
        return kStart;
    case 298:
        return kCancel;
    case 297:
    case 299:
        return kGrey;
    default:
        return {};
    }
}

}  // namespace pmstart
