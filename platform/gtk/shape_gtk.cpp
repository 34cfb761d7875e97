// GTK 3 shaped windows for plat/shapedwindow.h, in libplatform_gtk.so: an
// undecorated top-level window that shows a picture, takes the shape of a
// region (one rectangle per run) and moves when dragged by its drag area.
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>

#include <gdk/gdkx.h>

namespace {

bool ShapeReady() {
    static int state = -1;  // -1 unknown, 0 no display, 1 ready
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

struct Shaped {
    GtkWidget* window = nullptr;
    cairo_surface_t* picture = nullptr;
    GdkRectangle drag{};
};

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* s = static_cast<Shaped*>(data);
    cairo_set_source_surface(cr, s->picture, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

gboolean OnPress(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* s = static_cast<Shaped*>(data);
    int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
    if (event->type == GDK_BUTTON_PRESS && event->button == 1 && x >= s->drag.x && y >= s->drag.y &&
        x < s->drag.x + s->drag.width && y < s->drag.y + s->drag.height) {
        gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
        return TRUE;
    }
    return FALSE;
}

void ShapePump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

// argb: width * height pixels 0xAARRGGBB; rects: count * {x, y, width, height}.
extern "C" __attribute__((visibility("default"))) void* plat_gtk_shaped_open(const uint32_t* argb, int width,
                                                                            int height, const int* rects, int count,
                                                                            const int* drag) {
    if (!ShapeReady() || width <= 0 || height <= 0) return nullptr;
    auto* s = new Shaped;
    s->picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_flush(s->picture);
    unsigned char* data = cairo_image_surface_get_data(s->picture);
    int stride = cairo_image_surface_get_stride(s->picture);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            uint32_t p = argb[static_cast<size_t>(y) * width + x];
            uint32_t a = p >> 24;
            auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
            row[x] = (a << 24) | (pre((p >> 16) & 0xFF) << 16) | (pre((p >> 8) & 0xFF) << 8) | pre(p & 0xFF);
        }
    }
    cairo_surface_mark_dirty(s->picture);
    s->drag = GdkRectangle{drag[0], drag[1], drag[2], drag[3]};

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(s->window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(s->window), FALSE);
    gtk_widget_set_size_request(s->window, width, height);
    gtk_widget_set_app_paintable(s->window, TRUE);
    gtk_widget_add_events(s->window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(s->window, "draw", G_CALLBACK(OnDraw), s);
    g_signal_connect(s->window, "button-press-event", G_CALLBACK(OnPress), s);
    cairo_region_t* region = cairo_region_create();
    for (int i = 0; i < count; ++i) {
        cairo_rectangle_int_t r{rects[4 * i], rects[4 * i + 1], rects[4 * i + 2], rects[4 * i + 3]};
        cairo_region_union_rectangle(region, &r);
    }
    gtk_widget_shape_combine_region(s->window, region);
    cairo_region_destroy(region);
    gtk_widget_show_all(s->window);
    ShapePump();
    return s;
}

extern "C" __attribute__((visibility("default"))) unsigned long plat_gtk_shaped_native(void* handle) {
    auto* s = static_cast<Shaped*>(handle);
    ShapePump();
    gdk_display_sync(gdk_display_get_default());  // the shape has reached the server
    GdkWindow* w = s != nullptr ? gtk_widget_get_window(s->window) : nullptr;
    if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return 0;
    return GDK_WINDOW_XID(w);
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_shaped_close(void* handle) {
    auto* s = static_cast<Shaped*>(handle);
    if (s == nullptr) return;
    gtk_widget_destroy(s->window);
    cairo_surface_destroy(s->picture);
    ShapePump();
    delete s;
}
