// CKLFrame: the launcher's window on GTK 3. One borderless, round-cornered
// window of fixed size whose surface draws the skin and the owner-drawn
// controls (klui::KLFrameModel), with the two web panes on top. It is also
// the platform window "klframewindow" whose id the patcher gets: a GLib
// source serves that window's queue on the GTK thread, so patcher records
// (WM_COPYDATA), page requests (1038) and the terminate message (1135)
// arrive there.
//
// Threads: only the GTK thread touches widgets. The line setters, the
// states and ShowPage may be called from any thread: they hand their
// update to the GTK thread and return (updates keep their order).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "klgtk/CMWebControl.h"
#include "klui/KLFrameModel.h"
#include "klui/ProgressSinks.h"
#include "plat/window.h"

namespace klgtk {

inline constexpr uint32_t kMsgShowPage = plat::wm::kUser + 14;   // 1038
inline constexpr uint32_t kMsgTerminate = plat::wm::kUser + 111;  // 1135

// What the frame asks of the application; called on the GTK thread.
class IFrameCommands {
public:
    virtual ~IFrameCommands() = default;
    virtual void RunGame() = 0;                                // Start
    virtual void ConfirmClose() = 0;                           // Cancel, window close
    virtual void ButtonAction(const std::string& caption) = 0;  // an extra button
    // A patcher's record; the answer goes back to the sender.
    virtual intptr_t PatcherMessage(uint32_t sender, const plat::CopyData& record) = 0;
    // The script's current page (ShowHtml without a page).
    virtual std::string CurrentPage() = 0;
};

class CKLResEditor;

// The window's outline: a rectangle of the size with its corners cut along
// 9 x 9 ellipses (the caller destroys the region).
cairo_region_t* RoundedRegion(int width, int height);

class CKLFrame : public klui::IFrameLines {
public:
    // `commands` is not owned and may be null (nothing happens on clicks).
    CKLFrame(IFrameCommands* commands, klui::FrameLabels labels = {}, std::string title = "KLauncher");
    ~CKLFrame() override;
    CKLFrame(const CKLFrame&) = delete;
    CKLFrame& operator=(const CKLFrame&) = delete;

    // GTK thread, after gtk_init: the platform window and the hidden GTK
    // window. False when either cannot be made.
    bool Create();
    // The build sequence: controls, skin, layout, background, size, fonts,
    // extra buttons; then the window shows, centred.
    void BuildUI(const klui::Skin& skin);
    uint32_t hwnd() const { return hwnd_; }
    GtkWidget* window() const { return window_; }
    klui::KLFrameModel& model() { return model_; }
    CMWebControl& paneA() { return paneA_; }
    CMWebControl& paneB() { return paneB_; }
    IFrameCommands* commands() const { return commands_; }

    // --- any thread ---
    void SetStatus(const std::string& text) override;
    void SetCurrentFile(const std::string& name) override;
    void SetFiles(int done, int total) override;
    void SetSpeed(uint32_t bytesPerMs) override;
    void SetTimeLeft(uint32_t ms) override;
    void SetTimeLeftWithSizes(uint32_t ms, uint32_t done, uint32_t total) override;
    void SetBar1(int value) override;
    void SetBar2(int value) override;
    void ShowDownloadDialog();
    void ShowUpdateDialog();
    void ShowReady();
    void Hide();
    void EnableButton(int id, bool enable);
    void ShowButton(int id, bool show);
    // Changes the banner to the script's current page, on the GTK thread.
    void ShowPage();

    // --- GTK thread ---
    // The page, or the application's current page when none.
    void ShowHtml(const std::optional<std::string>& page);
    void ChangeUI(int type);
    // Editor operations.
    bool SetBackground(const std::optional<std::string>& path);
    void SetBoxTransparency(int percent);
    void SetFont(klui::FontKind kind, const klui::FontRecord& record);
    void RemoveExtraButtons();
    void AddExtraButton(const std::string& caption, int width, int height);
    void SetNation(int nation);
    // Opens the skin editor (editor mode): then the download state and the
    // current page.
    CKLResEditor* OpenEditor();
    CKLResEditor* editor() const { return editor_.get(); }

    // Repaints the surface and refreshes the active pane.
    void Repaint();
    // Pointer moves in screen coordinates (the version corner).
    void PointerAt(int rootX, int rootY);
    // A click on a control id, as the pointer would make it.
    void Click(int id);

private:
    void ApplySize();
    void Post(std::function<void(CKLFrame&)> fn);
    intptr_t WindowProc(plat::Hwnd h, uint32_t msg, uintptr_t w, intptr_t l);
    void PlacePanes();
    void Raise();
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

    IFrameCommands* commands_;
    std::string title_;
    klui::KLFrameModel model_;
    CMWebControl paneA_, paneB_;
    plat::Hwnd hwnd_ = 0;
    guint queueSource_ = 0;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    GtkWidget* surface_ = nullptr;
    int pressed_ = 0;
    std::unique_ptr<CKLResEditor> editor_;
    // Updates queued from other threads check it before touching the frame.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace klgtk
