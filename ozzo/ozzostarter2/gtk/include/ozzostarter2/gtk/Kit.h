// The starter's window kit on GTK 3 and cairo. `cWindow` binds an object to
// a window of the window service (plat/window.h) when the window is created
// and turns its messages into virtual handlers; the same object owns the
// GTK widget that shows it. `cBitmap` wraps a picture for drawing,
// `CImageButton` and `CImageStatic` are owner-drawn controls painted from
// pictures, `cFont` is a font of a point size drawn through Pango.
//
// Messages keep their Windows numbers and meanings. GTK events become
// messages sent to the window: a draw becomes WM_ERASEBKGND and WM_PAINT
// (lParam the cairo context) for a top-level window and WM_DRAWITEM to the
// parent for an owner-drawn control; pointer moves, leaves and presses
// become WM_MOUSEMOVE, WM_MOUSELEAVE, WM_LBUTTONDOWN and WM_LBUTTONUP; a
// click on a button becomes WM_COMMAND to its parent; a key becomes
// WM_CHAR; a press on a top-level window asks WM_NCHITTEST first and drags
// the window when the answer is "caption". A handler's -2 (kDefault) hands
// the message to the window service's default procedure.
//
// Threads: windows are created, used and destroyed on the GTK thread only
// (the one that runs the GTK main loop and serves the window queue).
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "klui/FontRecord.h"
#include "klui/Picture.h"
#include "plat/window.h"

namespace pmstart {

inline constexpr char kDefaultClass[] = "DEFAULTCLASS";
inline constexpr intptr_t kDefault = -2;

// Windows message numbers the kit uses.
namespace kitmsg {
inline constexpr uint32_t kSize = 0x0005;
inline constexpr uint32_t kPaint = 0x000F;
inline constexpr uint32_t kEraseBackground = 0x0014;
inline constexpr uint32_t kDrawItem = 0x002B;
inline constexpr uint32_t kHitTest = 0x0084;
inline constexpr uint32_t kChar = 0x0102;
inline constexpr uint32_t kCommand = 0x0111;
inline constexpr uint32_t kSysCommand = 0x0112;
inline constexpr uint32_t kCtlColorStatic = 0x0138;
inline constexpr uint32_t kMouseMove = 0x0200;
inline constexpr uint32_t kLButtonDown = 0x0201;
inline constexpr uint32_t kLButtonUp = 0x0202;
inline constexpr uint32_t kMouseLeave = 0x02A3;
}  // namespace kitmsg

inline constexpr intptr_t kHitCaption = 2;
inline constexpr intptr_t kHitClient = 1;

// Styles the kit reads (Windows values).
inline constexpr uint32_t kStyleChild = 0x40000000;
inline constexpr uint32_t kStylePopup = 0x80000000;
inline constexpr uint32_t kStyleVisible = 0x10000000;
inline constexpr uint32_t kStyleOwnerDrawStatic = 0xD;
inline constexpr uint32_t kStyleOwnerDrawButton = 0xB;
inline constexpr uint32_t kStyleNotify = 0x4000;

// What WM_PAINT's lParam points at: the context to draw on and the client size.
struct PaintRecord {
    cairo_t* cr = nullptr;
    int width = 0;
    int height = 0;
};

// What WM_DRAWITEM's lParam points at.
struct DrawItemRecord {
    cairo_t* cr = nullptr;
    plat::Hwnd item = 0;
    int id = 0;
    int width = 0;
    int height = 0;
};

// Packs client coordinates as the mouse messages' lParam does.
inline intptr_t PointParam(int x, int y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
}
inline int PointX(intptr_t l) { return static_cast<int16_t>(l & 0xFFFF); }
inline int PointY(intptr_t l) { return static_cast<int16_t>((l >> 16) & 0xFFFF); }

// Registers a class of the kit (its window procedure); true also when the
// class already exists. "DEFAULTCLASS" is registered by the first cWindow.
bool RegisterKitClass(const std::string& className);

class cWindow {
public:
    cWindow();
    virtual ~cWindow();  // destroys the window first
    cWindow(const cWindow&) = delete;
    cWindow& operator=(const cWindow&) = delete;

    // Handlers, in interface order, with their default results.
    virtual bool OnAfterCreate() { return true; }
    virtual void OnAttach() {}
    virtual intptr_t OnCreate(const plat::CreateInfo*) { return 1; }  // -1 aborts the creation
    virtual void OnClose() {}
    virtual void OnCommand(plat::Hwnd, int, int) {}
    virtual intptr_t OnEraseBackground(cairo_t*) { return 1; }
    virtual void OnMenuCommand(int) {}
    virtual intptr_t OnHitTest(int, int) { return kDefault; }
    virtual void OnAccelerator(int) {}
    virtual void OnPaint(cairo_t*, const PaintRecord&) {}
    virtual void OnSize(int, int, int) {}
    virtual intptr_t OnSysCommand(uintptr_t, int, int) { return kDefault; }
    virtual void OnTimer(uintptr_t) {}
    virtual void OnDestroy() {}
    virtual void OnDrawItem(const DrawItemRecord&) {}
    virtual void OnCtlColorStatic(cairo_t*, plat::Hwnd) {}
    // Stores the message and dispatches it to the handlers; kDefault for a
    // message left to the default procedure.
    virtual intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Whether a message sent or posted by another process reaches the
    // window. The kit's windows serve their own program, and several of its
    // messages carry pointers, which mean something only in their own
    // process: none does by default. The rule sees the message and its
    // first parameter (a key's character, say). A refused message is logged
    // and answered 0.
    virtual bool AdmitsForeign(uint32_t, uintptr_t) const { return false; }

    // Creates the window of `className` (registered by the kit or not) and
    // its widget: a borderless top-level window without a parent, else a
    // child placed in the parent at left, top. The size is right - left + 1
    // by bottom - top + 1. With the subclass flag set and a saved procedure
    // given (SetSavedProcedure), that procedure sees every message first and
    // its result is ignored. True when there is a window and OnAfterCreate
    // agrees.
    bool Create(uint32_t exStyle, const std::string& className, const std::string& title, uint32_t style, int id,
                int left, int top, int right, int bottom, cWindow* parent);
    void Destroy();

    // The procedure of a class bound by replacement (the subclass rule).
    void SetSavedProcedure(plat::WndProc proc) { saved_ = std::move(proc); }
    void SetSubclass(bool on) { subclass_ = on; }

    // The kit's window procedure for this object: the saved procedure
    // first, then WindowProc; kDefault goes to the default procedure.
    intptr_t Dispatch(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Sends a message to this window (its procedure runs at once here).
    intptr_t Send(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) const;

    // Places the window in the middle of the screen, topmost, and shows it.
    void Centre();
    void Show(bool on);
    void Move(int left, int top, int width, int height);
    void Resize(int width, int height) { Move(left_, top_, width, height); }
    void Invalidate();
    std::string Text() const;
    void SetText(const std::string& text);

    plat::Hwnd hwnd() const { return hwnd_; }
    int id() const { return id_; }
    uint32_t style() const { return style_; }
    void SetStyle(uint32_t style) { style_ = style; }
    int width() const { return width_; }
    int height() const { return height_; }
    cWindow* parent() const { return parent_; }
    // The top-level GtkWindow (top-level windows) and the drawing widget.
    GtkWidget* gtkWindow() const { return window_; }
    GtkWidget* surface() const { return surface_; }

    // The object bound to a window of this process, or null.
    static cWindow* FromHandle(plat::Hwnd hwnd);

protected:
    plat::Hwnd hwnd_ = 0;
    uint32_t message_ = 0;
    uintptr_t wParam_ = 0;
    intptr_t lParam_ = 0;

private:
    friend struct KitEvents;
    void MakeWidgets(int left, int top);
    void DropWidgets();

    bool subclass_ = true;
    plat::WndProc saved_;
    cWindow* parent_ = nullptr;
    int id_ = 0;
    uint32_t style_ = 0;
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool pressed_ = false;
    GtkWidget* window_ = nullptr;   // top-level only
    GtkWidget* fixed_ = nullptr;    // top-level only: holds the surface and the children
    GtkWidget* surface_ = nullptr;  // the drawing area
};

// A picture for drawing with a see-through key colour.
class cBitmap {
public:
    // One of the program's built-in pictures (296-303).
    bool LoadFromResource(int id);
    bool Attach(klui::Surface picture);
    void Release();
    bool loaded() const { return static_cast<bool>(picture_); }
    int width() const { return picture_.width(); }
    int height() const { return picture_.height(); }
    cairo_surface_t* surface() const { return picture_.get(); }

    void Draw(cairo_t* cr, int x, int y) const;
    // The source rectangle left, top, right, bottom (exclusive) at x, y.
    void DrawPart(int left, int top, int right, int bottom, cairo_t* cr, int x, int y) const;
    // The source rectangle stretched over the destination one.
    void DrawStretched(int sl, int st, int sr, int sb, cairo_t* cr, int dl, int dt, int dr, int db) const;
    // The same with pixels of `key` (0x00RRGGBB) left out.
    void DrawTransparent(cairo_t* cr, int x, int y, uint32_t key) const;
    void DrawTransparentPart(int left, int top, int right, int bottom, cairo_t* cr, int x, int y,
                             uint32_t key) const;

private:
    klui::Surface picture_;
    mutable klui::Surface keyed_;
    mutable uint32_t keyedWith_ = 0xFFFFFFFF;
};

// A font of a point size; height as Windows makes it for the screen's
// resolution, drawn through Pango.
class cFont {
public:
    // Flags: kit::kFontBold, kit::kFontItalic, kit::kFontUnderline.
    bool Create(const std::string& face, int points, uint32_t flags, int dpiY = 0);
    const klui::FontRecord& record() const { return record_; }
    bool created() const { return created_; }

private:
    klui::FontRecord record_ = klui::FontRecord::Default();
    bool created_ = false;
};

// Word-wrapped text in a rectangle, transparently; with `centre` moved down
// by half the free height. The height the text takes.
int DrawWrappedText(cairo_t* cr, const cFont& font, const std::string& text, int left, int top, int width,
                    int height, bool centre);

// A button of four frames side by side in one bitmap: frame 1 idle, 3
// hovered, 4 hovered and pressed.
class CImageButton : public cWindow {
public:
    // Takes the bitmap; a child of `parent` at x, y, one frame in size.
    bool Create(cBitmap bitmap, const std::string& title, int x, int y, int id, cWindow* parent);
    void OnAttach() override;
    bool OnAfterCreate() override;
    void OnDrawItem(const DrawItemRecord& item) override;
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    bool hovered() const { return hovered_; }
    bool pressed() const { return down_; }
    int frame() const;

private:
    cBitmap bitmap_;
    bool hovered_ = false;
    bool down_ = false;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
};

// A static whose background is a rectangle of a bitmap, with its text on top.
class CImageStatic : public cWindow {
public:
    bool Create(uint32_t style, int left, int top, int right, int bottom, int id, cWindow* parent);
    // The bitmap is borrowed unless `owns`.
    void SetBackground(const cBitmap* bitmap, int left, int top, int right, int bottom, bool owns = false);
    void SetFont(const cFont* font) { font_ = font; }
    void OnDrawItem(const DrawItemRecord& item) override;

private:
    const cBitmap* background_ = nullptr;
    std::unique_ptr<cBitmap> owned_;
    int srcLeft_ = 0, srcTop_ = 0, srcRight_ = 0, srcBottom_ = 0;
    const cFont* font_ = nullptr;
};

// A smooth progress bar (the common control's look, drawn here).
class CProgressBar : public cWindow {
public:
    bool Create(const std::string& title, int left, int top, int right, int bottom, int id, cWindow* parent);
    void SetRange(uint64_t max) { max_ = max; }
    void SetPosition(uint64_t position) { position_ = position; }
    uint64_t position() const { return position_; }
    void OnPaint(cairo_t* cr, const PaintRecord& paint) override;

    static constexpr uint32_t kTrack = 0xE6E6E6;   // 0x00RRGGBB
    static constexpr uint32_t kFill = 0x2F7FD8;
    static constexpr uint32_t kBorder = 0x7A7A7A;

private:
    uint64_t max_ = 100;
    uint64_t position_ = 0;
};

}  // namespace pmstart
