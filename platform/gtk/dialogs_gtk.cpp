// GTK 3 message boxes and prompts for plat/dialogs.h. Built as its own
// library (libplatform_gtk.so) and loaded by libplatform.so only when a
// display is present, so headless programs never load GTK.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "place_gtk.h"

namespace {

// Box types and answers, Windows values (see plat/dialogs.h).
enum : unsigned { kOk, kOkCancel, kAbortRetryIgnore, kYesNoCancel, kYesNo, kRetryCancel };
enum : int { kIdOk = 1, kIdCancel = 2, kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7 };

bool Ready() {
    static int state = -1;  // -1 unknown, 0 no display, 1 ready
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

GtkMessageType MessageType(unsigned type) {
    switch (type & 0xF0) {
        case 0x10: return GTK_MESSAGE_ERROR;
        case 0x20: return GTK_MESSAGE_QUESTION;
        case 0x30: return GTK_MESSAGE_WARNING;
        case 0x40: return GTK_MESSAGE_INFO;
        default: return GTK_MESSAGE_OTHER;
    }
}

// The label that holds a message box's text.
GtkWidget* MessageLabel(GtkWidget* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* label = children != nullptr && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return label;
}

// A text taller than the work area scrolls inside the box, so that the
// box and its buttons stay whole on the screen however long the text is
// (the box cannot be made smaller than its text otherwise). A box that
// fits is left as it is. The scrolled part takes no keyboard focus: Tab
// still goes from button to button (the wheel scrolls the text).
void ScrollLongText(GtkWidget* dialog, unsigned long owner) {
    const int room = platgtk::PlacementFor(owner).area.height;
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(dialog, nullptr, &natural);
    if (natural.height <= room) return;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* label = MessageLabel(dialog);
    if (label == nullptr) return;
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    gtk_widget_set_can_focus(scrolled, FALSE);
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(area), label);
    gtk_container_add(GTK_CONTAINER(scrolled), label);
    g_object_unref(label);
    if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scrolled))) gtk_widget_set_can_focus(viewport, FALSE);
    gtk_widget_set_can_focus(label, FALSE);
    gtk_box_pack_start(GTK_BOX(area), scrolled, TRUE, TRUE, 0);
    gtk_box_reorder_child(GTK_BOX(area), scrolled, 0);
    gtk_widget_show_all(scrolled);
    // The text takes what the rest of the box leaves of the work area.
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), room);
    gtk_widget_get_preferred_size(dialog, nullptr, &natural);
    if (natural.height > room) {
        constexpr int kLeastText = 48;  // a few lines, whatever the rest of the box takes
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled),
                                                   std::max(kLeastText, room - (natural.height - room)));
    }
}

}  // namespace

// Opens the display once for the whole process (plat/display.h): 1 when
// the toolkit runs on it, 0 when the server refused us or GTK cannot start.
extern "C" __attribute__((visibility("default"))) int plat_gtk_open_display() { return Ready() ? 1 : 0; }

// `owner`: the X11 window the box opens centred over (0: the screen).
extern "C" __attribute__((visibility("default"))) int plat_gtk_message_box_over(const char* text,
                                                                                 const char* caption, unsigned type,
                                                                                 unsigned long owner) {
    if (!Ready()) return -1;
    struct Button {
        const char* label;
        int id;
    };
    static const Button kButtons[][3] = {
        {{"_OK", kIdOk}, {nullptr, 0}, {nullptr, 0}},
        {{"_OK", kIdOk}, {"_Cancel", kIdCancel}, {nullptr, 0}},
        {{"_Abort", kIdAbort}, {"_Retry", kIdRetry}, {"_Ignore", kIdIgnore}},
        {{"_Yes", kIdYes}, {"_No", kIdNo}, {"_Cancel", kIdCancel}},
        {{"_Yes", kIdYes}, {"_No", kIdNo}, {nullptr, 0}},
        {{"_Retry", kIdRetry}, {"_Cancel", kIdCancel}, {nullptr, 0}},
    };
    unsigned kind = type & 0xF;
    if (kind > kRetryCancel) kind = kOk;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageType(type), GTK_BUTTONS_NONE, "%s",
                                               text != nullptr ? text : "");
    gtk_window_set_title(GTK_WINDOW(dialog), caption != nullptr ? caption : "");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), (type & 0x40000) != 0);
    // Escape and the window manager's close answer as the box's way out: its
    // Cancel, else its No (a question is never answered Yes by Escape), else
    // its first button.
    int escape = kButtons[kind][0].id;
    for (const Button& b : kButtons[kind]) {
        if (b.label == nullptr) break;
        gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.id);
        if (b.id == kIdCancel || (b.id == kIdNo && escape != kIdCancel)) escape = b.id;
    }
    unsigned def = (type & 0xF00) >> 8;
    if (def < 3 && kButtons[kind][def].label != nullptr) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kButtons[kind][def].id);
    }
    // Words wrap as before; a word wider than a line (a long token or file
    // name without a break) is broken between two characters, or it would
    // make the box as wide as itself, its buttons off the screen.
    if (GtkWidget* label = MessageLabel(dialog)) gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    ScrollLongText(dialog, owner);
    platgtk::PlaceOver(GTK_WINDOW(dialog), owner);
    platgtk::FocusWhenMapped(dialog);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return response > 0 ? response : escape;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_prompt_over(const char* text, const char* caption,
                                                                            const char* initial, char** out,
                                                                            unsigned long owner) {
    *out = nullptr;
    if (!Ready()) return -1;
    GtkWidget* dialog = gtk_dialog_new_with_buttons(caption != nullptr ? caption : "", nullptr, GTK_DIALOG_MODAL,
                                                    "_OK", GTK_RESPONSE_OK, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    nullptr);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new(text != nullptr ? text : ""));
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), initial != nullptr ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_widget_show_all(area);
    platgtk::PlaceOver(GTK_WINDOW(dialog), owner);
    platgtk::FocusWhenMapped(dialog);
    gtk_widget_show_all(dialog);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    int rc = 0;
    if (response == GTK_RESPONSE_OK) {
        *out = strdup(gtk_entry_get_text(GTK_ENTRY(entry)));
        rc = 1;
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return rc;
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_free(char* text) { std::free(text); }

extern "C" __attribute__((visibility("default"))) int plat_gtk_choose_folder_over(const char* title,
                                                                                   const char* /*caption*/,
                                                                                   const char* initial, char** out,
                                                                                   unsigned long owner) {
    *out = nullptr;
    if (!Ready()) return -1;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title != nullptr ? title : "", nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    if (initial != nullptr && *initial != '\0') {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    platgtk::PlaceChooser(GTK_WINDOW(dialog), owner);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    int rc = 0;
    if (response == GTK_RESPONSE_OK) {
        if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            *out = strdup(chosen);
            g_free(chosen);
            rc = 1;
        }
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return rc;
}

namespace {

struct ProgressWindow {
    GtkWidget* window = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* counter = nullptr;
    GtkWidget* item = nullptr;
};

void Pump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* plat_gtk_progress_open(const char* title, const char* text) {
    if (!Ready()) return nullptr;
    auto* p = new ProgressWindow;
    p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(p->window), title != nullptr ? title : "");
    gtk_window_set_default_size(GTK_WINDOW(p->window), 320, -1);
    gtk_window_set_resizable(GTK_WINDOW(p->window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(p->window), FALSE);
    gtk_window_set_position(GTK_WINDOW(p->window), GTK_WIN_POS_CENTER);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(column), 10);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = gtk_label_new(text != nullptr ? text : "");
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    p->counter = gtk_label_new("0/0");
    gtk_label_set_xalign(GTK_LABEL(p->counter), 1.0f);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), p->counter, FALSE, FALSE, 0);
    p->bar = gtk_progress_bar_new();
    p->item = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(p->item), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(p->item), PANGO_ELLIPSIZE_MIDDLE);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), p->bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), p->item, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(p->window), column);
    gtk_widget_show_all(p->window);
    Pump();
    return p;
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_progress_update(void* handle, int done, int total,
                                                                                 const char* item) {
    auto* p = static_cast<ProgressWindow*>(handle);
    if (p == nullptr) return;
    const double fraction = total > 0 ? static_cast<double>(done) / total : 0.0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p->bar), fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction));
    char counter[32];
    g_snprintf(counter, sizeof(counter), "%d/%d", done, total);
    gtk_label_set_text(GTK_LABEL(p->counter), counter);
    gtk_label_set_text(GTK_LABEL(p->item), item != nullptr ? item : "");
    Pump();
}

extern "C" __attribute__((visibility("default"))) void plat_gtk_progress_close(void* handle) {
    auto* p = static_cast<ProgressWindow*>(handle);
    if (p == nullptr) return;
    gtk_widget_destroy(p->window);
    Pump();
    delete p;
}
