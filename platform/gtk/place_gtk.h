// Where the helper library's windows open and how they take the keyboard.
// Shared by the boxes and the drawn forms of libplatform_gtk.so, and by
// every program's file, folder, font and colour choosers (PlaceChooser).
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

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

// Where a window placed over `owner` may lie: the work area (logical
// pixels) of the monitor that shows the owner, else of the primary one;
// `device` is the owner's place in device pixels (the monitor's when there
// is no owner on the screen) and `scale` GTK's device pixels per logical one.
struct Placement {
    GdkRectangle area{0, 0, 1 << 20, 1 << 20};
    GdkRectangle device{};
    int scale = 1;
};

inline Placement PlacementFor(unsigned long owner) {
    Placement p;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return p;
    // The X server counts device pixels, GTK logical ones (GDK_SCALE): the
    // owner's place is turned into GTK's unit before anything is added.
    GdkMonitor* first = gdk_display_get_monitor(display, 0);
    p.scale = std::max(1, first != nullptr ? gdk_monitor_get_scale_factor(first) : 1);
    const bool owned = OwnerOnScreen(display, owner, &p.device);
    GdkMonitor* monitor = owned ? gdk_display_get_monitor_at_point(display, (p.device.x + p.device.width / 2) / p.scale,
                                                                   (p.device.y + p.device.height / 2) / p.scale)
                                : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = first;
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &p.area);
    if (!owned) p.device = {p.area.x * p.scale, p.area.y * p.scale, p.area.width * p.scale, p.area.height * p.scale};
    return p;
}

// Makes a window of `width` x `height` (logical) fit the work area by the
// owner and centres it over the owner there (see PlaceOver). The size is
// asked for even when it fits: it is then the last request, over one made
// meanwhile that gtk_window_get_size does not show yet.
inline void FitOver(GtkWindow* window, unsigned long owner, int width, int height) {
    const Placement p = PlacementFor(owner);
    const int fitWidth = std::min(width, p.area.width), fitHeight = std::min(height, p.area.height);
    gtk_window_resize(window, fitWidth, fitHeight);
    const GdkPoint at = CentredInside(p.device, p.scale, fitWidth, fitHeight, p.area);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, at.x, at.y);
}

inline void FitAgain(GtkWidget*, gpointer data) {
    auto* placed = static_cast<std::pair<GtkWindow*, unsigned long>*>(data);
    if (gtk_widget_in_destruction(GTK_WIDGET(placed->first))) return;  // it signals as it is taken apart too
    int width = 0, height = 0;
    gtk_window_get_size(placed->first, &width, &height);
    FitOver(placed->first, placed->second, width, height);
}

// GTK's folder chooser sets its size again on its way to the screen (its
// chooser widget's "default-size-changed", when it is shown): a window
// holding a widget with that signal is fitted again after each change.
inline void RefitOnOwnSizeChanges(GtkWidget* widget, GtkWindow* window, unsigned long owner) {
    if (g_signal_lookup("default-size-changed", G_OBJECT_TYPE(widget)) != 0) {
        g_signal_connect_data(widget, "default-size-changed", G_CALLBACK(FitAgain),
                              new std::pair<GtkWindow*, unsigned long>(window, owner),
                              [](gpointer data, GClosure*) { delete static_cast<std::pair<GtkWindow*, unsigned long>*>(data); },
                              G_CONNECT_AFTER);
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) RefitOnOwnSizeChanges(GTK_WIDGET(c->data), window, owner);
    g_list_free(children);
}

// Centres a window that is about to be shown over `owner` (an X11 window,
// of this process or another) when that is on the screen, else on the
// screen, and keeps it whole inside the work area of that monitor: a
// window larger than the area is made as large as the area (a box whose
// text cannot shrink lets it scroll, see the message box). Without a window
// manager no one else places a new window: it would open at the top-left
// corner. `width` and `height` (logical): the window's size when known,
// else the size GTK will open it at is asked (a folder chooser's is larger
// than its natural size, and set again as it is shown).
inline void PlaceOver(GtkWindow* window, unsigned long owner, int width = 0, int height = 0) {
    if (width <= 0 || height <= 0) {
        gtk_window_get_size(window, &width, &height);
        RefitOnOwnSizeChanges(GTK_WIDGET(window), window, owner);
    }
    FitOver(window, owner, width, height);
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

// The X11 window that shows `widget`'s top-level window, or 0 when it has
// none on an X server (not realised yet, another display kind).
inline unsigned long ShownXid(GtkWidget* widget) {
    if (widget == nullptr) return 0;
    GdkWindow* shown = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    return shown != nullptr && GDK_IS_X11_WINDOW(shown) ? gdk_x11_window_get_xid(shown) : 0;
}

// The one placement of a chooser (file, folder, font, colour) before it
// runs: over its owner (an X11 window, 0 for the screen), whole inside the
// work area, its size fitted again as GTK sets it on the way to the screen
// (PlaceOver), and the keyboard once it is shown (FocusWhenMapped).
inline void PlaceChooser(GtkWindow* chooser, unsigned long owner) {
    PlaceOver(chooser, owner);
    FocusWhenMapped(GTK_WIDGET(chooser));
}

// The same over the window that shows `owner` (a widget of ours).
inline void PlaceChooser(GtkWindow* chooser, GtkWidget* owner) { PlaceChooser(chooser, ShownXid(owner)); }

}  // namespace platgtk
