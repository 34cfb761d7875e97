// The drawn form of the patch option dialog: an undecorated GTK window over
// the built-in background picture, with the title, the two check boxes and
// the tiled Close button drawn on one surface (as the launcher's frame
// draws its skin). It drives a CPatchOptionDlg, so loading, saving and the
// front-end message are the headless form's.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "DrovanRpcUsa/PatchOptionDlg.h"
#include "klui/Controls.h"
#include "klui/Picture.h"

namespace drovan::rpc {

// The library's pictures: 105-107 the Close button's normal skin (middle,
// left cap, right cap), 108-110 its pressed skin (middle, left, right),
// 111 the dialog background. An empty surface for another id.
klui::Surface PatchOptionPicture(int id);

// Close's skin: the launcher's tiled push button over this library's pictures.
class CPatchPushButton : public klui::CMPushButton {
protected:
    klui::Surface SkinPiece(int which, bool pressed) const override;
};

class CPatchOptionWindow {
public:
    explicit CPatchOptionWindow(CPatchOptionDlg& dialog);
    ~CPatchOptionWindow();
    CPatchOptionWindow(const CPatchOptionWindow&) = delete;
    CPatchOptionWindow& operator=(const CPatchOptionWindow&) = delete;

    // Loads the options and shows the window centred over its parent's
    // window (when one shows it, plat::SetShownWindow) or the screen, with
    // the keyboard; false when GTK has no display. Keys: Tab and Shift+Tab
    // move a dotted focus through the two boxes and Close, Space ticks the
    // focused box or presses Close, Enter and Escape press Close (the
    // dialog's only way out, which saves).
    bool Open();
    // Runs the main loop until the dialog ends (Close clicked).
    void RunModal();
    GtkWidget* window() const { return window_; }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self);
    static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer self);
    void Draw(cairo_t* cr);
    void DrawCheckBox(cairo_t* cr, int id);
    void DrawFocus(cairo_t* cr);
    void Place();
    // Close: saves and ends the dialog.
    void Finish();

    CPatchOptionDlg& dialog_;
    GtkWidget* window_ = nullptr;
    GMainLoop* loop_ = nullptr;
    klui::CBitmapImage background_;
    klui::FontRecord titleStyle_, normalStyle_;
    klui::CMStatic title_;
    klui::CMButton anteload_, p2p_;
    CPatchPushButton close_;
    bool pressed_ = false;
    GtkWidget* area_ = nullptr;
    int focus_ = kAnteloadId;     // the control keys act on
    bool focusShown_ = false;     // drawn once a key was used, as dialogs do
};

// True when the drawn form can be shown: a display, PELMORA_HEADLESS not "1"
// and GTK starting on it.
bool PatchOptionCanDraw();

}  // namespace drovan::rpc
