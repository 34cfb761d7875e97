#include "ozzostarter2/gtk/Kit.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/WindowKit.h"
#include "ozzostarter2/gtk/Bitmaps.h"
#include "plat/dialogs.h"
#include "plat/process.h"

// Last: Xlib's macros would spoil the headers above.
#include <gdk/gdkx.h>

namespace pmstart {
namespace {

// The window's object is kept as a named property, so a procedure saved by
// the subclass rule keeps the user-data slot for itself.
constexpr char kObjectProp[] = "pmstart.kit.object";

std::mutex& ClassLock() {
    static std::mutex lock;
    return lock;
}
std::set<std::string>& KitClasses() {
    static std::set<std::string> classes;
    return classes;
}

intptr_t KitProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

bool IsKitClass(const std::string& name) {
    std::lock_guard<std::mutex> hold(ClassLock());
    return KitClasses().count(name) != 0;
}

}  // namespace

bool RegisterKitClass(const std::string& className) {
    std::lock_guard<std::mutex> hold(ClassLock());
    if (KitClasses().count(className)) return true;
    // Another part of the process may have registered the name already; the
    // kit's windows carry the kit's procedure either way.
    plat::RegisterWindowClass(className, KitProc);
    KitClasses().insert(className);
    return true;
}

// GTK signal handlers: each turns an event into the message the window
// would get on Windows.
struct KitEvents {
    static gboolean Draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (!self->hwnd_) return TRUE;
        const int width = gtk_widget_get_allocated_width(widget);
        const int height = gtk_widget_get_allocated_height(widget);
        const bool ownerDrawn = self->parent_ && ((self->style_ & 0xF) == kStyleOwnerDrawStatic ||
                                                  (self->style_ & 0xF) == kStyleOwnerDrawButton);
        if (ownerDrawn) {
            DrawItemRecord item{cr, self->hwnd_, self->id_, width, height};
            self->parent_->Send(kitmsg::kDrawItem, static_cast<uintptr_t>(self->id_), reinterpret_cast<intptr_t>(&item));
            return TRUE;
        }
        self->Send(kitmsg::kEraseBackground, reinterpret_cast<uintptr_t>(cr), 0);
        PaintRecord paint{cr, width, height};
        self->Send(kitmsg::kPaint, 0, reinterpret_cast<intptr_t>(&paint));
        return TRUE;
    }

    static gboolean Press(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (e->button != 1 || e->type != GDK_BUTTON_PRESS || !self->hwnd_) return TRUE;
        if (!self->parent_ && self->window_) {
            const intptr_t hit = self->Send(kitmsg::kHitTest, 0,
                                            PointParam(static_cast<int>(e->x_root), static_cast<int>(e->y_root)));
            if (hit == kHitCaption) {
                gtk_window_begin_move_drag(GTK_WINDOW(self->window_), static_cast<int>(e->button),
                                           static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
                return TRUE;
            }
        }
        self->pressed_ = true;
        self->Send(kitmsg::kLButtonDown, 1, PointParam(static_cast<int>(e->x), static_cast<int>(e->y)));
        return TRUE;
    }

    static gboolean Release(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (e->button != 1 || !self->pressed_ || !self->hwnd_) return TRUE;
        self->pressed_ = false;
        self->Send(kitmsg::kLButtonUp, 0, PointParam(static_cast<int>(e->x), static_cast<int>(e->y)));
        return TRUE;
    }

    static gboolean Motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (self->hwnd_) self->Send(kitmsg::kMouseMove, 0, PointParam(static_cast<int>(e->x), static_cast<int>(e->y)));
        return FALSE;
    }

    static gboolean Enter(GtkWidget*, GdkEventCrossing* e, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (self->hwnd_) self->Send(kitmsg::kMouseMove, 0, PointParam(static_cast<int>(e->x), static_cast<int>(e->y)));
        return FALSE;
    }

    static gboolean Leave(GtkWidget*, GdkEventCrossing* e, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        // A crossing into a child of the same window is no leave.
        if (e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
        if (self->hwnd_) self->Send(kitmsg::kMouseLeave);
        return FALSE;
    }

    static gboolean Key(GtkWidget*, GdkEventKey* e, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (!self->hwnd_) return FALSE;
        uint32_t ch = 0;
        switch (e->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            ch = 13;
            break;
        case GDK_KEY_Escape:
            ch = 27;
            break;
        default:
            ch = gdk_keyval_to_unicode(e->keyval);
        }
        if (ch == 0) return FALSE;
        self->Send(kitmsg::kChar, ch, 0);
        return TRUE;
    }

    static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        // The window manager's close button: the close system command.
        if (self->hwnd_) plat::PostMessage(self->hwnd_, kitmsg::kSysCommand, 0xF060);
        return TRUE;
    }

    // Shown: the window's boxes open over it, and it takes the keyboard
    // (without a window manager no one else gives it).
    static gboolean Mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        GdkWindow* w = gtk_widget_get_window(widget);
        if (w == nullptr) return FALSE;
        if (self->hwnd_ && GDK_IS_X11_WINDOW(w)) plat::SetShownWindow(self->hwnd_, GDK_WINDOW_XID(w));
        gdk_window_focus(w, GDK_CURRENT_TIME);
        return FALSE;
    }

    static gboolean Unmapped(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (self->hwnd_) plat::SetShownWindow(self->hwnd_, 0);
        return FALSE;
    }

    static void Bind(cWindow* self, plat::Hwnd hwnd) {
        plat::SetProp(hwnd, kObjectProp, self);
        self->hwnd_ = hwnd;
        self->OnAttach();
    }

    static void Gone(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<cWindow*>(data);
        if (self->surface_ == widget) self->surface_ = nullptr;
        if (self->window_ == widget) {
            self->window_ = nullptr;
            self->fixed_ = nullptr;
        }
    }
};

namespace {

intptr_t KitProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    cWindow* self = cWindow::FromHandle(hwnd);
    if (const uint32_t sender = plat::MessageSenderProcessId(); sender != plat::CurrentProcessId()) {
        if (!self || !self->AdmitsForeign(message, wParam)) {
            ozzo::WriteLog("[WARNING] message %u to window %u from process %u ignored\n", message, hwnd, sender);
            return 0;
        }
    }
    if (!self && message == plat::wm::kCreate) {
        // Bound at creation: the object comes with the create record.
        auto* info = reinterpret_cast<const plat::CreateInfo*>(lParam);
        self = static_cast<cWindow*>(info->param);
        if (self) KitEvents::Bind(self, hwnd);
    }
    if (!self) return plat::DefWindowProc(hwnd, message, wParam, lParam);
    return self->Dispatch(message, wParam, lParam);
}

}  // namespace

cWindow::cWindow() { RegisterKitClass(kDefaultClass); }

cWindow::~cWindow() { Destroy(); }

cWindow* cWindow::FromHandle(plat::Hwnd hwnd) { return hwnd ? static_cast<cWindow*>(plat::GetProp(hwnd, kObjectProp)) : nullptr; }

bool cWindow::Create(uint32_t exStyle, const std::string& className, const std::string& title, uint32_t style, int id,
                     int left, int top, int right, int bottom, cWindow* parent) {
    (void)exStyle;  // extended styles have no meaning for GTK windows
    if (hwnd_) return false;
    parent_ = parent;
    id_ = id;
    style_ = style;
    left_ = left;
    top_ = top;
    width_ = right - left + 1;
    height_ = bottom - top + 1;
    // A class of the kit needs no saved procedure; another class keeps the
    // one given only while the subclass flag is set.
    if (!subclass_ || IsKitClass(className)) saved_ = nullptr;
    plat::CreateParams params;
    params.className = className;
    params.title = title;
    params.parent = parent ? parent->hwnd() : 0;
    params.proc = KitProc;
    params.param = this;
    // The window's procedure may already be bound (WM_CREATE); the handle is
    // known from then on.
    const plat::Hwnd made = plat::CreateWindow(params);
    if (!made) {
        hwnd_ = 0;
        return false;
    }
    hwnd_ = made;
    MakeWidgets(left, top);
    return OnAfterCreate();
}

void cWindow::MakeWidgets(int left, int top) {
    surface_ = gtk_drawing_area_new();
    gtk_widget_add_events(surface_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_widget_set_size_request(surface_, width_, height_);
    g_signal_connect(surface_, "draw", G_CALLBACK(KitEvents::Draw), this);
    g_signal_connect(surface_, "button-press-event", G_CALLBACK(KitEvents::Press), this);
    g_signal_connect(surface_, "button-release-event", G_CALLBACK(KitEvents::Release), this);
    g_signal_connect(surface_, "motion-notify-event", G_CALLBACK(KitEvents::Motion), this);
    g_signal_connect(surface_, "enter-notify-event", G_CALLBACK(KitEvents::Enter), this);
    g_signal_connect(surface_, "leave-notify-event", G_CALLBACK(KitEvents::Leave), this);
    g_signal_connect(surface_, "destroy", G_CALLBACK(KitEvents::Gone), this);
    if (!parent_) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), plat::GetWindowText(hwnd_).c_str());
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), width_, height_);
        fixed_ = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window_), fixed_);
        gtk_fixed_put(GTK_FIXED(fixed_), surface_, 0, 0);
        gtk_widget_add_events(window_, GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(KitEvents::Key), this);
        g_signal_connect(window_, "map-event", G_CALLBACK(KitEvents::Mapped), this);
        g_signal_connect(window_, "unmap-event", G_CALLBACK(KitEvents::Unmapped), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(KitEvents::Delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(KitEvents::Gone), this);
        gtk_widget_show(fixed_);
        gtk_widget_show(surface_);
        if (style_ & kStyleVisible) gtk_widget_show(window_);
        return;
    }
    // Children sit in the top-level window's container, in its coordinates.
    int x = left, y = top;
    const cWindow* holder = parent_;
    while (holder->parent_) {
        x += holder->left_;
        y += holder->top_;
        holder = holder->parent_;
    }
    if (holder->fixed_) gtk_fixed_put(GTK_FIXED(holder->fixed_), surface_, x, y);
    if (style_ & kStyleVisible) gtk_widget_show(surface_);
}

void cWindow::DropWidgets() {
    if (window_) {
        GtkWidget* w = window_;
        gtk_widget_destroy(w);
    } else if (surface_) {
        GtkWidget* s = surface_;
        gtk_widget_destroy(s);
    }
    window_ = fixed_ = surface_ = nullptr;
}

void cWindow::Destroy() {
    if (hwnd_ && plat::IsWindow(hwnd_)) plat::DestroyWindow(hwnd_);
    hwnd_ = 0;
    DropWidgets();
}

intptr_t cWindow::Dispatch(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const plat::Hwnd hwnd = hwnd_;
    if (saved_) {
        // A procedure bound by replacement sees the message first; its
        // result is ignored.
        const plat::WndProc saved = saved_;
        saved(hwnd, message, wParam, lParam);
        // It may have destroyed the window (its default close).
        if (!hwnd_ || !plat::IsWindow(hwnd)) return 0;
    }
    const intptr_t result = WindowProc(message, wParam, lParam);
    if (message == plat::wm::kDestroy) {
        // The window goes: the object lets go of it and of its widgets (the
        // window's properties are gone by its last message).
        if (hwnd_) plat::RemoveProp(hwnd_, kObjectProp);
        hwnd_ = 0;
        DropWidgets();
        return result == kDefault ? 0 : result;
    }
    if (result != kDefault) return result;
    const plat::Hwnd target = hwnd_;
    return target ? plat::DefWindowProc(target, message, wParam, lParam) : 0;
}

intptr_t cWindow::Send(uint32_t message, uintptr_t wParam, intptr_t lParam) const {
    return hwnd_ ? plat::SendMessage(hwnd_, message, wParam, lParam) : 0;
}

intptr_t cWindow::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    message_ = message;
    wParam_ = wParam;
    lParam_ = lParam;
    switch (message) {
    case plat::wm::kCreate:
        return OnCreate(reinterpret_cast<const plat::CreateInfo*>(lParam)) == -1 ? -1 : kDefault;
    case plat::wm::kDestroy:
        OnDestroy();
        return 0;
    case kitmsg::kSize:
        OnSize(static_cast<int>(wParam), PointX(lParam) & 0xFFFF, PointY(lParam) & 0xFFFF);
        return kDefault;
    case kitmsg::kPaint:
        if (auto* paint = reinterpret_cast<const PaintRecord*>(lParam)) {
            cairo_save(paint->cr);
            OnPaint(paint->cr, *paint);
            cairo_restore(paint->cr);
        } else {
            Invalidate();
        }
        return kDefault;
    case plat::wm::kClose:
        OnClose();
        return kDefault;
    case kitmsg::kEraseBackground: {
        auto* cr = reinterpret_cast<cairo_t*>(wParam);
        if (!cr) return kDefault;
        cairo_save(cr);
        const intptr_t erased = OnEraseBackground(cr);
        cairo_restore(cr);
        return erased ? erased : kDefault;
    }
    case kitmsg::kDrawItem: {
        auto* item = reinterpret_cast<const DrawItemRecord*>(lParam);
        if (cWindow* control = item ? FromHandle(item->item) : nullptr) {
            cairo_save(item->cr);
            control->OnDrawItem(*item);
            cairo_restore(item->cr);
        }
        return 0;
    }
    case kitmsg::kHitTest:
        return OnHitTest(PointX(lParam), PointY(lParam));
    case kitmsg::kCommand: {
        const int high = static_cast<int>((wParam >> 16) & 0xFFFF);
        const int id = static_cast<int>(wParam & 0xFFFF);
        const auto control = static_cast<plat::Hwnd>(lParam);
        if (high == 0 && id == 0 && control == 0) {
            OnMenuCommand(0);
            return 0;
        }
        if (high == 0 && control != 0) {
            OnCommand(control, id, 0);
            return 0;
        }
        if (high == 1) {
            OnAccelerator(id);
            return 0;
        }
        OnCommand(control, id, high);
        return kDefault;
    }
    case kitmsg::kSysCommand:
        return OnSysCommand(wParam, PointX(lParam), PointY(lParam));
    case plat::wm::kTimer:
        OnTimer(wParam);
        return kDefault;
    case kitmsg::kCtlColorStatic:
        OnCtlColorStatic(reinterpret_cast<cairo_t*>(wParam), static_cast<plat::Hwnd>(lParam));
        return kDefault;
    default:
        return kDefault;
    }
}

void cWindow::Centre() {
    if (!window_) return;
    GdkRectangle screen{0, 0, width_, height_};
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) {
        gdk_monitor_get_geometry(monitor, &screen);
    } else if (GdkMonitor* first = gdk_display_get_monitor(display, 0)) {
        gdk_monitor_get_geometry(first, &screen);
    }
    gtk_window_move(GTK_WINDOW(window_), screen.x + (screen.width - width_) / 2,
                    screen.y + (screen.height - height_) / 2);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void cWindow::Show(bool on) {
    GtkWidget* w = window_ ? window_ : surface_;
    if (!w) return;
    if (on)
        gtk_widget_show(w);
    else
        gtk_widget_hide(w);
}

void cWindow::Move(int left, int top, int width, int height) {
    width_ = width;
    height_ = height;
    if (surface_) gtk_widget_set_size_request(surface_, width, height);
    if (window_) {
        gtk_window_resize(GTK_WINDOW(window_), width, height);
        return;
    }
    left_ = left;
    top_ = top;
    if (!parent_ || !surface_) return;
    int x = left, y = top;
    const cWindow* holder = parent_;
    while (holder->parent_) {
        x += holder->left_;
        y += holder->top_;
        holder = holder->parent_;
    }
    if (holder->fixed_) gtk_fixed_move(GTK_FIXED(holder->fixed_), surface_, x, y);
}

void cWindow::Invalidate() {
    if (surface_) gtk_widget_queue_draw(surface_);
}

std::string cWindow::Text() const { return hwnd_ ? plat::GetWindowText(hwnd_) : std::string(); }

void cWindow::SetText(const std::string& text) {
    if (!hwnd_) return;
    plat::SetWindowText(hwnd_, text);
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), text.c_str());
    Invalidate();
}

// ---- cBitmap ----------------------------------------------------------------------

bool cBitmap::LoadFromResource(int id) {
    klui::Surface picture = StarterBitmap(id);
    if (!picture) return false;
    return Attach(std::move(picture));
}

bool cBitmap::Attach(klui::Surface picture) {
    if (!picture) return false;
    picture_ = std::move(picture);
    keyed_ = klui::Surface();
    keyedWith_ = 0xFFFFFFFF;
    return true;
}

void cBitmap::Release() {
    picture_ = klui::Surface();
    keyed_ = klui::Surface();
    keyedWith_ = 0xFFFFFFFF;
}

void cBitmap::Draw(cairo_t* cr, int x, int y) const { DrawPart(0, 0, width(), height(), cr, x, y); }

namespace {

void PaintPart(cairo_surface_t* picture, int left, int top, int right, int bottom, cairo_t* cr, int x, int y) {
    if (!picture || right <= left || bottom <= top) return;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, right - left, bottom - top);
    cairo_clip(cr);
    cairo_set_source_surface(cr, picture, x - left, y - top);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

void cBitmap::DrawPart(int left, int top, int right, int bottom, cairo_t* cr, int x, int y) const {
    PaintPart(picture_.get(), left, top, right, bottom, cr, x, y);
}

void cBitmap::DrawStretched(int sl, int st, int sr, int sb, cairo_t* cr, int dl, int dt, int dr, int db) const {
    if (!picture_ || sr <= sl || sb <= st || dr <= dl || db <= dt) return;
    cairo_save(cr);
    cairo_rectangle(cr, dl, dt, dr - dl, db - dt);
    cairo_clip(cr);
    cairo_translate(cr, dl, dt);
    cairo_scale(cr, static_cast<double>(dr - dl) / (sr - sl), static_cast<double>(db - dt) / (sb - st));
    cairo_set_source_surface(cr, picture_.get(), -sl, -st);
    // Pixels stay sharp: a same-size stretch is a plain copy.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

void cBitmap::DrawTransparent(cairo_t* cr, int x, int y, uint32_t key) const {
    DrawTransparentPart(0, 0, width(), height(), cr, x, y, key);
}

void cBitmap::DrawTransparentPart(int left, int top, int right, int bottom, cairo_t* cr, int x, int y,
                                  uint32_t key) const {
    if (!picture_) return;
    // The key colour becomes alpha once per key, not on every draw.
    if (!keyed_ || keyedWith_ != key) {
        keyed_ = klui::KeyToAlpha(picture_.get(), key);
        keyedWith_ = key;
    }
    PaintPart(keyed_.get(), left, top, right, bottom, cr, x, y);
}

// ---- cFont ------------------------------------------------------------------------

bool cFont::Create(const std::string& face, int points, uint32_t flags, int dpiY) {
    if (dpiY <= 0) {
        const double dpi = gdk_screen_get_default() ? gdk_screen_get_resolution(gdk_screen_get_default()) : -1;
        dpiY = dpi > 0 ? static_cast<int>(dpi + 0.5) : 96;
    }
    klui::FontRecord r = klui::FontRecord::Default();
    r.font.height = kit::FontHeight(points, dpiY);
    r.font.weight = (flags & kit::kFontBold) ? 700 : 400;
    r.font.italic = (flags & kit::kFontItalic) ? 1 : 0;
    r.font.underline = (flags & kit::kFontUnderline) ? 1 : 0;
    r.SetFace(face);
    record_ = r;
    created_ = true;
    return true;
}

int DrawWrappedText(cairo_t* cr, const cFont& font, const std::string& text, int left, int top, int width,
                    int height, bool centre) {
    if (text.empty() || width <= 0) return 0;
    const klui::FontRecord& r = font.record();
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* d = pango_font_description_new();
    const std::string face = r.Face();
    pango_font_description_set_family(d, face.empty() ? "Sans" : face.c_str());
    const int px = std::abs(r.font.height) ? std::abs(r.font.height) : 12;
    pango_font_description_set_absolute_size(d, px * PANGO_SCALE);
    pango_font_description_set_weight(d, r.font.weight >= 600 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    if (r.font.italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    pango_layout_set_font_description(layout, d);
    if (r.font.underline) {
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Text that is not UTF-8 is shown as far as it is valid.
    const char* end = nullptr;
    g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end);
    pango_layout_set_text(layout, text.data(), static_cast<int>(end - text.data()));
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    // The rectangles were made for the Windows faces; a wider face found in
    // their place can need a line more than the rectangle holds, whose
    // words were then cut at its bottom. Such a text is drawn smaller, down
    // to two thirds of its size, until it fits.
    for (int smaller = px - 1; height > 0 && textHeight > height && smaller * 3 >= px * 2; --smaller) {
        pango_font_description_set_absolute_size(d, smaller * PANGO_SCALE);
        pango_layout_set_font_description(layout, d);
        pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    }
    pango_font_description_free(d);
    const int y = kit::StaticTextTop(top, height, textHeight, centre ? 1 : 0);
    cairo_save(cr);
    cairo_rectangle(cr, left, top, width, height);
    cairo_clip(cr);
    klui::SetSourceColorref(cr, r.colour);
    cairo_move_to(cr, left, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
    return textHeight;
}

// ---- CImageButton -----------------------------------------------------------------

namespace {
// Button pictures leave their corners out in this colour.
constexpr uint32_t kButtonKey = 0xFF00FF;
}  // namespace

bool CImageButton::Create(cBitmap bitmap, const std::string& title, int x, int y, int id, cWindow* parent) {
    bitmap_ = std::move(bitmap);
    const kit::Size one = kit::ButtonSize({bitmap_.width(), bitmap_.height()});
    return cWindow::Create(0, "BUTTON", title, kStyleChild | kStyleVisible, id, x, y, x + one.width - 1,
                           y + one.height - 1, parent);
}

void CImageButton::OnAttach() { SetStyle(style() | kStyleOwnerDrawButton | kStyleNotify); }

bool CImageButton::OnAfterCreate() {
    hovered_ = false;
    down_ = false;
    const kit::Size one = kit::ButtonSize({bitmap_.width(), bitmap_.height()});
    frameWidth_ = one.width;
    frameHeight_ = one.height;
    Resize(frameWidth_, frameHeight_);
    return true;
}

int CImageButton::frame() const { return kit::ButtonFrame(hovered_, down_); }

void CImageButton::OnDrawItem(const DrawItemRecord& item) {
    const kit::Rect r = kit::FrameRect({bitmap_.width(), bitmap_.height()}, frame());
    bitmap_.DrawTransparentPart(r.left, r.top, r.right, r.bottom, item.cr, 0, 0, kButtonKey);
}

intptr_t CImageButton::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case kitmsg::kMouseMove:
        if (!hovered_) {
            hovered_ = true;
            Invalidate();
        }
        break;
    case kitmsg::kMouseLeave:
        hovered_ = false;
        Invalidate();
        break;
    case kitmsg::kLButtonDown:
        down_ = true;
        Invalidate();
        break;
    case kitmsg::kLButtonUp: {
        const bool clicked = down_ && hovered_;
        down_ = false;
        Invalidate();
        if (clicked && parent()) {
            // BN_CLICKED to the parent, as a button reports a click.
            cWindow* to = parent();
            const plat::Hwnd self = hwnd_;
            const intptr_t result = cWindow::WindowProc(message, wParam, lParam);
            to->Send(kitmsg::kCommand, static_cast<uintptr_t>(id()) & 0xFFFF, static_cast<intptr_t>(self));
            return result;
        }
        break;
    }
    case kitmsg::kDrawItem: {
        auto* item = reinterpret_cast<const DrawItemRecord*>(lParam);
        if (item && item->item == hwnd_) {
            OnDrawItem(*item);
            return 0;
        }
        break;
    }
    default:
        break;
    }
    return cWindow::WindowProc(message, wParam, lParam);
}

// ---- CImageStatic -----------------------------------------------------------------

bool CImageStatic::Create(uint32_t style, int left, int top, int right, int bottom, int id, cWindow* parent) {
    return cWindow::Create(0, "STATIC", "", style | kStyleOwnerDrawStatic | kStyleChild, id, left, top, right, bottom,
                           parent);
}

void CImageStatic::SetBackground(const cBitmap* bitmap, int left, int top, int right, int bottom, bool owns) {
    owned_.reset(owns ? const_cast<cBitmap*>(bitmap) : nullptr);
    background_ = bitmap;
    srcLeft_ = left, srcTop_ = top, srcRight_ = right, srcBottom_ = bottom;
    Invalidate();
}

void CImageStatic::OnDrawItem(const DrawItemRecord& item) {
    if (background_)
        background_->DrawStretched(srcLeft_, srcTop_, srcRight_, srcBottom_, item.cr, 0, 0, item.width, item.height);
    std::string text = Text();
    if (text.size() > 998) text.resize(998);
    if (text.empty()) return;
    static const cFont fallback = [] {
        cFont f;
        f.Create("Arial", 9, 0, 96);
        return f;
    }();
    DrawWrappedText(item.cr, font_ ? *font_ : fallback, text, 0, 0, item.width, item.height, (style() & 1) != 0);
}

// ---- CProgressBar -----------------------------------------------------------------

bool CProgressBar::Create(const std::string& title, int left, int top, int right, int bottom, int id,
                          cWindow* parent) {
    return cWindow::Create(0, "msctls_progress32", title, kStyleChild, id, left, top, right, bottom, parent);
}

void CProgressBar::OnPaint(cairo_t* cr, const PaintRecord& paint) {
    auto rgb = [cr](uint32_t c) {
        cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
    };
    rgb(kBorder);
    cairo_rectangle(cr, 0, 0, paint.width, paint.height);
    cairo_fill(cr);
    rgb(kTrack);
    cairo_rectangle(cr, 1, 1, paint.width - 2, paint.height - 2);
    cairo_fill(cr);
    if (max_ == 0 || position_ == 0) return;
    const uint64_t done = std::min(position_, max_);
    const int filled = static_cast<int>(static_cast<double>(paint.width - 2) * static_cast<double>(done) /
                                        static_cast<double>(max_));
    rgb(kFill);
    cairo_rectangle(cr, 1, 1, filled, paint.height - 2);
    cairo_fill(cr);
}

}  // namespace pmstart
