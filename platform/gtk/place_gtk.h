// Where the helper library's windows open and how they take the keyboard.
// Shared by the boxes and the drawn forms of libplatform_gtk.so.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace platgtk {

// Where the X server shows `owner` (an X11 window, of this process or
// another), in device pixels; false when it is not on the screen or gone.
// Asked of the server each time: the owner may have moved.
inline bool OwnerOnScreen(GdkDisplay* display, unsigned long owner, GdkRectangle* device) {
    if (owner == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x11 = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);  // a window that is gone is an error
    XWindowAttributes a{};
    Window child = 0;
    const bool shown = XGetWindowAttributes(x11, owner, &a) != 0 && a.map_state == IsViewable &&
                       XTranslateCoordinates(x11, owner, a.root, 0, 0, &device->x, &device->y, &child) != 0;
    device->width = a.width;
    device->height = a.height;
    return gdk_x11_display_error_trap_pop(display) == 0 && shown;
}

// The top-left corner, in GTK's logical pixels, of a window `width` x
// `height` (logical) centred over `owner` (device pixels, as the X server
// gives them) at `scale` device pixels per logical one, kept inside `area`
// (a work area, logical) on every side; a window larger than the area
// keeps its top-left corner in it.
inline GdkPoint CentredInside(const GdkRectangle& owner, int scale, int width, int height, const GdkRectangle& area) {
    scale = std::max(1, scale);
    const int x = owner.x / scale + (owner.width / scale - width) / 2;
    const int y = owner.y / scale + (owner.height / scale - height) / 2;
    return {std::max(area.x, std::min(x, area.x + area.width - width)),
            std::max(area.y, std::min(y, area.y + area.height - height))};
}

// Centres a window that is about to be shown over `owner` (an X11 window,
// of this process or another) when that is on the screen, else on the
// screen, and keeps it inside the work area of the owner's monitor. Without
// a window manager no one else places a new window: it would open at the
// top-left corner. `width` and `height` (logical): the window's size when
// known, else its natural size is asked.
inline void PlaceOver(GtkWindow* window, unsigned long owner, int width = 0, int height = 0) {
    GdkDisplay* display = gdk_display_get_default();
    GdkRectangle device{};
    if (!OwnerOnScreen(display, owner, &device)) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    if (width <= 0 || height <= 0) {
        GtkRequisition natural{};
        gtk_widget_get_preferred_size(GTK_WIDGET(window), nullptr, &natural);
        width = natural.width;
        height = natural.height;
    }
    // The X server counts device pixels, GTK logical ones (GDK_SCALE): the
    // owner's place is turned into GTK's unit before anything is added.
    GdkMonitor* first = gdk_display_get_monitor(display, 0);
    const int scale = first != nullptr ? gdk_monitor_get_scale_factor(first) : 1;
    const int s = std::max(1, scale);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, (device.x + device.width / 2) / s,
                                                           (device.y + device.height / 2) / s);
    GdkRectangle area{0, 0, 1 << 20, 1 << 20};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    const GdkPoint at = CentredInside(device, s, width, height, area);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, at.x, at.y);
}

inline gboolean FocusOnMap(GtkWidget* widget, GdkEvent*, gpointer) {
    if (GdkWindow* w = gtk_widget_get_window(widget)) gdk_window_focus(w, GDK_CURRENT_TIME);
    return FALSE;
}

// Gives the window the keyboard once it is on the screen: a window manager
// would activate a new window, and without one keys would go only to
// whatever lies under the pointer.
inline void FocusWhenMapped(GtkWidget* window) {
    gtk_widget_add_events(window, GDK_STRUCTURE_MASK);
    g_signal_connect(window, "map-event", G_CALLBACK(FocusOnMap), nullptr);
}

}  // namespace platgtk
