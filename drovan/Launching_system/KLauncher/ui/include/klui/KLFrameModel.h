// KLFrameModel: everything of the launcher's frame window that is not a
// widget: layout, the composed skin picture, the controls and their lines,
// the visible states, the two-pane page switch and the version corner.
// The GTK frame (klgtk/CKLFrame.h) owns one, draws it with Render and
// turns its pane requests into web views. All calls belong to one thread
// (the GTK thread); nothing here locks.
#pragma once

#include <cairo.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "klapp/IFrame.h"
#include "klcore/LaunchScript.h"
#include "klui/Controls.h"
#include "klui/FontRecord.h"
#include "klui/Picture.h"

namespace klui {

// Control ids (the buttons' are the frame seam's).
namespace ctl {
inline constexpr int kWebPane = 31402;
inline constexpr int kBar1 = 31403;
inline constexpr int kBar2 = 31404;
inline constexpr int kCurrentFile = 31451;
inline constexpr int kFiles = 31452;
inline constexpr int kSpeed = 31453;
inline constexpr int kTime = 31454;
inline constexpr int kStatus = 31455;
inline constexpr int kStart = kl::kIdStartButton;
inline constexpr int kCancel = kl::kIdCancelButton;
inline constexpr int kFirstExtra = kl::kIdFirstExtraButton;
inline constexpr int kLastExtra = kl::kIdLastExtraButton;  // so at most ten extra buttons
}  // namespace ctl

// Font kinds: push (Cancel and extra buttons), inform (status line), other
// (the four other lines).
enum class FontKind { kPush = 0, kInform = 1, kOther = 2 };

// The version text's colour and the corner that shows it.
inline constexpr uint32_t kVersionColour = Rgb(223, 117, 77);

// A web pane as the frame drives it.
class IWebPane {
public:
    virtual ~IWebPane() = default;
    virtual void Navigate(const std::string& url) = 0;
    virtual void Show(bool visible) = 0;
    virtual void Refresh() = 0;
};

// The skin as read from the script's ui element.
struct Skin {
    std::optional<std::string> background;  // local picture file
    int boxTransparency = 0;                // 0..100
    std::optional<FontRecord> push, inform, other;
    std::vector<ScriptButton> buttons;
    int uiType = 0;  // 0 core, 1 multicasual
    int nation = 1;
};

// Reads the skin elements of a loaded script (the background fetched when
// `fetchBackground`). A font element that is missing leaves its record out.
Skin ReadSkin(LaunchScript& script, bool fetchBackground);

struct PaneRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class KLFrameModel {
public:
    // Captions and first texts come from the launcher's string table.
    KLFrameModel();
    KLFrameModel(const KLFrameModel&) = delete;
    KLFrameModel& operator=(const KLFrameModel&) = delete;

    // The build sequence without the window itself: controls, nation,
    // pictures, box alpha, layout, background, fonts, extra buttons.
    void BuildUI(const Skin& skin);

    void SetNation(int nation);
    int nation() const { return nation_; }
    void SetLayout(int type);
    // Layout switch at run time: lays out and returns to the default background.
    void ChangeUI(int type);
    // A picture file, or none for the default. False (and the default
    // background, with a warning line) when the file does not load.
    bool SetBackground(const std::optional<std::string>& path);
    bool HasSkinBackground() const { return skinBackground_.Loaded(); }
    void SetBoxTransparency(int percent);
    int boxAlpha() const { return boxAlpha_; }
    void SetFont(FontKind kind, const FontRecord& record);
    const FontRecord& font(FontKind kind) const;
    void RemoveExtraButtons();
    // Appends a button after the others; false when ten exist already.
    bool AddExtraButton(const std::string& caption, int width, int height);
    const std::vector<std::unique_ptr<CMPushButton>>& extraButtons() const { return extra_; }
    void Compose();

    // Lines take finished texts (klapp/FrameText.h makes them).
    void SetLine(kl::FrameLine line, const std::string& text);
    CMStatic& line(kl::FrameLine line);
    void SetBar(kl::FrameBar bar, int value) { (bar == kl::FrameBar::kDownload ? bar1_ : bar2_).SetPosition(value); }
    void SetBar1(int value) { bar1_.SetPosition(value); }
    void SetBar2(int value) { bar2_.SetPosition(value); }

    // Visible states (the raising of the window is the view's part).
    void ShowDownloadDialog();
    void ShowUpdateDialog();
    void ShowReady();

    // Pages: the two panes alternate so the old page never flashes.
    void SetPanes(IWebPane* a, IWebPane* b) {
        paneA_ = a;
        paneB_ = b;
    }
    enum class Active { kNone, kA, kB };
    void ShowHtml(const std::string& page);
    Active activePane() const { return active_; }
    // Refreshes the active pane's page.
    void RefreshActive();
    PaneRect paneRect() const { return pane_; }

    // Version corner: the pointer (screen coordinates) against the window
    // at (wx, wy) of client width cw. True when the view must repaint.
    bool TrackVersionCorner(int px, int py, int wx, int wy, int cw);
    bool versionShown() const { return versionShown_; }
    void SetVersionText(const std::string& text) { versionText_ = text; }
    const std::string& versionText() const { return versionText_; }

    // The whole client area: the composed picture, lines, bars, buttons
    // and the version text. `pressedId` draws that button pressed.
    void Render(cairo_t* cr, int pressedId = 0);
    // The button (Start, Cancel or extra) under a client point, or 0.
    int ButtonAt(int x, int y) const;
    // The caption of an extra button id, or nullopt.
    std::optional<std::string> ExtraCaption(int id) const;

    int width() const { return width_; }
    int height() const { return height_; }
    cairo_surface_t* memoryPicture() const { return memory_.get(); }
    // The skin's colour (0x00RRGGBB): the mean of the composed picture, the
    // window's fill before its first paint.
    uint32_t BackdropColour();

    CMPushButton& cancel() { return cancel_; }
    CMStartButton& start() { return start_; }
    CMStatic& statusLine() { return status_; }
    CMStatic& currentFileLine() { return currentFile_; }
    CMStatic& filesLine() { return files_; }
    CMStatic& speedLine() { return speed_; }
    CMStatic& timeLine() { return time_; }
    CMProgressBar& bar1() { return bar1_; }
    CMProgressBar& bar2() { return bar2_; }

private:
    void CreateControls();
    void AttachBackground();

    int width_ = 510;
    int height_ = 445;
    int offset_ = 0;
    int nation_ = 0;
    Surface memory_;
    CBitmapImage skinBackground_;
    CTileImage defaultBackground_;
    CTileImage box_;
    CBitmapImage logo_;
    std::vector<std::unique_ptr<CMPushButton>> extra_;
    CMPushButton cancel_;
    CMStartButton start_;
    CMStatic status_, currentFile_, files_, speed_, time_;
    CMProgressBar bar1_, bar2_;
    IWebPane* paneA_ = nullptr;
    IWebPane* paneB_ = nullptr;
    Active active_ = Active::kNone;
    PaneRect pane_{12, 35, 486, 184};
    int boxAlpha_ = 255;
    bool versionShown_ = false;
    std::string versionText_;
    FontRecord push_ = FontRecord::Default();
    FontRecord inform_ = FontRecord::Default();
    FontRecord other_ = FontRecord::Default();
    bool built_ = false;
};

}  // namespace klui
