#include "klui/Controls.h"

#include "klui/Pictures.h"

namespace klui {

int CMControl::Create(const std::string& windowName, int x, int y, int width, int height, int id) {
    text_ = windowName;
    id_ = id;
    created_ = true;
    Move(x, y, width, height);
    OnCreate();
    return 1;
}

void CMControl::Move(int x, int y, int width, int height) {
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
}

int CMControl::DestroyWindow() {
    if (!created_) return 0;
    created_ = false;
    return 1;
}

void CMButton::CopyBackground(cairo_t* cr) const {
    if (background_ == nullptr) return;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, background_, -x_, -y_);
    // A control reaching past the picture's edge continues its edge.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, width_, height_);
    cairo_fill(cr);
    cairo_restore(cr);
}

void CMPushButton::OnCreate() {
    caption_ = text_;
    normal_.SetOrientation(CTileImage::kHorizontal);
    pressed_.SetOrientation(CTileImage::kHorizontal);
    for (int which : {CTileImage::kFirst, CTileImage::kMiddle, CTileImage::kLast}) {
        normal_.SetPiece(SkinPiece(which, false), which);
        pressed_.SetPiece(SkinPiece(which, true), which);
    }
    normal_.SetSize(width_, height_);
    pressed_.SetSize(width_, height_);
}

Surface CMPushButton::SkinPiece(int which, bool pressed) const {
    static constexpr int kNormal[] = {pic::kPushFirst, pic::kPushMiddle, pic::kPushLast};
    static constexpr int kPressed[] = {pic::kPressedFirst, pic::kPressedMiddle, pic::kPressedLast};
    if (which < CTileImage::kFirst || which > CTileImage::kLast) return Surface();
    return BuiltinPicture(pressed ? kPressed[which] : kNormal[which]);
}

int CMPushButton::Draw(const DrawItem& item) {
    if (!created_ || item.cr == nullptr) return 0;
    cairo_t* cr = item.cr;
    CopyBackground(cr);
    bool selected = (item.state & kStateSelected) != 0;
    (selected ? pressed_ : normal_).DrawTransparent(cr, 0, 0);
    FontRecord font = font_ != nullptr ? *font_ : FontRecord::Default();
    TextSize size = MeasureText(cr, font, caption_);
    int x = (width_ - size.width) / 2;
    int y = (height_ - size.height) / 2;
    if (selected) {
        DrawText(cr, font, x + 1, y + 1, caption_);
    } else if ((item.state & kStateDisabled) != 0) {
        DrawText(cr, font, x, y, caption_, Rgb(192, 192, 192));
    } else {
        DrawText(cr, font, x, y, caption_);
    }
    return 0;
}

int CMStartButton::LoadPicture(int resourceId, int state, bool resize) {
    if (!created_ || state < kNormal || state > kDisabled) return 0;
    CBitmapImage& p = pictures_[state];
    p.Release();
    p.LoadResource(resourceId);
    if (resize && p.Loaded()) Resize(p.width(), p.height());
    return 1;
}

void CMStartButton::ReleasePictures() {
    for (auto& p : pictures_) p.Release();
}

int CMStartButton::Draw(const DrawItem& item) {
    if (!created_ || item.cr == nullptr) return 0;
    CopyBackground(item.cr);
    const CBitmapImage* p = &pictures_[kNormal];
    if ((item.state & kStateSelected) != 0) {
        p = &pictures_[kPressed];
    } else if ((item.state & kStateDisabled) != 0) {
        p = &pictures_[kDisabled];
    }
    return p->DrawTransparent(item.cr, 0, 0);
}

int CMStatic::SetText(const std::string& text) {
    if (!created_) return 0;
    text_ = text;
    return 1;
}

void CMStatic::Draw(cairo_t* cr) const {
    if (!created_) return;
    if (background_ != nullptr) {
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, background_, -x_, -y_);
        // The status line (500 wide at x 20) reaches past the 510-wide
        // picture: past the edge it continues the edge, not a gap.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, width_, height_);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, width_, height_);
    cairo_clip(cr);
    DrawText(cr, font_ != nullptr ? *font_ : FontRecord::Default(), 0, 0, text_);
    cairo_restore(cr);
}

int CMProgressBar::SetPicture(int resourceId, int which, bool resize) {
    if (!created_ || (which != kBackground && which != kFill)) return 0;
    CBitmapImage& p = which == kBackground ? background_ : fill_;
    p.Release();
    p.LoadResource(resourceId);
    if (resize && p.Loaded()) Resize(p.width() + 2, p.height() + 2);
    return 1;
}

void CMProgressBar::SetPosition(int value) {
    unsigned v = static_cast<unsigned>(value);
    position_ = v < 100 ? static_cast<int>(v) : 100;
}

void CMProgressBar::Draw(cairo_t* cr) const {
    if (!created_) return;
    background_.DrawTransparent(cr, 0, 0);
    if (position_ > 0) fill_.DrawPlain(cr, 1, 1, fill_.width() * position_ / 100, fill_.height());
}

}  // namespace klui
