// Pictures of the launcher's skin: CBitmapImage (one picture, built in or
// from a file) and CTileImage (three pieces composed along one direction).
//
// Everything here is a pure function over cairo image surfaces: no display
// is needed. Pictures are opaque RGB; "transparent" drawing treats the
// colour of the picture's top-left pixel as the see-through colour. That
// key is turned into alpha once, when a picture loads (or a tile image
// composes), so drawing it is a plain cairo paint.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

namespace klui {

// An owned reference to a cairo surface.
class Surface {
public:
    Surface() = default;
    explicit Surface(cairo_surface_t* s) : s_(s) {}  // takes the reference
    Surface(const Surface& o) : s_(o.s_ ? cairo_surface_reference(o.s_) : nullptr) {}
    Surface& operator=(const Surface& o) {
        if (this != &o) {
            Surface copy(o);
            std::swap(s_, copy.s_);
        }
        return *this;
    }
    Surface(Surface&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Surface& operator=(Surface&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Surface() {
        if (s_) cairo_surface_destroy(s_);
    }
    cairo_surface_t* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    int width() const { return s_ ? cairo_image_surface_get_width(s_) : 0; }
    int height() const { return s_ ? cairo_image_surface_get_height(s_) : 0; }

private:
    cairo_surface_t* s_ = nullptr;
};

// A new opaque (RGB24) image surface, filled black.
Surface NewPicture(int width, int height);

// 0x00RRGGBB of a pixel of an image surface (alpha ignored); 0 outside.
uint32_t PixelAt(cairo_surface_t* s, int x, int y);
// Alpha of a pixel of an ARGB32 surface (255 for RGB24).
int AlphaAt(cairo_surface_t* s, int x, int y);

// An ARGB32 copy of an image where every pixel of the key colour
// (0x00RRGGBB) is fully transparent and every other one opaque.
Surface KeyToAlpha(cairo_surface_t* picture, uint32_t key);

// COLORREF (0x00BBGGRR) to cairo's 0..1 channels.
void SetSourceColorref(cairo_t* cr, uint32_t colorref);
inline constexpr uint32_t Rgb(int r, int g, int b) {
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16);
}
// 0x00RRGGBB (what PixelAt answers) from r, g, b.
inline constexpr uint32_t Px(int r, int g, int b) {
    return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}

class CBitmapImage {
public:
    // A built-in picture by its id (klui/Pictures.h); false for an unknown id.
    bool LoadResource(int id);
    // A picture file (BMP, also PNG); false when it does not load.
    bool LoadFile(const std::string& path);
    // Takes a picture made elsewhere (tests, composition).
    bool LoadSurface(Surface picture);
    void Release();

    bool Loaded() const { return static_cast<bool>(picture_); }
    int width() const { return picture_.width(); }
    int height() const { return picture_.height(); }
    cairo_surface_t* surface() const { return picture_.get(); }

    // Copies width x height from the picture's origin to (x, y); the part
    // beyond the picture stays untouched. 1, or 0 when nothing is loaded.
    int DrawPlain(cairo_t* cr, int x, int y, int width, int height) const;
    int DrawPlain(cairo_t* cr, int x, int y) const { return DrawPlain(cr, x, y, width(), height()); }
    // The whole picture with its top-left colour see-through.
    int DrawTransparent(cairo_t* cr, int x, int y) const;

private:
    Surface picture_;  // opaque
    Surface keyed_;    // the same with the key colour as alpha 0
};

class CTileImage {
public:
    enum Orientation { kUnset = -1, kVertical = 0, kHorizontal = 1 };
    // Piece slots: 0 or 3 first, 1 middle, 2 or 4 last.
    enum Which { kFirst = 0, kMiddle = 1, kLast = 2 };

    void SetOrientation(Orientation o) { orientation_ = o; }
    bool SetPiece(int resourceId, int which);
    bool SetPiece(Surface picture, int which);
    // Sets the composed size and composes.
    void SetSize(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }

    void DrawPlain(cairo_t* cr, int x, int y);
    void DrawTransparent(cairo_t* cr, int x, int y);
    // Constant source alpha 0..255, no per-pixel alpha.
    void DrawBlended(cairo_t* cr, int x, int y, int alpha);

    // The composed picture (composing first when there is none).
    cairo_surface_t* Composed();

private:
    void Compose();
    CBitmapImage* Slot(int which);

    Orientation orientation_ = kUnset;
    CBitmapImage first_, middle_, last_;
    CBitmapImage composed_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace klui
