#include "klui/Picture.h"

#include <algorithm>
#include <cstring>

#include "klui/Pictures.h"
#include "plat/picture.h"

namespace klui {

Surface NewPicture(int width, int height) {
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 0), std::max(height, 0)));
    return s;  // fresh image surfaces are zero-filled: black
}

namespace {

const uint32_t* Row(cairo_surface_t* s, int y) {
    return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
}

bool Inside(cairo_surface_t* s, int x, int y) {
    return s != nullptr && x >= 0 && y >= 0 && x < cairo_image_surface_get_width(s) &&
           y < cairo_image_surface_get_height(s);
}

}  // namespace

uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
    if (!Inside(s, x, y)) return 0;
    cairo_surface_flush(s);
    uint32_t p = Row(s, y)[x];
    if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) {
        // Premultiplied: give back the colour itself.
        uint32_t a = p >> 24;
        if (a == 0) return 0;
        if (a == 255) return p & 0xFFFFFF;
        auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
        return (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
    }
    return p & 0xFFFFFF;
}

int AlphaAt(cairo_surface_t* s, int x, int y) {
    if (!Inside(s, x, y)) return 0;
    if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) return 255;
    cairo_surface_flush(s);
    return static_cast<int>(Row(s, y)[x] >> 24);
}

namespace {

// The pixels of an opaque picture as the platform's ARGB image.
plat::picture::Image ToImage(cairo_surface_t* picture) {
    plat::picture::Image image;
    image.width = cairo_image_surface_get_width(picture);
    image.height = cairo_image_surface_get_height(picture);
    image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
    cairo_surface_flush(picture);
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* src = Row(picture, y);
        for (int x = 0; x < image.width; ++x) image.pixels.push_back(0xFF000000u | (src[x] & 0xFFFFFF));
    }
    return image;
}

}  // namespace

Surface KeyToAlpha(cairo_surface_t* picture, uint32_t key) {
    plat::picture::Image keyed = plat::picture::KeyToAlpha(ToImage(picture), key);
    Surface out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, keyed.width, keyed.height));
    cairo_surface_flush(out.get());
    unsigned char* data = cairo_image_surface_get_data(out.get());
    int stride = cairo_image_surface_get_stride(out.get());
    for (int y = 0; y < keyed.height; ++y) {
        auto* dst = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < keyed.width; ++x) dst[x] = keyed.At(x, y);  // alpha is 0 or 255: no premultiplying
    }
    cairo_surface_mark_dirty(out.get());
    return out;
}

void SetSourceColorref(cairo_t* cr, uint32_t c) {
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// ---- CBitmapImage ----

bool CBitmapImage::LoadResource(int id) {
    Surface s = BuiltinPicture(id);
    if (!s) return false;
    return LoadSurface(std::move(s));
}

bool CBitmapImage::LoadFile(const std::string& path) {
    auto image = plat::picture::LoadFile(path);
    if (!image) return false;
    Surface s = NewPicture(image->width, image->height);
    cairo_surface_flush(s.get());
    unsigned char* data = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < image->height; ++y) {
        auto* dst = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < image->width; ++x) dst[x] = image->ColourAt(x, y);  // skin pictures are opaque
    }
    cairo_surface_mark_dirty(s.get());
    return LoadSurface(std::move(s));
}

bool CBitmapImage::LoadSurface(Surface picture) {
    if (!picture || cairo_surface_get_type(picture.get()) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    picture_ = std::move(picture);
    keyed_ = KeyToAlpha(picture_.get(), PixelAt(picture_.get(), 0, 0));
    return true;
}

void CBitmapImage::Release() {
    picture_ = Surface();
    keyed_ = Surface();
}

int CBitmapImage::DrawPlain(cairo_t* cr, int x, int y, int width, int height) const {
    if (!picture_) return 0;
    width = std::min(width, this->width());
    height = std::min(height, this->height());
    if (width <= 0 || height <= 0) return 1;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, picture_.get(), x, y);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    return 1;
}

int CBitmapImage::DrawTransparent(cairo_t* cr, int x, int y) const {
    if (!keyed_) return 0;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, keyed_.get(), x, y);
    cairo_rectangle(cr, x, y, width(), height());
    cairo_fill(cr);
    cairo_restore(cr);
    return 1;
}

// ---- CTileImage ----

CBitmapImage* CTileImage::Slot(int which) {
    switch (which) {
        case 0:
        case 3: return &first_;
        case 1: return &middle_;
        case 2:
        case 4: return &last_;
        default: return nullptr;
    }
}

bool CTileImage::SetPiece(int resourceId, int which) {
    CBitmapImage* slot = Slot(which);
    return slot != nullptr && slot->LoadResource(resourceId);
}

bool CTileImage::SetPiece(Surface picture, int which) {
    CBitmapImage* slot = Slot(which);
    return slot != nullptr && slot->LoadSurface(std::move(picture));
}

void CTileImage::SetSize(int width, int height) {
    width_ = width;
    height_ = height;
    Compose();
}

void CTileImage::Compose() {
    Surface s = NewPicture(width_, height_);
    cairo_t* cr = cairo_create(s.get());
    first_.DrawPlain(cr, 0, 0);
    if (orientation_ == kHorizontal) {
        int x = first_.width();
        // A middle piece of width 0 would never advance.
        if (middle_.Loaded() && middle_.width() > 0) {
            for (; x < width_ - last_.width(); x += middle_.width()) middle_.DrawPlain(cr, x, 0);
        }
        last_.DrawPlain(cr, width_ - last_.width(), 0);
    } else if (orientation_ == kVertical) {
        int y = first_.height();
        if (middle_.Loaded() && middle_.height() > 0) {
            for (; y < height_ - last_.height(); y += middle_.height()) middle_.DrawPlain(cr, 0, y);
        }
        last_.DrawPlain(cr, 0, height_ - last_.height());
    }
    cairo_destroy(cr);
    composed_.LoadSurface(std::move(s));
}

cairo_surface_t* CTileImage::Composed() {
    if (!composed_.Loaded()) Compose();
    return composed_.surface();
}

void CTileImage::DrawPlain(cairo_t* cr, int x, int y) {
    if (!composed_.Loaded()) Compose();
    composed_.DrawPlain(cr, x, y);
}

void CTileImage::DrawTransparent(cairo_t* cr, int x, int y) {
    if (!composed_.Loaded()) Compose();
    composed_.DrawTransparent(cr, x, y);
}

void CTileImage::DrawBlended(cairo_t* cr, int x, int y, int alpha) {
    if (!composed_.Loaded()) Compose();
    if (!composed_.Loaded() || width_ <= 0 || height_ <= 0) return;
    alpha = std::clamp(alpha, 0, 255);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, composed_.surface(), x, y);
    cairo_rectangle(cr, x, y, width_, height_);
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha / 255.0);
    cairo_restore(cr);
}

}  // namespace klui
