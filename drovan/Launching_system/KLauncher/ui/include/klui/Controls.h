// The launcher's owner-drawn controls over the skin picture: push buttons
// made of tiled pieces, the Start button of three pictures, transparent
// text lines and the two-picture progress bar.
//
// A control here is its state (place, size, text, enabled, pressed) and its
// drawing; the frame draws every control on its own surface (one widget
// for the whole skin), so each Draw takes a cairo context whose origin is
// the control's top-left corner, as a control's own device context would.
// "Created" stands for the window a control would have: calls that need it
// answer 0 before Create.
#pragma once

#include <cairo.h>

#include <string>

#include "klui/FontRecord.h"
#include "klui/Picture.h"

namespace klui {

// Item states of a draw request.
inline constexpr unsigned kStateSelected = 0x1;
inline constexpr unsigned kStateDisabled = 0x4;

struct DrawItem {
    unsigned state = 0;
    cairo_t* cr = nullptr;  // origin at the control's top-left
};

class CMControl {
public:
    virtual ~CMControl() = default;
    // Makes the control live at (x, y) with the size; 1.
    int Create(const std::string& windowName, int x, int y, int width, int height, int id);
    void Move(int x, int y, int width, int height);
    void Move(int x, int y) { Move(x, y, width_, height_); }
    void Resize(int width, int height) { Move(x_, y_, width, height); }
    // 0 when it was not created.
    int DestroyWindow();

    bool Created() const { return created_; }
    int id() const { return id_; }
    int x() const { return x_; }
    int y() const { return y_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& text() const { return text_; }
    void SetWindowText(const std::string& text) { text_ = text; }
    bool visible() const { return visible_; }
    void Show(bool on) { visible_ = on; }
    bool enabled() const { return enabled_; }
    void Enable(bool on) { enabled_ = on; }
    bool Contains(int px, int py) const {
        return created_ && visible_ && px >= x_ && py >= y_ && px < x_ + width_ && py < y_ + height_;
    }

protected:
    virtual void OnCreate() {}

    bool created_ = false;
    bool visible_ = true;
    bool enabled_ = true;
    int id_ = 0;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    std::string text_;
};

class CMButton : public CMControl {
public:
    virtual int Draw(const DrawItem&) { return 0; }
    // The frame's composed picture, copied under the button first (not owned).
    void SetBackground(cairo_surface_t* background) { background_ = background; }

protected:
    void CopyBackground(cairo_t* cr) const;
    cairo_surface_t* background_ = nullptr;
};

class CMPushButton : public CMButton {
public:
    void SetFont(const FontRecord* font) { font_ = font; }
    const std::string& caption() const { return caption_; }
    int Draw(const DrawItem& item) override;

protected:
    void OnCreate() override;
    // A piece (CTileImage::Which) of the normal or pressed skin; the
    // launcher's own pictures unless a subclass brings others.
    virtual Surface SkinPiece(int which, bool pressed) const;

private:
    std::string caption_;
    CTileImage normal_, pressed_;
    const FontRecord* font_ = nullptr;
};

class CMStartButton : public CMButton {
public:
    enum State { kNormal = 0, kPressed = 1, kDisabled = 2 };
    // 1, or 0 without a window or for another state; with `resize` the
    // button takes the picture's size.
    int LoadPicture(int resourceId, int state, bool resize);
    // Forgets the three pictures (a nation without its own).
    void ReleasePictures();
    int Draw(const DrawItem& item) override;

protected:
    void OnCreate() override { caption_ = text_; }

private:
    std::string caption_;
    CBitmapImage pictures_[3];
};

class CMStatic : public CMControl {
public:
    void SetFont(const FontRecord* font) { font_ = font; }
    const FontRecord* font() const { return font_; }
    void SetBackground(cairo_surface_t* background) { background_ = background; }
    // 1, or 0 without a window.
    int SetText(const std::string& text);
    // The background under the line, then the text transparently.
    void Draw(cairo_t* cr) const;

private:
    const FontRecord* font_ = nullptr;
    cairo_surface_t* background_ = nullptr;
};

class CMProgressBar : public CMControl {
public:
    enum Which { kBackground = 0, kFill = 1 };
    // 1, or 0 without a window or for another index; with `resize` the bar
    // takes the picture's size plus 2 in both directions.
    int SetPicture(int resourceId, int which, bool resize);
    // Values of 100 and above, and negative ones (taken as unsigned), give 100.
    void SetPosition(int value);
    int position() const { return position_; }
    void Draw(cairo_t* cr) const;

private:
    CBitmapImage background_, fill_;
    int position_ = 0;
};

}  // namespace klui
