#include "DrovanRpcUsa/PatchOptionWindow.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "place_gtk.h"
#include "plat/dialogs.h"
#include "plat/display.h"

namespace drovan::rpc {

namespace {

// Picture sizes: the background holds every control with a margin; the
// button pieces are as tall as the button (23).
constexpr int kBackgroundWidth = 290, kBackgroundHeight = 180;
constexpr int kCapWidth = 3, kSkinHeight = 23;
constexpr uint32_t kKey = klui::Px(255, 0, 255);  // see-through corners of the caps
constexpr uint32_t kBackFill = klui::Px(240, 243, 248);
constexpr uint32_t kBackBorder = klui::Px(90, 110, 140);
constexpr uint32_t kButtonBorder = klui::Px(60, 80, 120);
constexpr uint32_t kNormalFace = klui::Px(200, 214, 236);
constexpr uint32_t kPressedFace = klui::Px(150, 170, 205);

void SetRgb(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void Fill(cairo_t* cr, int x, int y, int w, int h, uint32_t rgb) {
    SetRgb(cr, rgb);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// A button piece: face with a border on top and bottom; a cap also has its
// outer column as border and its two outer corners see-through.
klui::Surface Piece(int width, uint32_t face, int cap /* 0 none, -1 left, 1 right */) {
    klui::Surface s = klui::NewPicture(width, kSkinHeight);
    cairo_t* cr = cairo_create(s.get());
    Fill(cr, 0, 0, width, kSkinHeight, face);
    Fill(cr, 0, 0, width, 1, kButtonBorder);
    Fill(cr, 0, kSkinHeight - 1, width, 1, kButtonBorder);
    if (cap != 0) {
        int outer = cap < 0 ? 0 : width - 1;
        Fill(cr, outer, 0, 1, kSkinHeight, kButtonBorder);
        Fill(cr, outer, 0, 1, 1, kKey);
        Fill(cr, outer, kSkinHeight - 1, 1, 1, kKey);
    }
    cairo_destroy(cr);
    cairo_surface_flush(s.get());
    return s;
}

// Rows of a rectangle whose corners are cut along ellipses of the size.
cairo_region_t* RoundedShape(int width, int height, int corner) {
    cairo_region_t* region = cairo_region_create();
    double r = corner / 2.0;
    for (int y = 0; y < height; ++y) {
        double dy = 0;
        if (y < r) dy = r - (y + 0.5);
        else if (y >= height - r) dy = (y + 0.5) - (height - r);
        int inset = 0;
        if (dy > 0) inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
        cairo_rectangle_int_t row{inset, y, width - 2 * inset, 1};
        if (row.width > 0) cairo_region_union_rectangle(region, &row);
    }
    return region;
}

bool Inside(const DialogControl& c, double x, double y) {
    return x >= c.x && y >= c.y && x < c.x + c.width && y < c.y + c.height;
}

const DialogControl& ControlOf(int id) {
    for (const DialogControl& c : CPatchOptionDlg::Controls())
        if (c.id == id) return c;
    return CPatchOptionDlg::Controls().front();
}

klui::FontRecord Style(int weight) {
    klui::FontRecord f = klui::FontRecord::Default();
    f.colour = 0;
    f.font.height = 13;
    f.font.weight = weight;
    f.SetFace("Verdana");
    return f;
}

}  // namespace

klui::Surface PatchOptionPicture(int id) {
    switch (id) {
        case 105: return Piece(1, kNormalFace, 0);
        case 106: return Piece(kCapWidth, kNormalFace, -1);
        case 107: return Piece(kCapWidth, kNormalFace, 1);
        case 108: return Piece(1, kPressedFace, 0);
        case 109: return Piece(kCapWidth, kPressedFace, -1);
        case 110: return Piece(kCapWidth, kPressedFace, 1);
        case 111: {
            klui::Surface s = klui::NewPicture(kBackgroundWidth, kBackgroundHeight);
            cairo_t* cr = cairo_create(s.get());
            Fill(cr, 0, 0, kBackgroundWidth, kBackgroundHeight, kBackBorder);
            Fill(cr, 1, 1, kBackgroundWidth - 2, kBackgroundHeight - 2, kBackFill);
            Fill(cr, 10, 30, kBackgroundWidth - 20, 1, kBackBorder);  // under the title
            cairo_destroy(cr);
            cairo_surface_flush(s.get());
            return s;
        }
        default: return klui::Surface();
    }
}

klui::Surface CPatchPushButton::SkinPiece(int which, bool pressed) const {
    static constexpr int kNormal[] = {106, 105, 107};
    static constexpr int kPressed[] = {109, 108, 110};
    if (which < klui::CTileImage::kFirst || which > klui::CTileImage::kLast) return klui::Surface();
    return PatchOptionPicture(pressed ? kPressed[which] : kNormal[which]);
}

bool PatchOptionCanDraw() {
    if (!plat::display::Use()) return false;
    return gtk_init_check(nullptr, nullptr);
}

CPatchOptionWindow::CPatchOptionWindow(CPatchOptionDlg& dialog)
    : dialog_(dialog), titleStyle_(Style(700)), normalStyle_(Style(0)) {}

CPatchOptionWindow::~CPatchOptionWindow() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
}

bool CPatchOptionWindow::Open() {
    if (gdk_display_get_default() == nullptr) return false;
    dialog_.LoadOptions();
    background_.LoadSurface(PatchOptionPicture(111));
    for (const DialogControl& c : CPatchOptionDlg::Controls()) {
        if (c.id == kTitleId) title_.Create(c.text, c.x, c.y, c.width, c.height, c.id);
        if (c.id == kAnteloadId) anteload_.Create(c.text, c.x, c.y, c.width, c.height, c.id);
        if (c.id == kP2pId) p2p_.Create(c.text, c.x, c.y, c.width, c.height, c.id);
        if (c.id == kCloseId) close_.Create(c.text, c.x, c.y, c.width, c.height, c.id);
    }
    title_.SetFont(&titleStyle_);
    close_.SetFont(&normalStyle_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "ozzo Game Launcher Options");
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    int width = background_.width() + 2, height = background_.height() + 2;
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    GtkWidget* area = gtk_drawing_area_new();
    area_ = area;
    gtk_widget_set_size_request(area, width, height);
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    gtk_widget_add_events(window_, GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(OnMapped), this);
    g_signal_connect(area, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(area, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(area, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_container_add(GTK_CONTAINER(window_), area);
    cairo_region_t* shape = RoundedShape(background_.width() + 1, background_.height() + 1, 7);
    gtk_widget_shape_combine_region(window_, shape);
    cairo_region_destroy(shape);
    Place();
    gtk_widget_show_all(window_);
    return true;
}

// Centred over the parent's window, as on Windows, when one shows it;
// else on the screen; inside the screen's work area at any scale.
void CPatchOptionWindow::Place() {
    platgtk::PlaceOver(GTK_WINDOW(window_), plat::ShownWindow(dialog_.Parent()), background_.width() + 2,
                       background_.height() + 2);
}

// Without a window manager no one gives a new window the keyboard.
gboolean CPatchOptionWindow::OnMapped(GtkWidget* widget, GdkEvent*, gpointer) {
    if (GdkWindow* w = gtk_widget_get_window(widget)) gdk_window_focus(w, GDK_CURRENT_TIME);
    return FALSE;
}

gboolean CPatchOptionWindow::OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
    auto* w = static_cast<CPatchOptionWindow*>(self);
    static constexpr int kOrder[] = {kAnteloadId, kP2pId, kCloseId};
    int at = 0;
    while (kOrder[at] != w->focus_) ++at;
    switch (e->keyval) {
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab: {
            const bool back = e->keyval == GDK_KEY_ISO_Left_Tab || (e->state & GDK_SHIFT_MASK) != 0;
            w->focus_ = kOrder[(at + (back ? 2 : 1)) % 3];
            break;
        }
        case GDK_KEY_space:
        case GDK_KEY_KP_Space:
            if (w->focus_ == kCloseId) {
                w->Finish();
                return TRUE;
            }
            w->dialog_.SetChecked(w->focus_, !w->dialog_.Checked(w->focus_));
            break;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
        case GDK_KEY_Escape:
            w->Finish();
            return TRUE;
        default:
            return FALSE;
    }
    w->focusShown_ = true;
    gtk_widget_queue_draw(w->area_);
    return TRUE;
}

void CPatchOptionWindow::Finish() {
    if (dialog_.Ended()) return;
    dialog_.Close();  // the failure to save is shown; the dialog ends all the same
    gtk_widget_hide(window_);
    if (loop_ != nullptr) g_main_loop_quit(loop_);
}

// A dotted frame around the focused control: a box's text, or inside Close.
void CPatchOptionWindow::DrawFocus(cairo_t* cr) {
    if (!focusShown_) return;
    const DialogControl& c = ControlOf(focus_);
    const int inset = focus_ == kCloseId ? 3 : 0;
    SetRgb(cr, 0);
    cairo_set_line_width(cr, 1);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);  // whole dots, one pixel each
    const double dash[] = {1.0, 1.0};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_rectangle(cr, c.x + inset + 0.5, c.y + inset + 0.5, c.width - 2 * inset - 1, c.height - 2 * inset - 1);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
}

void CPatchOptionWindow::RunModal() {
    if (window_ == nullptr || dialog_.Ended()) return;
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
}

gboolean CPatchOptionWindow::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<CPatchOptionWindow*>(self)->Draw(cr);
    return TRUE;
}

void CPatchOptionWindow::Draw(cairo_t* cr) {
    SetRgb(cr, kBackFill);
    cairo_paint(cr);
    background_.DrawPlain(cr, 0, 0);
    auto at = [cr](const klui::CMControl& c, auto draw) {
        cairo_save(cr);
        cairo_translate(cr, c.x(), c.y());
        draw();
        cairo_restore(cr);
    };
    at(title_, [&] { title_.Draw(cr); });
    DrawCheckBox(cr, kAnteloadId);
    DrawCheckBox(cr, kP2pId);
    at(close_, [&] {
        klui::DrawItem item;
        item.cr = cr;
        item.state = pressed_ ? klui::kStateSelected : 0;
        close_.Draw(item);
    });
    DrawFocus(cr);
}

// A check box of the system's look: the box at the left, the text beside
// it in the normal style, broken into lines within the control.
void CPatchOptionWindow::DrawCheckBox(cairo_t* cr, int id) {
    const klui::CMButton& box = id == kAnteloadId ? anteload_ : p2p_;
    constexpr int kBox = 13;
    int bx = box.x(), by = box.y() + (box.height() - kBox) / 2;
    Fill(cr, bx, by, kBox, kBox, klui::Px(28, 81, 128));
    Fill(cr, bx + 1, by + 1, kBox - 2, kBox - 2, klui::Px(255, 255, 255));
    if (dialog_.Checked(id)) {
        SetRgb(cr, klui::Px(33, 161, 33));
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, bx + 3, by + 6.5);
        cairo_line_to(cr, bx + 5.5, by + 9.5);
        cairo_line_to(cr, bx + 10, by + 3.5);
        cairo_stroke(cr);
    }
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, normalStyle_.Face().c_str());
    pango_font_description_set_absolute_size(font, normalStyle_.font.height * PANGO_SCALE * 0.8);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, (box.width() - kBox - 5) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_text(layout, box.text().c_str(), -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    SetRgb(cr, 0);
    cairo_move_to(cr, bx + kBox + 5, box.y() + (box.height() - h) / 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
}

gboolean CPatchOptionWindow::OnPress(GtkWidget* area, GdkEventButton* e, gpointer self) {
    auto* w = static_cast<CPatchOptionWindow*>(self);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
    if (Inside(ControlOf(kCloseId), e->x, e->y)) {
        w->pressed_ = true;
        gtk_widget_queue_draw(area);
    }
    return TRUE;
}

gboolean CPatchOptionWindow::OnRelease(GtkWidget* area, GdkEventButton* e, gpointer self) {
    auto* w = static_cast<CPatchOptionWindow*>(self);
    if (e->button != 1) return TRUE;
    bool wasPressed = w->pressed_;
    w->pressed_ = false;
    gtk_widget_queue_draw(area);
    for (int id : {kAnteloadId, kP2pId}) {
        if (Inside(ControlOf(id), e->x, e->y)) w->dialog_.SetChecked(id, !w->dialog_.Checked(id));
    }
    if (wasPressed && Inside(ControlOf(kCloseId), e->x, e->y)) w->Finish();
    return TRUE;
}

// The dialog has no close box of its own; only Close ends it.
gboolean CPatchOptionWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace drovan::rpc
