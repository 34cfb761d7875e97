#include "klui/Pictures.h"

#include <cmath>

namespace klui {

namespace {

void Fill(cairo_t* cr, uint32_t rgb, double x, double y, double w, double h) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Pictures are drawn pixel-exact: no antialiasing, so the key colour and
// the fills stay pure.
cairo_t* Begin(Surface& s) {
    cairo_t* cr = cairo_create(s.get());
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    return cr;
}

// A picture of one colour with an optional one-pixel frame.
Surface Plain(int w, int h, uint32_t fill, int frame = -1) {
    Surface s = NewPicture(w, h);
    cairo_t* cr = Begin(s);
    Fill(cr, fill, 0, 0, w, h);
    if (frame >= 0) {
        uint32_t f = static_cast<uint32_t>(frame);
        Fill(cr, f, 0, 0, w, 1);
        Fill(cr, f, 0, h - 1, w, 1);
        Fill(cr, f, 0, 0, 1, h);
        Fill(cr, f, w - 1, 0, 1, h);
    }
    cairo_destroy(cr);
    return s;
}

// Key-coloured corners (one pixel) around a framed body.
Surface Rounded(int w, int h, uint32_t body, uint32_t frame) {
    Surface s = Plain(w, h, body, static_cast<int>(frame));
    cairo_t* cr = Begin(s);
    Fill(cr, kKeyColour, 0, 0, 1, 1);
    Fill(cr, kKeyColour, w - 1, 0, 1, 1);
    Fill(cr, kKeyColour, 0, h - 1, 1, 1);
    Fill(cr, kKeyColour, w - 1, h - 1, 1, 1);
    cairo_destroy(cr);
    return s;
}

// A vertical strip of a button edge: key pixel on top and bottom rows of
// the outer column, frame colour, then the body.
Surface ButtonEdge(int w, int h, uint32_t body, uint32_t frame, bool left) {
    Surface s = Plain(w, h, body);
    cairo_t* cr = Begin(s);
    int outer = left ? 0 : w - 1;
    Fill(cr, frame, outer, 0, 1, h);
    Fill(cr, frame, 0, 0, w, 1);
    Fill(cr, frame, 0, h - 1, w, 1);
    Fill(cr, kKeyColour, outer, 0, 1, 1);
    Fill(cr, kKeyColour, outer, h - 1, 1, 1);
    if (left) Fill(cr, kKeyColour, 0, 0, 1, 1);  // the composed picture's key pixel
    cairo_destroy(cr);
    return s;
}

Surface ButtonMiddle(int h, uint32_t body, uint32_t frame) {
    Surface s = Plain(1, h, body);
    cairo_t* cr = Begin(s);
    Fill(cr, frame, 0, 0, 1, 1);
    Fill(cr, frame, 0, h - 1, 1, 1);
    cairo_destroy(cr);
    return s;
}

// A logo on the key colour: an emblem (a square in the nation's colour
// with a white play mark) and the portal's name beside it in that colour,
// drawn without antialiasing so no pixel blends with the key.
Surface Logo(int w, int h, uint32_t colour) {
    Surface s = Plain(w, h, kKeyColour);
    cairo_t* cr = Begin(s);
    const int side = h - 4;
    Fill(cr, colour, 1, 2, side, side);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 1 + side * 0.34, 2 + side * 0.22);
    cairo_line_to(cr, 1 + side * 0.34, 2 + side * 0.78);
    cairo_line_to(cr, 1 + side * 0.76, 2 + side * 0.5);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, side);
    cairo_rectangle(cr, side + 4, 0, w - side - 5, h);
    cairo_clip(cr);
    const double baseline = 2 + side * 0.82;
    cairo_set_source_rgb(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0);
    cairo_move_to(cr, side + 5, baseline);
    cairo_show_text(cr, "ozzo");
    cairo_destroy(cr);
    return s;
}

// A Start button: key corners, a framed body and a play mark.
Surface Start(uint32_t body, uint32_t frame, uint32_t mark, int shift) {
    Surface s = Rounded(122, 47, body, frame);
    cairo_t* cr = Begin(s);
    cairo_set_source_rgb(cr, ((mark >> 16) & 0xFF) / 255.0, ((mark >> 8) & 0xFF) / 255.0, (mark & 0xFF) / 255.0);
    cairo_move_to(cr, 50 + shift, 12 + shift);
    cairo_line_to(cr, 50 + shift, 35 + shift);
    cairo_line_to(cr, 72 + shift, 23.5 + shift);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    return s;
}

Surface Icon(uint32_t colour) {
    Surface s = Rounded(32, 32, colour, Px(40, 40, 40));
    return s;
}

}  // namespace

Surface BuiltinPicture(int id) {
    const uint32_t frameBlue = Px(64, 84, 120);
    switch (id) {
        case 191: {  // background top: a dark title band
            Surface s = Plain(510, 16, Px(52, 72, 104));
            cairo_t* cr = Begin(s);
            Fill(cr, Px(90, 112, 150), 0, 14, 510, 2);
            cairo_destroy(cr);
            return s;
        }
        case 190: return Plain(510, 1, Px(236, 240, 246));
        case 189: {
            Surface s = Plain(510, 4, Px(200, 208, 220));
            cairo_t* cr = Begin(s);
            Fill(cr, Px(52, 72, 104), 0, 3, 510, 1);
            cairo_destroy(cr);
            return s;
        }
        case 195: return Plain(488, 4, Px(120, 140, 176));
        case 193: {
            Surface s = Plain(488, 1, Px(250, 251, 253));
            cairo_t* cr = Begin(s);
            Fill(cr, Px(120, 140, 176), 0, 0, 1, 1);
            Fill(cr, Px(120, 140, 176), 487, 0, 1, 1);
            cairo_destroy(cr);
            return s;
        }
        case 192: return Plain(488, 3, Px(120, 140, 176));
        case 164: return Rounded(468, 8, Px(214, 220, 230), Px(96, 108, 130));
        case 163: {
            Surface s = Plain(466, 6, Px(56, 132, 216));
            cairo_t* cr = Begin(s);
            Fill(cr, Px(120, 176, 236), 0, 0, 466, 1);
            cairo_destroy(cr);
            return s;
        }
        case 185: return ButtonEdge(2, 23, Px(228, 232, 240), frameBlue, true);
        case 184: return ButtonMiddle(23, Px(228, 232, 240), frameBlue);
        case 186: return ButtonEdge(2, 23, Px(228, 232, 240), frameBlue, false);
        case 201: return ButtonEdge(6, 23, Px(196, 206, 224), frameBlue, true);
        case 202: return ButtonMiddle(23, Px(196, 206, 224), frameBlue);
        case 200: return ButtonEdge(3, 23, Px(196, 206, 224), frameBlue, false);
        case 188: return Logo(90, 24, Px(214, 96, 40));
        case 226: return Logo(126, 24, Px(40, 150, 90));
        case 215: return Logo(80, 20, Px(60, 90, 200));
        case 197: return Start(Px(232, 120, 40), Px(150, 70, 20), Px(255, 255, 255), 0);
        case 198: return Start(Px(196, 96, 28), Px(150, 70, 20), Px(255, 255, 255), 1);
        case 199: return Start(Px(170, 170, 170), Px(120, 120, 120), Px(220, 220, 220), 0);
        case 229: return Start(Px(48, 168, 96), Px(24, 100, 56), Px(255, 255, 255), 0);
        case 230: return Start(Px(36, 136, 76), Px(24, 100, 56), Px(255, 255, 255), 1);
        case 228: return Start(Px(170, 170, 170), Px(120, 120, 120), Px(220, 220, 220), 0);
        case 222: return Start(Px(72, 104, 216), Px(40, 60, 140), Px(255, 255, 255), 0);
        case 220: return Start(Px(56, 84, 184), Px(40, 60, 140), Px(255, 255, 255), 1);
        case 221: return Start(Px(170, 170, 170), Px(120, 120, 120), Px(220, 220, 220), 0);
        case 217: return Icon(Px(214, 96, 40));
        case 227: return Icon(Px(40, 150, 90));
        case 218: return Icon(Px(60, 90, 200));
        default: return Surface();
    }
}

NationPictures PicturesOfNation(int nation) {
    switch (nation) {
        case 1: return {188, 197, 198, 199, 217};
        case 2: return {226, 229, 230, 228, 227};
        case 3: return {215, 222, 220, 221, 218};
        default: return {};
    }
}

}  // namespace klui
