// CKLResEditor: the skin editor, a modeless GtkDialog "Resource Editor" for
// script authors. It previews every change on the live frame and writes
// the skin elements to a file on "Generate kl2"; nothing else is stored.
//
// Its file and font choosers can be scripted (tests): a scripted answer is
// taken instead of showing the chooser. Message boxes go through
// plat/dialogs.h (scriptable as well). GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "klui/FontRecord.h"
#include "klui/SkinFile.h"

namespace klgtk {

class CKLFrame;

// Control ids of the dialog.
namespace ed {
inline constexpr int kUiStyle = 1084, kNation = 1085;
inline constexpr int kBanner = 1010, kBannerFind = 1064, kBannerApply = 1065;
inline constexpr int kBackground = 1047, kBackgroundFind = 1050, kBackgroundApply = 1051;
inline constexpr int kTrack = 1070, kTrackValue = 1071, kBoxApply = 1056;
inline constexpr int kFontKind = 1057, kChangeFont = 1058;
inline constexpr int kButtonName = 1069, kAddButton = 1075, kDeleteButton = 1077, kButtonList = 1081;
inline constexpr int kButtonsApply = 1083, kGenerate = 1061, kClose = 1059;
}  // namespace ed

class CKLResEditor {
public:
    explicit CKLResEditor(CKLFrame* frame);
    ~CKLResEditor();
    CKLResEditor(const CKLResEditor&) = delete;
    CKLResEditor& operator=(const CKLResEditor&) = delete;

    // Makes the dialog on the first call; every call moves it to the
    // screen's top-left corner, shows it and resets the lists.
    void Open();
    GtkWidget* dialog() const { return dialog_; }

    // Scripted answers for the next choosers (nullopt: cancelled).
    static void ScriptFileChoice(std::optional<std::string> path);
    static void ScriptFontChoice(std::optional<klui::FontRecord> record);

    // What a click on a button of that id does.
    void Press(int id);
    // Text of an entry; a combo's or list's selected index as text.
    std::string Field(int id) const;
    void SetField(int id, const std::string& text);
    void Select(int id, int index);  // combos and the button list
    void SetTrack(int value);
    std::vector<std::string> ButtonNames() const;
    // The state "Generate kl2" writes.
    klui::SkinEditorState State() const;

private:
    GtkWidget* Widget(int id) const;
    std::optional<std::string> ChooseFile(bool save);
    void ChangeFont();
    static void OnButton(GtkButton* b, gpointer self);
    static void OnCombo(GtkComboBox* c, gpointer self);
    static void OnTrack(GtkRange* r, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    CKLFrame* frame_;
    GtkWidget* dialog_ = nullptr;
    struct Item {
        int id;
        GtkWidget* widget;
    };
    std::vector<Item> items_;
    bool filling_ = false;  // list resets do not count as user choices
};

}  // namespace klgtk
