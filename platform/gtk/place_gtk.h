// Where the helper library's windows open and how they take the keyboard.
// Shared by the boxes and the drawn forms of libplatform_gtk.so.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace platgtk {

// Centres a window that is about to be shown over `owner` (an X11 window,
// of this process or another) when that is on the screen, else on the
// screen. Without a window manager no one else places a new window: it
// would open at the top-left corner.
inline void PlaceOver(GtkWindow* window, unsigned long owner) {
    GdkDisplay* display = gdk_display_get_default();
    int x = 0, y = 0, width = 0, height = 0;
    bool over = false;
    if (owner != 0 && display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        // Asked of the server each time: the owner may have moved, or be
        // gone (an error then, trapped).
        Display* x11 = GDK_DISPLAY_XDISPLAY(display);
        gdk_x11_display_error_trap_push(display);
        XWindowAttributes a{};
        Window child = 0;
        over = XGetWindowAttributes(x11, owner, &a) != 0 && a.map_state == IsViewable &&
               XTranslateCoordinates(x11, owner, a.root, 0, 0, &x, &y, &child) != 0;
        width = a.width;
        height = a.height;
        if (gdk_x11_display_error_trap_pop(display) != 0) over = false;
    }
    if (!over) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(GTK_WIDGET(window), nullptr, &natural);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, std::max(0, x + (width - natural.width) / 2),
                    std::max(0, y + (height - natural.height) / 2));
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
