#include "klgtk/CKLResEditor.h"

#include <deque>

#include "klapp/LauncherHost.h"
#include "klgtk/CKLFrame.h"
#include "plat/dialogs.h"
#include "place_gtk.h"

namespace klgtk {

namespace {

std::deque<std::optional<std::string>>& FileScript() {
    static std::deque<std::optional<std::string>> q;
    return q;
}

std::deque<std::optional<klui::FontRecord>>& FontScript() {
    static std::deque<std::optional<klui::FontRecord>> q;
    return q;
}

constexpr char kCaption[] = "ResEditor";

GtkWidget* Labelled(GtkGrid* grid, int row, const char* label, GtkWidget* w, int width = 2) {
    GtkWidget* l = gtk_label_new(label);
    gtk_widget_set_halign(l, GTK_ALIGN_START);
    gtk_grid_attach(grid, l, 0, row, 1, 1);
    gtk_grid_attach(grid, w, 1, row, width, 1);
    return w;
}

// A pango size to a logical-font height (negative: character height in pixels).
int HeightOf(const PangoFontDescription* d) {
    int size = pango_font_description_get_size(d);
    double px = pango_font_description_get_size_is_absolute(d) ? size / double(PANGO_SCALE)
                                                               : size / double(PANGO_SCALE) * 96.0 / 72.0;
    return -static_cast<int>(px + 0.5);
}

}  // namespace

void CKLResEditor::ScriptFileChoice(std::optional<std::string> path) { FileScript().push_back(std::move(path)); }

void CKLResEditor::ScriptFontChoice(std::optional<klui::FontRecord> record) { FontScript().push_back(record); }

CKLResEditor::CKLResEditor(CKLFrame* frame) : frame_(frame) {}

CKLResEditor::~CKLResEditor() {
    if (dialog_ != nullptr) gtk_widget_destroy(dialog_);
}

GtkWidget* CKLResEditor::Widget(int id) const {
    for (const Item& i : items_) {
        if (i.id == id) return i.widget;
    }
    return nullptr;
}

void CKLResEditor::Open() {
    if (dialog_ == nullptr) {
        dialog_ = gtk_dialog_new();
        gtk_window_set_title(GTK_WINDOW(dialog_), "Resource Editor");
        if (frame_->window() != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog_), GTK_WINDOW(frame_->window()));
        g_signal_connect(dialog_, "delete-event", G_CALLBACK(OnDelete), this);
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
        gtk_container_set_border_width(GTK_CONTAINER(grid), 8);
        gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), grid);
        GtkGrid* g = GTK_GRID(grid);
        auto button = [this, g](int id, const char* label, int col, int row) {
            GtkWidget* b = gtk_button_new_with_label(label);
            g_object_set_data(G_OBJECT(b), "id", GINT_TO_POINTER(id));
            g_signal_connect(b, "clicked", G_CALLBACK(OnButton), this);
            gtk_grid_attach(g, b, col, row, 1, 1);
            items_.push_back({id, b});
        };
        auto combo = [this](int id) {
            GtkWidget* c = gtk_combo_box_text_new();
            g_object_set_data(G_OBJECT(c), "id", GINT_TO_POINTER(id));
            g_signal_connect(c, "changed", G_CALLBACK(OnCombo), this);
            items_.push_back({id, c});
            return c;
        };
        auto entry = [this](int id, bool editable = true) {
            GtkWidget* e = gtk_entry_new();
            gtk_editable_set_editable(GTK_EDITABLE(e), editable);
            items_.push_back({id, e});
            return e;
        };
        Labelled(g, 0, "UI Style", combo(ed::kUiStyle));
        Labelled(g, 1, "Nation Setting", combo(ed::kNation));
        Labelled(g, 2, "Launcher Banner\n(URL or filepath)", entry(ed::kBanner));
        button(ed::kBannerFind, "Find...", 3, 2);
        button(ed::kBannerApply, "Apply", 4, 2);
        Labelled(g, 3, "Background file", entry(ed::kBackground));
        button(ed::kBackgroundFind, "Find...", 3, 3);
        button(ed::kBackgroundApply, "Apply", 4, 3);
        GtkWidget* track = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
        gtk_scale_set_draw_value(GTK_SCALE(track), FALSE);
        g_signal_connect(track, "value-changed", G_CALLBACK(OnTrack), this);
        items_.push_back({ed::kTrack, track});
        Labelled(g, 4, "Box transparent", track);
        gtk_grid_attach(g, entry(ed::kTrackValue, false), 3, 4, 1, 1);
        button(ed::kBoxApply, "Apply", 4, 4);
        Labelled(g, 5, "Font", combo(ed::kFontKind));
        button(ed::kChangeFont, "Change Font", 3, 5);
        Labelled(g, 6, "Extra button name", entry(ed::kButtonName));
        button(ed::kAddButton, "Add button", 3, 6);
        button(ed::kDeleteButton, "Delete button", 4, 6);
        GtkWidget* list = gtk_list_box_new();
        gtk_widget_set_size_request(list, -1, 90);
        items_.push_back({ed::kButtonList, list});
        gtk_grid_attach(g, list, 1, 7, 2, 1);
        button(ed::kButtonsApply, "Apply", 4, 7);
        button(ed::kGenerate, "Generate kl2", 1, 8);
        button(ed::kClose, "Close", 4, 8);
        gtk_widget_show_all(dialog_);
    }
    gtk_window_move(GTK_WINDOW(dialog_), 0, 0);
    gtk_widget_show(dialog_);
    filling_ = true;
    struct List {
        int id;
        std::vector<const char*> entries;
    };
    for (const List& l : {List{ed::kFontKind, {"Push Buttons", "Information Static", "Other Statics"}},
                          List{ed::kUiStyle, {"Publish Core", "Multi Casual"}},
                          List{ed::kNation, {"Nation 1 (portal site 1)", "Nation 2 (portal site 2)",
                                             "Nation 3 (portal site 3)"}}}) {
        GtkComboBoxText* c = GTK_COMBO_BOX_TEXT(Widget(l.id));
        gtk_combo_box_text_remove_all(c);
        for (const char* e : l.entries) gtk_combo_box_text_append_text(c, e);
        gtk_combo_box_set_active(GTK_COMBO_BOX(c), 0);
    }
    filling_ = false;
    gtk_entry_set_text(GTK_ENTRY(Widget(ed::kBanner)), "about:blank");
}

std::optional<std::string> CKLResEditor::ChooseFile(bool save) {
    if (!FileScript().empty()) {
        auto answer = FileScript().front();
        FileScript().pop_front();
        return answer;
    }
    GtkWidget* chooser = gtk_file_chooser_dialog_new("Choose File", GTK_WINDOW(dialog_),
                                                     save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                     GTK_RESPONSE_ACCEPT, nullptr);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    platgtk::PlaceChooser(GTK_WINDOW(chooser), dialog_);
    std::optional<std::string> path;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            path = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(chooser);
    return path;
}

void CKLResEditor::ChangeFont() {
    int kind = gtk_combo_box_get_active(GTK_COMBO_BOX(Widget(ed::kFontKind)));
    if (kind < 0 || kind > 2) return;
    auto fk = static_cast<klui::FontKind>(kind);
    std::optional<klui::FontRecord> chosen;
    if (!FontScript().empty()) {
        chosen = FontScript().front();
        FontScript().pop_front();
    } else {
        klui::FontRecord record = frame_->model().font(fk);
        GtkWidget* chooser = gtk_font_chooser_dialog_new("Font", GTK_WINDOW(dialog_));
        std::string start = (record.Face().empty() ? std::string("Sans") : record.Face()) + " " +
                            std::to_string(std::abs(record.font.height) * 72 / 96);
        gtk_font_chooser_set_font(GTK_FONT_CHOOSER(chooser), start.c_str());
        platgtk::PlaceChooser(GTK_WINDOW(chooser), dialog_);
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_OK) {
            if (PangoFontDescription* d = gtk_font_chooser_get_font_desc(GTK_FONT_CHOOSER(chooser))) {
                klui::FontRecord r = record;
                r.SetFace(pango_font_description_get_family(d) ? pango_font_description_get_family(d) : "");
                r.font.height = HeightOf(d);
                r.font.weight = pango_font_description_get_weight(d);
                r.font.italic = pango_font_description_get_style(d) != PANGO_STYLE_NORMAL ? 1 : 0;
                pango_font_description_free(d);
                chosen = r;
            }
        }
        gtk_widget_destroy(chooser);
        if (chosen) {
            // The colour goes with the font, as the system font box offers it.
            GtkWidget* colours = gtk_color_chooser_dialog_new("Font colour", GTK_WINDOW(dialog_));
            GdkRGBA rgba{(record.colour & 0xFF) / 255.0, ((record.colour >> 8) & 0xFF) / 255.0,
                         ((record.colour >> 16) & 0xFF) / 255.0, 1.0};
            gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(colours), &rgba);
            platgtk::PlaceChooser(GTK_WINDOW(colours), dialog_);
            if (gtk_dialog_run(GTK_DIALOG(colours)) == GTK_RESPONSE_OK) {
                gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(colours), &rgba);
                chosen->colour = klui::Rgb(static_cast<int>(rgba.red * 255 + 0.5), static_cast<int>(rgba.green * 255 + 0.5),
                                           static_cast<int>(rgba.blue * 255 + 0.5));
            } else {
                chosen.reset();
            }
            gtk_widget_destroy(colours);
        }
    }
    if (chosen) frame_->SetFont(fk, *chosen);
}

std::vector<std::string> CKLResEditor::ButtonNames() const {
    std::vector<std::string> names;
    GtkWidget* list = Widget(ed::kButtonList);
    if (list == nullptr) return names;
    for (int i = 0;; ++i) {
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), i);
        if (row == nullptr) break;
        names.emplace_back(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(row)))));
    }
    return names;
}

klui::SkinEditorState CKLResEditor::State() const {
    klui::SkinEditorState s;
    s.backgroundField = Field(ed::kBackground);
    s.transparencyField = Field(ed::kTrackValue);
    s.push = frame_->model().font(klui::FontKind::kPush);
    s.inform = frame_->model().font(klui::FontKind::kInform);
    s.other = frame_->model().font(klui::FontKind::kOther);
    s.buttons = ButtonNames();
    return s;
}

std::string CKLResEditor::Field(int id) const {
    GtkWidget* w = Widget(id);
    if (w == nullptr) return {};
    if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    if (GTK_IS_COMBO_BOX(w)) return std::to_string(gtk_combo_box_get_active(GTK_COMBO_BOX(w)));
    return {};
}

void CKLResEditor::SetField(int id, const std::string& text) {
    GtkWidget* w = Widget(id);
    if (w != nullptr && GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
}

void CKLResEditor::Select(int id, int index) {
    GtkWidget* w = Widget(id);
    if (w == nullptr) return;
    if (GTK_IS_COMBO_BOX(w)) gtk_combo_box_set_active(GTK_COMBO_BOX(w), index);
    if (GTK_IS_LIST_BOX(w)) {
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(w), index);
        gtk_list_box_select_row(GTK_LIST_BOX(w), row);
    }
}

void CKLResEditor::SetTrack(int value) { gtk_range_set_value(GTK_RANGE(Widget(ed::kTrack)), value); }

void CKLResEditor::Press(int id) {
    switch (id) {
        case ed::kBackgroundFind:
        case ed::kBannerFind:
            if (auto path = ChooseFile(false)) SetField(id == ed::kBannerFind ? ed::kBanner : ed::kBackground, *path);
            break;
        case ed::kBackgroundApply: {
            std::string path = Field(ed::kBackground);
            frame_->SetBackground(path.empty() ? std::nullopt : std::optional<std::string>(path));
            break;
        }
        case ed::kBannerApply:
            frame_->ShowHtml(Field(ed::kBanner));
            break;
        case ed::kBoxApply:
            frame_->SetBoxTransparency(std::atoi(Field(ed::kTrackValue).c_str()));
            break;
        case ed::kChangeFont:
            ChangeFont();
            break;
        case ed::kAddButton: {
            GtkWidget* list = Widget(ed::kButtonList);
            std::string name = Field(ed::kButtonName);
            if (ButtonNames().size() >= 6) {
                plat::MessageBox(frame_->Window(), "No more button available", kCaption, plat::mb::kIconInformation);
            } else if (name.empty()) {
                plat::MessageBox(frame_->Window(), "Input Button name", kCaption, plat::mb::kOk);
            } else {
                GtkWidget* label = gtk_label_new(name.c_str());
                gtk_widget_set_halign(label, GTK_ALIGN_START);
                gtk_widget_show(label);
                gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
            }
            break;
        }
        case ed::kDeleteButton: {
            GtkListBox* list = GTK_LIST_BOX(Widget(ed::kButtonList));
            GtkListBoxRow* row = gtk_list_box_get_selected_row(list);
            if (row == nullptr) {
                plat::MessageBox(frame_->Window(), "Select item on ListBox", kCaption, plat::mb::kOk);
            } else {
                gtk_widget_destroy(GTK_WIDGET(row));
            }
            break;
        }
        case ed::kButtonsApply:
            frame_->RemoveExtraButtons();
            for (const std::string& name : ButtonNames()) frame_->AddExtraButton(name, 60, 23);
            break;
        case ed::kGenerate:
            if (auto path = ChooseFile(true)) klui::WriteSkinFile(*path, State());
            break;
        case ed::kClose:
            if (kl::ILauncherHost* host = kl::LauncherHost()) host->ConfirmClose();
            break;
        default:
            break;
    }
}

void CKLResEditor::OnButton(GtkButton* b, gpointer self) {
    static_cast<CKLResEditor*>(self)->Press(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "id")));
}

void CKLResEditor::OnCombo(GtkComboBox* c, gpointer self) {
    auto* e = static_cast<CKLResEditor*>(self);
    if (e->filling_) return;
    int index = gtk_combo_box_get_active(c);
    if (index < 0) return;
    switch (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(c), "id"))) {
        case ed::kUiStyle: e->frame_->SetLayout(index == 1 ? kl::kLayoutMulticasual : kl::kLayoutCore); break;
        case ed::kNation: e->frame_->SetNation(index + 1); break;
        default: break;
    }
}

void CKLResEditor::OnTrack(GtkRange* r, gpointer self) {
    auto* e = static_cast<CKLResEditor*>(self);
    e->SetField(ed::kTrackValue, std::to_string(static_cast<unsigned>(gtk_range_get_value(r))));
}

gboolean CKLResEditor::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CKLResEditor*>(self)->Press(ed::kClose);
    return TRUE;
}

}  // namespace klgtk
