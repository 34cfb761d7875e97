// klportal_notify: the demo portal's notifier, the program the pre-notifier
// (ozzoPreNotify2) starts with its command line. The portal's own notifier
// is not part of this system; this stand-in shows what it was given: a small
// window at the bottom right of the screen with a title strip and the
// notice text. Escape, Enter, Space or a click closes it (exit 0). Without a
// display it prints the notice and ends.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "toolargs/ToolArgs.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 120;
constexpr int kStrip = 28;

struct Notice {
    std::string text;
};

void SetRgb(cairo_t* cr, int r, int g, int b) { cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0); }

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    const auto* notice = static_cast<const Notice*>(data);
    SetRgb(cr, 16, 40, 74);  // the body
    cairo_paint(cr);
    SetRgb(cr, 30, 90, 168);  // the title strip
    cairo_rectangle(cr, 0, 0, kWidth, kStrip);
    cairo_fill(cr);
    SetRgb(cr, 47, 116, 204);  // its frame
    cairo_set_line_width(cr, 2);
    cairo_rectangle(cr, 1, 1, kWidth - 2, kHeight - 2);
    cairo_stroke(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold 10");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "ozzo notifier", -1);
    SetRgb(cr, 255, 255, 255);
    cairo_move_to(cr, 10, 6);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);

    font = pango_font_description_from_string("Sans 10");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, (kWidth - 20) * PANGO_SCALE);
    pango_layout_set_height(layout, (kHeight - kStrip - 16) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_text(layout, notice->text.c_str(), -1);
    SetRgb(cr, 156, 200, 255);
    cairo_move_to(cr, 10, kStrip + 8);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    return TRUE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer) {
    if (e->keyval == GDK_KEY_Escape || e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter ||
        e->keyval == GDK_KEY_space) {
        gtk_main_quit();
        return TRUE;
    }
    return FALSE;
}

gboolean OnClose(GtkWidget*, GdkEvent*, gpointer) {
    gtk_main_quit();
    return TRUE;
}

gboolean OnClick(GtkWidget*, GdkEventButton*, gpointer) {
    gtk_main_quit();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    const toolargs::Tool tool{"klportal_notify",
                              "usage: klportal_notify [NOTICE...]\n"
                              "The demo portal's notifier: shows NOTICE (the pre-notifier's command line)\n"
                              "in a small window at the bottom right of the screen until Escape, Enter,\n"
                              "Space or a click; without a display it prints the notice.\n"};
    toolargs::HandleStandardAlone(tool, argc, argv);
    // A notice is words; an option is a caller's mistake, not text to show.
    for (int i = 1; i < argc; ++i) {
        if (toolargs::IsOption(argv[i])) return toolargs::UnknownOption(tool, argv[i]);
    }
    Notice notice;
    for (int i = 1; i < argc; ++i) notice.text += (i > 1 ? " " : "") + std::string(argv[i]);
    if (!gtk_init_check(&argc, &argv)) {
        std::printf("klportal_notify: %s\n", notice.text.c_str());
        return 0;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "ozzo notifier");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_widget_set_size_request(window, kWidth, kHeight);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
    g_signal_connect(window, "draw", G_CALLBACK(OnDraw), &notice);
    g_signal_connect(window, "key-press-event", G_CALLBACK(OnKey), nullptr);
    g_signal_connect(window, "button-press-event", G_CALLBACK(OnClick), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnClose), nullptr);
    // Bottom right of the primary screen, 16 pixels from its edges.
    GdkRectangle screen{0, 0, 1024, 768};
    GdkDisplay* display = gdk_display_get_default();
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) {
        gdk_monitor_get_workarea(monitor, &screen);
    } else if (GdkMonitor* first = gdk_display_get_monitor(display, 0)) {
        gdk_monitor_get_workarea(first, &screen);
    }
    gtk_window_move(GTK_WINDOW(window), screen.x + screen.width - kWidth - 16,
                    screen.y + screen.height - kHeight - 16);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
