// GTK 3 message boxes and prompts for plat/dialogs.h. Built as its own
// library (libplatform_gtk.so) and loaded by libplatform.so only when a
// display is present, so headless programs never load GTK.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int plat_gtk_message_box(const char* text, const char* caption,
                                                                            unsigned type) {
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
    int fallback = kButtons[kind][0].id;
    for (const Button& b : kButtons[kind]) {
        if (b.label == nullptr) break;
        gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.id);
        if (b.id == kIdCancel) fallback = kIdCancel;
    }
    unsigned def = (type & 0xF00) >> 8;
    if (def < 3 && kButtons[kind][def].label != nullptr) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kButtons[kind][def].id);
    }
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return response > 0 ? response : fallback;
}

extern "C" __attribute__((visibility("default"))) int plat_gtk_prompt(const char* text, const char* caption,
                                                                       const char* initial, char** out) {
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
