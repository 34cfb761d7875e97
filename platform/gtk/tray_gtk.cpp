// GTK 3 notification-area icons and pop-up menus for plat/tray.h, in
// libplatform_gtk.so. GtkStatusIcon is deprecated in GTK 3 but remains the
// one API that speaks the X tray protocol, so its warnings are silenced here.
// Mouse actions and menu choices reach the owner window through the notify
// function libplatform registers (it sends or posts the window message).
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// owner, message, wParam, lParam; post != 0 posts instead of sending.
using NotifyFn = void (*)(uintptr_t owner, uint32_t message, uintptr_t w, intptr_t l, int post);
NotifyFn g_notify = nullptr;

bool Ready() {
    static int state = -1;  // -1 unknown, 0 no display, 1 ready
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

void Pump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

struct TrayIcon {
    uintptr_t owner = 0;
    uint32_t id = 0;
    uint32_t callbackMessage = 0;
    GtkStatusIcon* icon = nullptr;
};

std::map<std::pair<uintptr_t, uint32_t>, TrayIcon*>& Icons() {
    static auto* icons = new std::map<std::pair<uintptr_t, uint32_t>, TrayIcon*>;
    return *icons;
}

GtkWidget* g_menu = nullptr;

void Notify(const TrayIcon& t, uint32_t mouseMessage) {
    if (g_notify != nullptr) g_notify(t.owner, t.callbackMessage, t.id, static_cast<intptr_t>(mouseMessage), 0);
}

gboolean OnPress(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
        Notify(*static_cast<TrayIcon*>(data), 0x0203);  // WM_LBUTTONDBLCLK
        return TRUE;
    }
    return FALSE;
}

gboolean OnRelease(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    if (event->button == 3) {
        Notify(*static_cast<TrayIcon*>(data), 0x0205);  // WM_RBUTTONUP
        return TRUE;
    }
    return FALSE;
}

// argb: width * height pixels 0xAARRGGBB (straight alpha, as GdkPixbuf wants).
GdkPixbuf* Pixbuf(const uint32_t* argb, int width, int height) {
    if (argb == nullptr || width <= 0 || height <= 0) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    if (pixbuf == nullptr) return nullptr;
    guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
        guchar* row = data + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            uint32_t p = argb[static_cast<size_t>(y) * width + x];
            row[4 * x] = static_cast<guchar>(p >> 16);
            row[4 * x + 1] = static_cast<guchar>(p >> 8);
            row[4 * x + 2] = static_cast<guchar>(p);
            row[4 * x + 3] = static_cast<guchar>(p >> 24);
        }
    }
    return pixbuf;
}

void Show(TrayIcon& t, const char* tip, const uint32_t* argb, int width, int height) {
    if (GdkPixbuf* pixbuf = Pixbuf(argb, width, height)) {
        gtk_status_icon_set_from_pixbuf(t.icon, pixbuf);
        g_object_unref(pixbuf);
    } else {
        gtk_status_icon_set_from_icon_name(t.icon, "application-x-executable");
    }
    gtk_status_icon_set_tooltip_text(t.icon, tip);
    gtk_status_icon_set_visible(t.icon, TRUE);
}

TrayIcon* Lookup(uintptr_t owner, uint32_t id) {
    auto it = Icons().find({owner, id});
    return it == Icons().end() ? nullptr : it->second;
}

void OnActivate(GtkMenuItem* item, gpointer) {
    auto owner = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(item), "plat-owner"));
    auto command = static_cast<uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "plat-command")));
    if (g_notify != nullptr) g_notify(owner, 0x0111, command, 0, 1);  // WM_COMMAND, posted
}

}  // namespace

#define PLAT_EXPORT extern "C" __attribute__((visibility("default")))

PLAT_EXPORT void plat_gtk_tray_set_notify(NotifyFn notify) { g_notify = notify; }

// 1 when the icon is shown; 0 without a display or when it exists.
PLAT_EXPORT int plat_gtk_tray_add(uintptr_t owner, uint32_t id, uint32_t callbackMessage, const char* tip,
                                  const uint32_t* argb, int width, int height) {
    if (!Ready() || Lookup(owner, id) != nullptr) return 0;
    auto* t = new TrayIcon{owner, id, callbackMessage, gtk_status_icon_new()};
    g_signal_connect(t->icon, "button-press-event", G_CALLBACK(OnPress), t);
    g_signal_connect(t->icon, "button-release-event", G_CALLBACK(OnRelease), t);
    Show(*t, tip, argb, width, height);
    Icons()[{owner, id}] = t;
    Pump();
    return 1;
}

PLAT_EXPORT int plat_gtk_tray_modify(uintptr_t owner, uint32_t id, uint32_t callbackMessage, const char* tip,
                                     const uint32_t* argb, int width, int height) {
    TrayIcon* t = Ready() ? Lookup(owner, id) : nullptr;
    if (t == nullptr) return 0;
    t->callbackMessage = callbackMessage;
    Show(*t, tip, argb, width, height);
    Pump();
    return 1;
}

PLAT_EXPORT int plat_gtk_tray_remove(uintptr_t owner, uint32_t id) {
    TrayIcon* t = Ready() ? Lookup(owner, id) : nullptr;
    if (t == nullptr) return 0;
    Icons().erase({owner, id});
    gtk_status_icon_set_visible(t->icon, FALSE);
    g_signal_handlers_disconnect_by_data(t->icon, t);
    g_object_unref(t->icon);
    delete t;
    Pump();
    return 1;
}

// commands/texts: count items (empty text: a separator); defaultPosition is
// drawn bold (-1: none). A menu still open is replaced.
PLAT_EXPORT int plat_gtk_tray_menu(uintptr_t owner, const uint32_t* commands, const char* const* texts, int count,
                                   int defaultPosition) {
    if (!Ready() || count <= 0) return 0;
    if (g_menu != nullptr) gtk_widget_destroy(g_menu);
    g_menu = gtk_menu_new();
    g_signal_connect(g_menu, "destroy", G_CALLBACK(gtk_widget_destroyed), &g_menu);
    for (int i = 0; i < count; ++i) {
        GtkWidget* item = nullptr;
        if (texts[i] == nullptr || texts[i][0] == '\0') {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(texts[i]);
            if (i == defaultPosition) {
                char* markup = g_markup_printf_escaped("<b>%s</b>", texts[i]);
                gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))), markup);
                g_free(markup);
            }
            g_object_set_data(G_OBJECT(item), "plat-owner", reinterpret_cast<gpointer>(owner));
            g_object_set_data(G_OBJECT(item), "plat-command", GUINT_TO_POINTER(commands[i]));
            g_signal_connect(item, "activate", G_CALLBACK(OnActivate), nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(g_menu), item);
    }
    gtk_widget_show_all(g_menu);
    gtk_menu_popup_at_pointer(GTK_MENU(g_menu), nullptr);
    Pump();
    return 1;
}

// Test hooks: what an icon shows, and a button event delivered to it as the
// tray would deliver it.
PLAT_EXPORT int plat_gtk_tray_probe(uintptr_t owner, uint32_t id, char* tip, int tipSize, int* width,
                                    int* visible) {
    Pump();
    TrayIcon* t = Ready() ? Lookup(owner, id) : nullptr;
    if (t == nullptr) return 0;
    gchar* text = gtk_status_icon_get_tooltip_text(t->icon);
    g_strlcpy(tip, text != nullptr ? text : "", static_cast<gsize>(tipSize));
    g_free(text);
    GdkPixbuf* pixbuf = gtk_status_icon_get_storage_type(t->icon) == GTK_IMAGE_PIXBUF
                            ? gtk_status_icon_get_pixbuf(t->icon)
                            : nullptr;
    *width = pixbuf != nullptr ? gdk_pixbuf_get_width(pixbuf) : 0;
    *visible = gtk_status_icon_get_visible(t->icon) ? 1 : 0;
    return 1;
}

PLAT_EXPORT int plat_gtk_tray_button(uintptr_t owner, uint32_t id, int doublePress, int release, int button) {
    TrayIcon* t = Ready() ? Lookup(owner, id) : nullptr;
    if (t == nullptr) return 0;
    GdkEventType type = release ? GDK_BUTTON_RELEASE : doublePress ? GDK_2BUTTON_PRESS : GDK_BUTTON_PRESS;
    GdkEvent* event = gdk_event_new(type);
    event->button.button = static_cast<guint>(button);
    gboolean handled = FALSE;
    g_signal_emit_by_name(t->icon, release ? "button-release-event" : "button-press-event", &event->button,
                          &handled);
    gdk_event_free(event);
    return 1;
}

// The open menu's default item text into `text` (empty: none); with
// choose != 0 the item of `command` is activated as a click would. 0 when
// no menu is open or (choosing) it has no such item.
PLAT_EXPORT int plat_gtk_tray_menu_probe(uint32_t command, int choose, char* text, int textSize) {
    Pump();
    if (g_menu == nullptr) return 0;
    text[0] = '\0';
    GtkWidget* chosen = nullptr;
    GList* items = gtk_container_get_children(GTK_CONTAINER(g_menu));
    for (GList* it = items; it != nullptr; it = it->next) {
        GObject* item = G_OBJECT(it->data);
        GtkWidget* label = GTK_IS_MENU_ITEM(item) ? gtk_bin_get_child(GTK_BIN(item)) : nullptr;
        if (label != nullptr && GTK_IS_LABEL(label) && gtk_label_get_use_markup(GTK_LABEL(label)) &&
            g_str_has_prefix(gtk_label_get_label(GTK_LABEL(label)), "<b>")) {
            g_strlcpy(text, gtk_label_get_text(GTK_LABEL(label)), static_cast<gsize>(textSize));
        }
        if (g_object_get_data(item, "plat-command") != nullptr &&
            GPOINTER_TO_UINT(g_object_get_data(item, "plat-command")) == command) {
            chosen = GTK_WIDGET(item);
        }
    }
    g_list_free(items);
    if (choose == 0) return 1;
    if (chosen == nullptr) return 0;
    gtk_menu_item_activate(GTK_MENU_ITEM(chosen));
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(g_menu));
    Pump();
    return 1;
}
