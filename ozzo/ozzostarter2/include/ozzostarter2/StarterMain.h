// The program's window and message handling: the "PMSTART" window of the
// window service, the chain 3025 -> 3026 -> 3027 it posts itself, message
// 3028 (layouts), 3324, 1135 and 1136, the refresh timer, Enter and Esc, and
// the closing rule. ProgramWindow is the window seam the worker talks to:
// it keeps the install window's content (InstallLayout) and reaches the
// window thread with sent messages; the GTK window draws from the same
// content.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ozzostarter2/InstallLayout.h"
#include "ozzostarter2/StarterFlow.h"
#include "ozzostarter2/StarterWindow.h"
#include "plat/process.h"
#include "plat/window.h"

namespace pmstart {

inline constexpr char kMainWindowClass[] = "PMSTART";
inline constexpr uint32_t kMsgIntake = 3025;
inline constexpr uint32_t kMsgDecide = 3026;
inline constexpr uint32_t kMsgStartWorker = 3027;
inline constexpr uint32_t kMsgQuit = 3324;
inline constexpr uint32_t kMsgCloseStarter = 1135;
inline constexpr uint32_t kMsgStartLauncher = 1136;
// The worker's boxes, shown by the window's thread (this process only).
inline constexpr uint32_t kMsgShowBox = 0x8001;
inline constexpr uintptr_t kRefreshTimer = 500;
inline constexpr uint32_t kRefreshPeriodMs = 180000;

// Windows message numbers the window handles besides the service's own.
inline constexpr uint32_t kWmChar = 0x0102;
inline constexpr uint32_t kWmCommand = 0x0111;
inline constexpr uint32_t kWmSysCommand = 0x0112;
inline constexpr uintptr_t kScClose = 0xF060;

// Whether a message from process `sender` may reach the "PMSTART" window of
// process `self`. A pointer means something only inside its own process, and
// every message the window handles but 1135 and 1136 comes from the starter
// itself (its chain 3025.., layouts 3028, 3324, boxes, timer, keys, buttons,
// WM_CLOSE): from another process only those two pass, and they count only
// from the starter's own family (checked where they are handled), and the
// Enter key (WM_CHAR 13), which only presses Start on the start page: it
// starts what the page already asked for, carries no pointer and ends
// nothing, as a user at the keyboard would. Refused messages are logged and
// ignored.
bool AdmitsMessage(uint32_t message, uintptr_t wParam, uint32_t sender, uint32_t self);

// Whether `pid` is `self` or one of its descendants in the process list
// (the parent chain of `pid` reaches `self`).
bool IsSelfOrDescendant(uint32_t pid, uint32_t self, const std::vector<plat::ProcessEntry>& processes);

// The headless recorder with the install window's content. Layout requests
// from the worker become message 3028 sent to the window; boxes go to the
// dialog service as well (topmost, warning icon); Close posts WM_CLOSE.
class ProgramWindow : public HeadlessStarterWindow {
public:
    void SetLayout(int layout, int stringId) override;
    void StartCounter(bool total, uint64_t bytes) override;
    void AddProgress(uint64_t bytes) override;
    void Box(const std::string& caption, const std::string& text) override;
    void Close() override;
    bool Seen() const override { return seen_.load(); }

    void Attach(plat::Hwnd hwnd) { hwnd_ = hwnd; }
    // Set by the drawn window: a person sees the content.
    void SetSeen(bool seen) { seen_.store(seen); }
    plat::Hwnd hwnd() const { return hwnd_; }
    // Shows a box on the calling (the window's) thread.
    void ShowBoxHere(const std::string& caption, const std::string& text);
    // Message 3028 on the window thread.
    InstallLayout::Effect ApplyLayoutMessage(uint32_t wParam, const char* text);
    // A copy of the content (any thread).
    InstallLayout Content() const;
    int CurrentLayout() const;
    // Called on the worker's thread after the progress counters changed the
    // content (the drawn window repaints); set before the worker starts.
    void SetProgressListener(std::function<void()> listener) { progressListener_ = std::move(listener); }

private:
    void ShowProgressTexts();
    std::function<void()> progressListener_;

    mutable std::mutex contentLock_;
    InstallLayout content_;
    CDownloadProgress total_, file_;
    std::atomic<plat::Hwnd> hwnd_{0};
    std::atomic<bool> seen_{false};
};

class StarterMain {
public:
    StarterMain(CStarterApp& app, ProgramWindow& window, uint32_t refreshPeriodMs = kRefreshPeriodMs);
    ~StarterMain();
    StarterMain(const StarterMain&) = delete;
    StarterMain& operator=(const StarterMain&) = delete;

    // Registers "PMSTART" (once per process), creates the hidden window and
    // posts 3025 for the raw command line. False when the window cannot be
    // made.
    bool Create(std::string rawCommandLine);
    // The message loop until WM_QUIT; its code.
    int Run();
    plat::Hwnd hwnd() const { return hwnd_; }
    StarterFlow& flow() { return flow_; }

    // What the refresh timer runs (PeriodicRefresh by default).
    std::function<void()> refresh;
    // What 3027 runs (the flow's StartWorker by default); true when a
    // worker runs.
    std::function<bool()> startWorker;
    // Makes the "PMSTART" window (a drawn one) whose messages all reach
    // `proc`; empty: a plain window of the window service.
    std::function<plat::Hwnd(const std::string& title, plat::WndProc proc)> makeWindow;

    intptr_t Proc(uint32_t message, uintptr_t wParam, intptr_t lParam);

private:
    // SC_CLOSE: the question while the worker runs; true when the window
    // may close.
    bool MayClose();
    bool FromOwnFamily() const;

    CStarterApp& app_;
    ProgramWindow& window_;
    StarterFlow flow_;
    uint32_t refreshPeriodMs_;
    std::string raw_;
    plat::Hwnd hwnd_ = 0;
    bool workerStarted_ = false;
};

// The program: raw command line (argv[1], more items joined by blanks);
// returns the exit code.
int RunStarter(const std::string& rawCommandLine, const std::string& processCommandLine);
// Why the starter's window could not be made, in words naming the runtime
// folder when that is the cause.
std::string WindowFailure();

}  // namespace pmstart
