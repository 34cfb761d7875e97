// CKLApp: the launcher program's one application object. It runs the
// launch from start to end: one instance only, registry options, the
// argument parser, the frame, the common-module stage, the installer or
// updater on a work thread, the action events they raise, the patcher's
// records, and the game start.
//
// The keep-alive hold is a gate: an action event raised on the current
// work thread waits at the gate while a keep-alive wait runs, and the wait
// opens it when its time is over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klapp/IFrame.h"
#include "klapp/LauncherHost.h"
#include "klapp/ProgressSinks.h"
#include "klcore/KLUtil.h"

class CKLArgParser;

namespace plat {
class NamedMutex;
}

namespace kl {

class CKLInstaller;
class CKLUpdater;
class ScriptCalls;

inline constexpr char kInstanceMutex[] = "KLauncher_Prevent_Duplication";
inline constexpr char kOptionsKey[] = "Software\\PelDrovan";
inline constexpr int kExitFailure = 1;  // the launch failed (the cause on stderr)
inline constexpr int kExitUsage = 2;    // the launch argument cannot be used

// The value of every "pub..." key of a game string or command line
// replaced by "***" (login cookies never reach the log).
std::string RedactPubValues(const std::string& text);

// Error-box text for a code ("" when the table has none).
std::string ErrorBoxText(int code, const std::string& moduleFolder);

class CKLApp : public IActionListener, public IRunnable, public ILauncherHost {
public:
    // What the process does around the flow; tests replace them.
    struct Hooks {
        std::function<void()> exitProcess;          // default: end the process with 0, or 1 after a failure
        std::function<std::unique_ptr<IFrame>()> makeFrame;  // default: MakeFrame()
        // A box shown before the frame exists (text, caption, type) -> the
        // answer, or -1 when no box can be shown (the text then goes to
        // standard error only). Default, with the default makeFrame: a box
        // on its own when the windowed frame would be used.
        std::function<int(const std::string&, const std::string&, uint32_t)> standaloneBox;
    };

    explicit CKLApp(Hooks hooks = {});
    ~CKLApp() override;
    static CKLApp* GetInstance();  // the program's application (made by LauncherMain)

    // Start-up over the program's arguments (without the program name).
    // Returns 0 when the flow goes on in the message loop; 1 when the
    // process should end at once (second instance: exit code 0; no temp
    // folder: the failure was shown, Failed() is true).
    int Start(const std::vector<std::string>& args);

    // IActionListener / IRunnable (the refresh ticker).
    void OnAction(ActionRecord record) override;
    void run() override;

    // ILauncherHost.
    void ShowErrorBox(int code) override;
    int ShowMessageBox(const std::string& text, uint32_t type) override;
    void Terminate() override;
    ProgressSinks* Sinks() override { return &sinks_; }
    TransferMeter* Meter() override { return &meter_; }
    plat::Hwnd FrameWindow() override { return frame_ ? frame_->Window() : 0; }
    bool DoNotDownloadInstaller() override { return noInstallerDownload_; }
    std::string TamvexLogPath() override { return tamvexLogPath_; }
    void SetPatcherPid(uint32_t pid) override { patcherPid_.store(pid); }
    int ShowPage(const std::string& page) override;
    std::string CurrentPage() override;
    int StartKeepAlive(int seconds) override;
    void ChangeUI(int type) override;
    int EnableButton(const std::string& caption, bool on) override;
    int ShowButton(const std::string& caption, bool on) override;
    intptr_t OnPatcherMessage(const plat::CopyData& data, uint32_t senderPid) override;
    void RunGame() override;
    int ConfirmClose() override;
    void RunButtonAction(const std::string& caption) override;

    void ReadyToRun();
    void CancelByUser();
    void StartUpdater();
    void MarkPatcherEnded();
    void SuspendWork();
    void ResumeWork();

    IFrame* Frame() { return frame_.get(); }
    CKLArgParser* GetArgParser() { return parser_.get(); }
    CKLUpdater* Updater() { return updater_.get(); }
    ScriptCalls* Calls() { return calls_.get(); }
    // Position logs sent so far, in order (for tests and the demo).
    std::vector<std::string> PositionLogs() const;
    bool Ended() const { return ended_.load(); }
    // The process's exit code: 0, or once a failure of the launch was shown
    // (an error box, or the patcher's failed end) 1, or 2 when the launch
    // argument was unusable; the first failure decides.
    int ExitCode() const { return exitCode_.load(); }
    bool Failed() const { return ExitCode() != 0; }
    // The cause in words of the failure about to be shown, for standard
    // error (taken by the next error box).
    void NoteCause(const std::string& cause);
    // Waits until the work thread has ended (tests).
    void WaitForWork();

private:
    enum class Work { kNone, kInstaller, kUpdater };
    void ReadRegistryOptions();
    void PositionLog(const char* stage);
    void Hold();
    void RunEvent(const char* group);
    void SetStatus(int stringId);
    void StartInstaller();
    void SetExitCode(int code);
    void ReportFailure(const std::string& boxText);

    Hooks hooks_;
    std::unique_ptr<plat::NamedMutex> instance_;
    std::unique_ptr<CKLArgParser> parser_;
    std::unique_ptr<CKLInstaller> installer_;
    std::unique_ptr<CKLUpdater> updater_;
    std::unique_ptr<ScriptCalls> calls_;
    std::unique_ptr<IFrame> frame_;
    IFrame* framePtr_ = nullptr;  // what the sinks draw on
    TransferMeter meter_;
    std::atomic<int> refresh_{1};
    ProgressSinks sinks_;
    std::thread installerThread_;
    std::thread updaterThread_;
    std::atomic<Work> current_{Work::kNone};
    std::thread::id currentId_;

    std::atomic<int> exitCode_{0};
    std::mutex causeLock_;
    std::string cause_;

    // Keep-alive hold.
    std::mutex gateLock_;
    std::condition_variable gateChanged_;
    bool gateClosed_ = false;
    bool keepAliveRunning_ = false;
    bool keepAlivePending_ = false;
    std::thread keepAlive_;

    std::thread ticker_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> patcherPid_{0};
    std::atomic<bool> ended_{false};

    bool debug_ = false;
    bool noInstallerDownload_ = false;
    bool storeLog_ = false;
    bool tamvexLog_ = false;
    std::string tamvexLogPath_;
    std::mutex pageLock_;
    std::string currentPage_;
    mutable std::mutex logsLock_;
    std::vector<std::string> positionLogs_;
};

// The program: Start, then the frame's message loop. Returns the exit code.
int LauncherMain(int argc, char** argv);

}  // namespace kl
