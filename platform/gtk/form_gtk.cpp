// GTK 3 windows for the named-control forms of plat/controls.h, in
// libplatform_gtk.so: a window of fixed size whose controls sit at the
// rectangles the program gave (dialog layouts are absolute), optionally
// undecorated over a background picture and in the shape of a region, and a
// wait that wakes for GTK's events or the program's message queue.
//
// Everything here runs on the program's UI thread. A click calls the form's
// click function with the control's name; the program posts its command.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gdk/gdkx.h>

#include "place_gtk.h"

namespace {

bool FormReady() {
    static int state = -1;  // -1 unknown, 0 no display, 1 ready
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

void FormPump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

using ClickFn = void (*)(void* context, const char* name);

// Kinds of plat_gtk_form_add (plat/src/controls.cpp uses the same numbers).
enum Kind : int {
    kLabel = 0,
    kButton = 1,
    kCheckButton = 2,
    kBar = 3,
    kListFrame = 4,
    kRow = 5,
    kHeader = 6,
    kDefaultButton = 7,  // the push button Enter presses
};

// The drawn progress bar: a white trough with a grey edge and a blue fill,
// the colours of the Windows control, fixed so that tests can read them
// (plat::controls::kBarFill and kBarTrough).
constexpr uint32_t kBarFill = 0x3399FF;
constexpr uint32_t kBarTrough = 0xFFFFFF;
constexpr uint32_t kBarEdge = 0x808080;

// Push buttons are drawn by our own rules rather than the theme's: a
// theme's buttons have a least size of their own (padding, a minimum
// height) and grew past the rectangles a dialog's layout gave them, out of
// a skin's shape and over each other. These keep them to their rectangle,
// square, with a one-pixel edge of a fixed colour (plat::controls::
// kButtonEdge) that tests find them by.
constexpr char kButtonCss[] =
    "button {"
    " min-height: 0; min-width: 0; padding: 0 6px; margin: 0;"
    " border: 1px solid #5b6478; border-radius: 0; box-shadow: none; text-shadow: none;"
    " background-image: linear-gradient(to bottom, #fdfdfe, #e2e5eb); color: #14181f;"
    "}"
    "button:hover { background-image: linear-gradient(to bottom, #ffffff, #eaeef5); }"
    "button:active, button:checked { background-image: none; background-color: #d3d8e1; }"
    "button:disabled { background-image: none; background-color: #eceef1; color: #8b909a; }"
    // The keyboard's focus, plainly seen on the light face.
    "button:focus { outline: 1px dotted #14181f; outline-offset: -4px; }";

struct Form;

struct Control {
    Form* form = nullptr;
    std::string name;
    int kind = kLabel;
    GtkWidget* widget = nullptr;
    GtkWidget* check = nullptr;  // rows: the tick
    double fraction = 0;         // bars
    bool quiet = false;          // set while the program changes a check
};

struct Form {
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    cairo_surface_t* background = nullptr;
    GtkCssProvider* labels = nullptr;  // the form's text colour, when it has one
    ClickFn click = nullptr;
    void* context = nullptr;
    std::map<std::string, Control*> controls;
    std::vector<Control*> owned;
    // The check rows' list: the rows scroll inside it, below its header, so
    // that however many there are they never cover the controls under the
    // list nor make the window grow.
    GtkWidget* list = nullptr;   // the scrolled window
    GtkWidget* rows = nullptr;   // the rows, one under the other
    int listX = 0, listY = 0;    // the frame's corner in the window
    int listWidth = 0, listHeight = 0;
};

void SetRgb(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

gboolean DrawBackground(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* f = static_cast<Form*>(data);
    cairo_set_source_surface(cr, f->background, 0, 0);
    cairo_paint(cr);
    return FALSE;  // the controls draw on top
}

gboolean DrawBar(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* c = static_cast<Control*>(data);
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    SetRgb(cr, kBarEdge);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    SetRgb(cr, kBarTrough);
    cairo_rectangle(cr, 1, 1, w - 2, h - 2);
    cairo_fill(cr);
    const int filled = static_cast<int>((w - 2) * c->fraction + 0.5);
    if (filled > 0) {
        SetRgb(cr, kBarFill);
        cairo_rectangle(cr, 1, 1, filled, h - 2);
        cairo_fill(cr);
    }
    return TRUE;
}

// The list's well is white, its header a light band with a line under it,
// as a list view's; the frame and the texts draw on top.
constexpr uint32_t kListWell = 0xFFFFFF;
constexpr uint32_t kHeaderBand = 0xECEFF4;
constexpr uint32_t kHeaderLine = 0xC5CBD6;

gboolean DrawWell(GtkWidget* widget, cairo_t* cr, gpointer) {
    SetRgb(cr, kListWell);
    cairo_rectangle(cr, 1, 1, gtk_widget_get_allocated_width(widget) - 2, gtk_widget_get_allocated_height(widget) - 2);
    cairo_fill(cr);
    return FALSE;
}

gboolean DrawHeader(GtkWidget* widget, cairo_t* cr, gpointer) {
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    SetRgb(cr, kHeaderBand);
    cairo_rectangle(cr, 0, 0, w, h - 1);
    cairo_fill(cr);
    SetRgb(cr, kHeaderLine);
    cairo_rectangle(cr, 0, h - 1, w, 1);
    cairo_fill(cr);
    return FALSE;
}

void OnClicked(GtkWidget*, gpointer data) {
    auto* c = static_cast<Control*>(data);
    if (c->quiet || c->form->click == nullptr) return;
    c->form->click(c->form->context, c->name.c_str());
}

gboolean OnRowPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    auto* c = static_cast<Control*>(data);
    if (c->form->click != nullptr) c->form->click(c->form->context, c->name.c_str());
    return TRUE;
}

// Space on a focused row is a click on it; Enter goes on to the window,
// which presses the default button.
gboolean OnRowKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_space && event->keyval != GDK_KEY_KP_Space) return FALSE;
    auto* c = static_cast<Control*>(data);
    if (c->form->click != nullptr) c->form->click(c->form->context, c->name.c_str());
    return TRUE;
}

// A focused row shows a dotted frame inside its edge, as a list's
// focused item does.
gboolean DrawRowFocus(GtkWidget* widget, cairo_t* cr, gpointer) {
    if (!gtk_widget_has_visible_focus(widget)) return FALSE;
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    cairo_set_source_rgb(cr, 0x14 / 255.0, 0x18 / 255.0, 0x1F / 255.0);
    cairo_set_line_width(cr, 1);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);  // whole dots, one pixel each
    const double dash[] = {1.0, 1.0};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_rectangle(cr, 2.5, 0.5, w - 5, h - 1);
    cairo_stroke(cr);
    return FALSE;
}

gboolean RedrawOnFocus(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_queue_draw(widget);
    return FALSE;
}

// The first key shows the focus (GTK shows it from then on): redraw what
// draws it by hand.
void RedrawOnFocusVisible(GObject* window, GParamSpec*, gpointer) { gtk_widget_queue_draw(GTK_WIDGET(window)); }

// Escape is the dialog's cancel, as closing it is.
gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    auto* f = static_cast<Form*>(data);
    if (f->click != nullptr) f->click(f->context, nullptr);
    return TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* f = static_cast<Form*>(data);
    if (f->click != nullptr) f->click(f->context, nullptr);
    return TRUE;
}

GtkWidget* Label(const char* text, int width) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    // Its natural width stays the width it was given: a longer text would
    // otherwise ask for more, and a window of fixed layout grew to give it.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 0);
    gtk_widget_set_size_request(label, width, -1);
    return label;
}

// A list cell: a text wider than the cell ends in an ellipsis and is shown
// whole in the cell's tooltip.
GtkWidget* Cell(const char* text, int width) {
    GtkWidget* label = Label(text, width);
    PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
    int textWidth = 0;
    pango_layout_get_pixel_size(layout, &textWidth, nullptr);
    g_object_unref(layout);
    if (textWidth > width) gtk_widget_set_tooltip_text(label, text);
    return label;
}

// A row of tab-separated column texts at the column offsets; with a tick
// in front for list rows.
GtkWidget* Columns(const char* text, int width, int height, const int* columns, int count, GtkWidget** check) {
    GtkWidget* row = gtk_fixed_new();
    gtk_widget_set_size_request(row, width, height);
    int x0 = 0;
    if (check != nullptr) {
        // Clear of the frame's edge, level with the texts.
        *check = gtk_check_button_new();
        gtk_fixed_put(GTK_FIXED(row), *check, 5, 1);
        x0 = 26;
    }
    std::string all = text != nullptr ? text : "";
    size_t from = 0;
    for (int i = 0; i < count; ++i) {
        const size_t tab = all.find('\t', from);
        const std::string item = all.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
        const int left = columns[i] + (i == 0 ? x0 : 0);
        const int right = i + 1 < count ? columns[i + 1] : width;
        gtk_fixed_put(GTK_FIXED(row), Cell(item.c_str(), right - left - 4 > 1 ? right - left - 4 : 1), left + 2,
                      2);
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    return row;
}

// Styles a widget by a provider of its own (never the whole screen: the
// process's message boxes keep the theme).
void Style(GtkWidget* widget, GtkCssProvider* provider) {
    if (provider == nullptr) return;
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkCssProvider* ButtonStyle() {
    static GtkCssProvider* provider = [] {
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_css_provider_load_from_data(p, kButtonCss, -1, nullptr);
        return p;
    }();
    return provider;
}

void Register(Form* f, Control* c) {
    if (gtk_widget_get_visible(f->window)) gtk_widget_show_all(c->widget);
    if (!c->name.empty()) f->controls[c->name] = c;
    f->owned.push_back(c);
}

// The list's scrolled area below its header (the header's height; 0 with
// none), inside the frame's edge.
void PlaceList(Form* f, int header) {
    const int width = f->listWidth - 2, height = f->listHeight - 2 - header;
    gtk_widget_set_size_request(f->list, width > 1 ? width : 1, height > 1 ? height : 1);
    gtk_fixed_move(GTK_FIXED(f->fixed), f->list, f->listX + 1, f->listY + 1 + header);
}

// The list's scrolled area inside the frame's edge, at first all of it;
// the header, when one comes, takes its top (PlaceList).
void OpenList(Form* f, int x, int y, int width, int height) {
    f->listX = x;
    f->listY = y;
    f->listWidth = width;
    f->listHeight = height;
    f->list = gtk_scrolled_window_new(nullptr, nullptr);
    // Across, the columns keep the widths they were given; down, a
    // scroll bar that is always seen once there are more rows than room.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(f->list), GTK_POLICY_EXTERNAL, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(f->list), FALSE);
    f->rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(f->list), f->rows);
    // The row that takes the keyboard's focus is scrolled into sight.
    gtk_container_set_focus_vadjustment(GTK_CONTAINER(f->rows),
                                        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(f->list)));
    gtk_fixed_put(GTK_FIXED(f->fixed), f->list, x + 1, y + 1);
    PlaceList(f, 0);
}

Control* Find(Form* f, const char* name) {
    auto it = f->controls.find(name != nullptr ? name : "");
    return it == f->controls.end() ? nullptr : it->second;
}

}  // namespace

// argb: bw * bh pixels 0xAARRGGBB drawn under the controls (none when bw is
// 0); rects: count * {x, y, width, height}, the window's shape (rectangular
// when count is 0); textColour: 0xRRGGBB of the form's labels, or -1 for the
// theme's.
extern "C" __attribute__((visibility("default"))) void* plat_gtk_form_open(const char* title, int width, int height,
                                                                          int decorated, const uint32_t* argb, int bw,
                                                                          int bh, const int* rects, int count,
                                                                          int textColour, ClickFn click,
                                                                          void* context) {
    if (!FormReady() || width <= 0 || height <= 0) return nullptr;
    auto* f = new Form;
    f->click = click;
    f->context = context;
    if (textColour >= 0) {
        char css[64];
        std::snprintf(css, sizeof css, "label { color: #%06x; }", static_cast<unsigned>(textColour) & 0xFFFFFFu);
        f->labels = gtk_css_provider_new();
        gtk_css_provider_load_from_data(f->labels, css, -1, nullptr);
    }
    f->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(f->window), title != nullptr ? title : "");
    gtk_window_set_decorated(GTK_WINDOW(f->window), decorated != 0);
    gtk_window_set_resizable(GTK_WINDOW(f->window), FALSE);
    gtk_window_set_position(GTK_WINDOW(f->window), GTK_WIN_POS_CENTER);
    // The program decides when its dialog ends: closing by the window
    // manager is a click without a name (the dialog's cancel command).
    g_signal_connect(f->window, "delete-event", G_CALLBACK(OnDelete), f);
    g_signal_connect(f->window, "key-press-event", G_CALLBACK(OnKey), f);
    g_signal_connect(f->window, "notify::focus-visible", G_CALLBACK(RedrawOnFocusVisible), nullptr);
    platgtk::FocusWhenMapped(f->window);
    f->fixed = gtk_fixed_new();
    gtk_widget_set_size_request(f->fixed, width, height);
    gtk_container_add(GTK_CONTAINER(f->window), f->fixed);
    if (argb != nullptr && bw > 0 && bh > 0) {
        f->background = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bw, bh);
        cairo_surface_flush(f->background);
        unsigned char* data = cairo_image_surface_get_data(f->background);
        const int stride = cairo_image_surface_get_stride(f->background);
        for (int y = 0; y < bh; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
            for (int x = 0; x < bw; ++x) {
                const uint32_t p = argb[static_cast<size_t>(y) * bw + x];
                const uint32_t a = p >> 24;
                auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
                row[x] = (a << 24) | (pre((p >> 16) & 0xFF) << 16) | (pre((p >> 8) & 0xFF) << 8) | pre(p & 0xFF);
            }
        }
        cairo_surface_mark_dirty(f->background);
        gtk_widget_set_app_paintable(f->window, TRUE);
        g_signal_connect(f->window, "draw", G_CALLBACK(DrawBackground), f);
    }
    if (count > 0) {
        cairo_region_t* region = cairo_region_create();
        for (int i = 0; i < count; ++i) {
            cairo_rectangle_int_t r{rects[4 * i], rects[4 * i + 1], rects[4 * i + 2], rects[4 * i + 3]};
            cairo_region_union_rectangle(region, &r);
        }
        gtk_widget_shape_combine_region(f->window, region);
        cairo_region_destroy(region);
    }
    return f;
}

// columns: `count` x offsets within the control (rows and the header).
extern "C" __attribute__((visibility("default"))) void plat_gtk_form_add(void* handle, int kind, const char* name,
                                                                        const char* text, int x, int y, int width,
                                                                        int height, const int* columns, int count) {
    auto* f = static_cast<Form*>(handle);
    if (f == nullptr) return;
    auto* c = new Control;
    c->form = f;
    c->name = name != nullptr ? name : "";
    c->kind = kind;
    const char* label = text != nullptr ? text : "";
    switch (kind) {
        case kButton:
        case kDefaultButton:
            c->widget = gtk_button_new_with_label(label);
            Style(c->widget, ButtonStyle());
            g_signal_connect(c->widget, "clicked", G_CALLBACK(OnClicked), c);
            gtk_widget_set_can_default(c->widget, kind == kDefaultButton);
            break;
        case kCheckButton:
            c->widget = gtk_check_button_new_with_label(label);
            g_signal_connect(c->widget, "clicked", G_CALLBACK(OnClicked), c);
            break;
        case kBar:
            c->widget = gtk_drawing_area_new();
            g_signal_connect(c->widget, "draw", G_CALLBACK(DrawBar), c);
            break;
        case kListFrame:
            c->widget = gtk_frame_new(nullptr);
            gtk_frame_set_shadow_type(GTK_FRAME(c->widget), GTK_SHADOW_IN);
            g_signal_connect(c->widget, "draw", G_CALLBACK(DrawWell), nullptr);
            // The well first: the rows' area draws over it.
            gtk_widget_set_size_request(c->widget, width, height);
            gtk_fixed_put(GTK_FIXED(f->fixed), c->widget, x, y);
            OpenList(f, x, y, width, height);
            Register(f, c);
            return;
        case kHeader: {
            // Inside the frame's edge, so the band does not cover it.
            GtkWidget* inner = Columns(label, width - 2, height, columns, count, nullptr);
            g_signal_connect(inner, "draw", G_CALLBACK(DrawHeader), nullptr);
            gtk_widget_set_app_paintable(inner, TRUE);
            c->widget = inner;
            x += 1;
            y += 1;
            width -= 2;
            if (f->list != nullptr) PlaceList(f, height);
            break;
        }
        case kRow: {
            // Inside the list's edge when there is a list.
            if (f->list != nullptr && width > f->listWidth - 2) width = f->listWidth - 2;
            // The whole row takes the click, the tick included: a click on a
            // row ticks it rather than selecting it.
            c->widget = gtk_event_box_new();
            gtk_event_box_set_above_child(GTK_EVENT_BOX(c->widget), TRUE);
            gtk_container_add(GTK_CONTAINER(c->widget), Columns(label, width, height, columns, count, &c->check));
            g_signal_connect(c->widget, "button-press-event", G_CALLBACK(OnRowPress), c);
            // The row takes the focus, not its tick: Space on it is its
            // click, and the tick follows the program's answer.
            gtk_widget_set_can_focus(c->check, FALSE);
            gtk_widget_set_can_focus(c->widget, TRUE);
            gtk_widget_add_events(c->widget, GDK_KEY_PRESS_MASK);
            g_signal_connect(c->widget, "key-press-event", G_CALLBACK(OnRowKey), c);
            g_signal_connect_after(c->widget, "draw", G_CALLBACK(DrawRowFocus), nullptr);
            g_signal_connect(c->widget, "focus-in-event", G_CALLBACK(RedrawOnFocus), nullptr);
            g_signal_connect(c->widget, "focus-out-event", G_CALLBACK(RedrawOnFocus), nullptr);
            if (f->list != nullptr) {
                // In the list, one under the other in the order added.
                gtk_widget_set_size_request(c->widget, width, height);
                gtk_box_pack_start(GTK_BOX(f->rows), c->widget, FALSE, FALSE, 0);
                Register(f, c);
                return;
            }
            break;
        }
        default:
            c->widget = Label(label, width);
            Style(c->widget, f->labels);
            break;
    }
    gtk_widget_set_size_request(c->widget, width, height);
    gtk_fixed_put(GTK_FIXED(f->fixed), c->widget, x, y);
    if (kind == kDefaultButton) gtk_window_set_default(GTK_WINDOW(f->window), c->widget);
    Register(f, c);
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_form_set_text(void* handle, const char* name,
                                                                             const char* text) {
    Control* c = handle != nullptr ? Find(static_cast<Form*>(handle), name) : nullptr;
    if (c == nullptr) return;
    if (c->kind == kLabel) gtk_label_set_text(GTK_LABEL(c->widget), text != nullptr ? text : "");
    if (c->kind == kButton || c->kind == kDefaultButton || c->kind == kCheckButton) {
        gtk_button_set_label(GTK_BUTTON(c->widget), text != nullptr ? text : "");
    }
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_form_set_bar(void* handle, const char* name,
                                                                            double fraction) {
    Control* c = handle != nullptr ? Find(static_cast<Form*>(handle), name) : nullptr;
    if (c == nullptr || c->kind != kBar) return;
    c->fraction = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    gtk_widget_queue_draw(c->widget);
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_form_set_check(void* handle, const char* name,
                                                                              int checked) {
    Control* c = handle != nullptr ? Find(static_cast<Form*>(handle), name) : nullptr;
    if (c == nullptr) return;
    GtkWidget* toggle = c->kind == kRow ? c->check : (c->kind == kCheckButton ? c->widget : nullptr);
    if (toggle == nullptr) return;
    c->quiet = true;  // the program's own change is no click
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), checked != 0);
    c->quiet = false;
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_form_enable(void* handle, const char* name,
                                                                           int enabled) {
    Control* c = handle != nullptr ? Find(static_cast<Form*>(handle), name) : nullptr;
    if (c != nullptr) gtk_widget_set_sensitive(c->widget, enabled != 0);
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_form_show(void* handle, int shown) {
    auto* f = static_cast<Form*>(handle);
    if (f == nullptr) return;
    if (shown != 0) {
        gtk_widget_show_all(f->window);
        // As a dialog starts: the focus on its first control.
        if (gtk_window_get_focus(GTK_WINDOW(f->window)) == nullptr) {
            gtk_widget_child_focus(f->window, GTK_DIR_TAB_FORWARD);
        }
        gtk_window_present(GTK_WINDOW(f->window));
    } else {
        gtk_widget_hide(f->window);
    }
    FormPump();
}

// The X11 window id once the window is realised (0 on other displays).
extern "C" __attribute__((visibility("default"))) unsigned long plat_gtk_form_native(void* handle) {
    auto* f = static_cast<Form*>(handle);
    if (f == nullptr) return 0;
    FormPump();
    GdkWindow* w = gtk_widget_get_window(f->window);
    if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return 0;
    gdk_display_sync(gdk_display_get_default());
    return GDK_WINDOW_XID(w);
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_form_close(void* handle) {
    auto* f = static_cast<Form*>(handle);
    if (f == nullptr) return;
    gtk_widget_destroy(f->window);
    if (f->background != nullptr) cairo_surface_destroy(f->background);
    if (f->labels != nullptr) g_object_unref(f->labels);
    for (Control* c : f->owned) delete c;
    FormPump();
    delete f;
}

namespace {

struct Wake {
    bool fired = false;
    guint source = 0;
};

gboolean OnFd(gint, GIOCondition, gpointer data) {
    auto* w = static_cast<Wake*>(data);
    w->fired = true;
    w->source = 0;
    return G_SOURCE_REMOVE;
}

gboolean OnTimeout(gpointer data) {
    auto* w = static_cast<Wake*>(data);
    w->fired = true;
    w->source = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Handles GTK's events until `fd` is readable or `timeoutMs` passes (-1:
// no limit); the program's queue then runs its messages.
extern "C" __attribute__((visibility("default"))) void plat_gtk_wait(int fd, int timeoutMs) {
    if (!FormReady()) return;
    Wake byFd, byTime;
    byFd.source = g_unix_fd_add(fd, G_IO_IN, OnFd, &byFd);
    if (timeoutMs >= 0) byTime.source = g_timeout_add(static_cast<guint>(timeoutMs), OnTimeout, &byTime);
    while (!byFd.fired && !byTime.fired) g_main_context_iteration(nullptr, TRUE);
    if (byFd.source != 0) g_source_remove(byFd.source);
    if (byTime.source != 0) g_source_remove(byTime.source);
    FormPump();
}
