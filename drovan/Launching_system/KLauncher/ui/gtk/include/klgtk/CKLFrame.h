// CKLFrame: the launcher's window on GTK 3, the windowed kl::IFrame. One
// borderless, round-cornered window of fixed size whose surface draws the
// skin and the owner-drawn controls (klui::KLFrameModel), with the two web
// panes on top. It is also the platform window "klframewindow" whose id
// the patcher gets: a GLib source serves that window's queue on the GTK
// thread, and its procedure is the frame seam's kl::FrameWindowProc
// (patcher records, page requests 1038, terminate 1135, button commands).
//
// Threads: only the GTK thread touches widgets. Lines, bars, states and
// button switches may be called from any thread: they hand their update to
// the GTK thread and return (updates keep their order).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "klapp/IFrame.h"
#include "klgtk/CMWebControl.h"
#include "klui/KLFrameModel.h"
#include "plat/window.h"

namespace klgtk {

class CKLResEditor;

// The window's outline: a rectangle of the size with its corners cut along
// 9 x 9 ellipses, or ellipses of the size given (the caller destroys the
// region).
cairo_region_t* RoundedRegion(int width, int height, int ellipseWidth = 9, int ellipseHeight = 9);

class CKLFrame : public kl::IFrame {
public:
    CKLFrame();
    ~CKLFrame() override;
    CKLFrame(const CKLFrame&) = delete;
    CKLFrame& operator=(const CKLFrame&) = delete;

    // --- kl::IFrame ---
    // GTK thread, after gtk_init: the platform window and the hidden GTK window.
    bool Create(const std::string& title) override;
    // The skin from the parser's script (background fetched), its nation
    // from the service code; then the window shows, centred.
    void BuildUI(CKLArgParser* parser) override;
    plat::Hwnd Window() const override { return hwnd_; }
    void ShowDownloadDialog() override;
    void ShowUpdateDialog() override;
    void ShowReady() override;
    void Hide() override;
    void SetLine(kl::FrameLine line, const std::string& text) override;
    void SetBar(kl::FrameBar bar, uint32_t percent) override;
    // GTK thread; an empty page is the application's current page.
    void ShowHtml(const std::string& page) override;
    void SetLayout(int type) override;
    bool EnableButton(const std::string& caption, bool on) override;
    bool ShowButton(const std::string& caption, bool on) override;
    std::string ButtonCaption(int id) const override;
    // Opens the skin editor; the application then shows the download
    // state and the current page.
    void OpenEditor() override;
    int MessageBox(const std::string& text, const std::string& caption, uint32_t type) override;
    int RunMessageLoop() override;

    // --- GTK thread ---
    // The build sequence from a skin already read.
    void BuildUI(const klui::Skin& skin);
    GtkWidget* window() const { return window_; }
    klui::KLFrameModel& model() { return model_; }
    CMWebControl& paneA() { return paneA_; }
    CMWebControl& paneB() { return paneB_; }
    CKLResEditor* editor() const { return editor_.get(); }
    // Editor operations: each previews on the frame at once.
    bool SetBackground(const std::optional<std::string>& path);
    void SetBoxTransparency(int percent);
    void SetFont(klui::FontKind kind, const klui::FontRecord& record);
    void RemoveExtraButtons();
    void AddExtraButton(const std::string& caption, int width, int height);
    void SetNation(int nation);
    // Repaints the surface and refreshes the active pane.
    void Repaint();
    // Pointer moves in screen coordinates (the version corner).
    void PointerAt(int rootX, int rootY);
    // A click on a control id, as the pointer makes it: WM_COMMAND to the window.
    void Click(int id);

private:
    void ApplySize();
    void PlacePanes();
    void Raise();
    void Post(std::function<void(CKLFrame&)> fn);
    void RememberCaptions();
    int ButtonCaptionIndex(const std::string& caption) const;
    void ChangeUI(int type);
    static void OnAllocate(GtkWidget* window, GdkRectangle*, gpointer self);
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self);

    klui::KLFrameModel model_;
    CMWebControl paneA_, paneB_;
    plat::Hwnd hwnd_ = 0;
    guint queueSource_ = 0;
    int exitCode_ = 0;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    GtkWidget* surface_ = nullptr;
    int pressed_ = 0;
    std::unique_ptr<CKLResEditor> editor_;
    // Captions of the extra buttons for callers on other threads.
    mutable std::mutex captionsLock_;
    std::vector<std::string> captions_;
    // Updates queued from other threads check it before touching the frame.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Makes the GTK frame the program's windowed frame (kl::RegisterFrameFactory);
// the factory gives none when GTK cannot start.
void RegisterGtkFrame();

}  // namespace klgtk
