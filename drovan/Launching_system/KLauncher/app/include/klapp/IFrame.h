// IFrame: the launcher's window as the application sees it. The application
// (CKLApp) drives the frame through these calls from the UI thread, the work
// threads and the download engine's threads; an implementation hands every
// call to its own UI thread where it needs to. Two implementations: the
// headless frame (HeadlessFrame.h), used without a display or with
// PELMORA_HEADLESS=1, and the windowed frame of the GUI library.
//
// Every frame is also the platform window of class "klframewindow"
// (kFrameWindowClass): its id goes to the patcher on its command line, and
// its window procedure passes what it does not handle itself to
// kl::FrameWindowProc (FrameWindowProc.h), which serves patcher records,
// the banner message 1038 and the terminate message 1135.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plat/window.h"

class CKLArgParser;

namespace kl {

inline constexpr char kFrameWindowClass[] = "klframewindow";

// Window messages of the frame (Windows numbers).
inline constexpr uint32_t kMsgShowPage = 1038;   // WM_USER+14: ShowHtml of the script's current page
inline constexpr uint32_t kMsgTerminate = 1135;  // WM_USER+111: end the message loop
inline constexpr uint32_t kMsgCommand = 0x0111;  // WM_COMMAND, low word of wParam = control id

// Control ids.
inline constexpr int kIdStartButton = 31499;
inline constexpr int kIdCancelButton = 31500;
inline constexpr int kIdFirstExtraButton = 31501;
inline constexpr int kIdLastExtraButton = 31510;

// Layout types.
inline constexpr int kLayoutCore = 0;         // 510 x 445
inline constexpr int kLayoutMulticasual = 1;  // 510 x 604

// Message-box types and answers (Windows values).
inline constexpr uint32_t kMbOk = 0x00;
inline constexpr uint32_t kMbYesNo = 0x04;
inline constexpr uint32_t kMbIconError = 0x10;
inline constexpr uint32_t kMbIconQuestion = 0x20;
inline constexpr uint32_t kMbIconWarning = 0x30;
inline constexpr uint32_t kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// The five text lines and the two bars. The bars are named by their
// windows ("Download", "File"); on every road bar 1 (kDownload, over the
// current-file line) shows the current file's part and bar 2 (kFile, over
// the files line) the whole run's part: the launcher's own update fills
// them so, and a patcher's records go to them so (18, the current file's
// or phase's percent, to bar 1; 45, the whole run's, to bar 2).
enum class FrameLine { kStatus, kCurrentFile, kFiles, kSpeed, kTimeLeft };
enum class FrameBar { kDownload, kFile };

class IFrame {
public:
    virtual ~IFrame() = default;

    // Creates the "klframewindow" window (invisible, size 0) on the calling
    // thread, which becomes the UI thread. False when it cannot be made.
    virtual bool Create(const std::string& title) = 0;
    // Builds the controls and the layout from the parser's script
    // (buttons, skin, UI type) and shows the window.
    virtual void BuildUI(CKLArgParser* parser) = 0;
    // The frame window's id; 0 before Create.
    virtual plat::Hwnd Window() const = 0;

    // States.
    virtual void ShowDownloadDialog() = 0;  // Start disabled, both bars 0, raised
    virtual void ShowUpdateDialog() = 0;    // as above, time line for 0 ms
    virtual void ShowReady() = 0;           // Start enabled, both bars 100, time line for 0 ms
    virtual void Hide() = 0;

    // Lines take finished texts (FrameText.h makes them); bars take a
    // percent already limited to 0..100.
    virtual void SetLine(FrameLine line, const std::string& text) = 0;
    virtual void SetBar(FrameBar bar, uint32_t percent) = 0;

    // Shows a page in the next web pane; empty: the script's current page.
    // Called on the UI thread (other threads send kMsgShowPage).
    virtual void ShowHtml(const std::string& page) = 0;
    // Layout switch (kLayoutCore, kLayoutMulticasual).
    virtual void SetLayout(int type) = 0;
    // The first extra button whose caption equals `caption` without regard
    // to case; false when none does.
    virtual bool EnableButton(const std::string& caption, bool on) = 0;
    virtual bool ShowButton(const std::string& caption, bool on) = 0;
    // The caption of the extra button with this control id; "" for none.
    virtual std::string ButtonCaption(int id) const = 0;
    // Editor mode (switch "-u"): opens the skin editor.
    virtual void OpenEditor() = 0;

    // A message box owned by the frame; returns the answer (kIdOk, kIdYes...).
    virtual int MessageBox(const std::string& text, const std::string& caption, uint32_t type) = 0;

    // Runs the UI thread's message loop until the quit message; returns
    // its exit code.
    virtual int RunMessageLoop() = 0;
};

// How the application gets its frame. The default factory makes the
// headless frame; a GUI library registers its own before LauncherMain runs
// (it is used only when a display is there and PELMORA_HEADLESS is not 1).
using FrameFactory = std::function<std::unique_ptr<IFrame>()>;
void RegisterFrameFactory(FrameFactory factory);
// The frame for this run: the registered factory's, unless there is no
// display (DISPLAY and WAYLAND_DISPLAY unset) or PELMORA_HEADLESS=1.
std::unique_ptr<IFrame> MakeFrame();
// True when MakeFrame would try the registered (windowed) factory: a
// display, PELMORA_HEADLESS not 1, and a factory registered.
bool WindowedFrameWanted();

}  // namespace kl
