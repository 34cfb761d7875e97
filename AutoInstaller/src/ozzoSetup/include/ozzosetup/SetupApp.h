// SetupApp: the ozzoSetup program. A hidden frame window scans the command
// line and runs one job, a setup (CDlgDownload) or an uninstall
// (CDlgUninstall), then ends. Everything runs on the thread that calls
// RunSetupApp, except the download worker, which reaches the dialog only
// through messages.
//
// The dialogs are drawn by forms (plat::controls::ControlWindow, found by
// title) that tests drive: buttons "Cancel", "Uninstall", "Uninstall all",
// one check row per installed set and a "click:<set>" button that clicks
// the row as the list view would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plat/paths.h"
#include "plat/process.h"

namespace plat::controls {
class ControlWindow;
}

namespace ozzosetup {

// Messages.
inline constexpr uint32_t WM_SETUP_STATUS = 1026;   // to the caller: word = status, long as the status says
inline constexpr uint32_t WM_SETUP_DONE = 1027;     // to the caller: the run is over
inline constexpr uint32_t WM_FRAME_START = 1125;    // frame to itself: scan and dispatch
inline constexpr uint32_t WM_DOWNLOAD_NOTE = 1126;  // worker to dialog: 0 total, 3 bytes written
inline constexpr uint32_t WM_FILE_DONE = 1130;      // worker to dialog: files done / files in the set
inline constexpr uint32_t WM_DOWNLOADS_END = 1131;  // worker to dialog: failure flag
inline constexpr uint32_t WM_SETUP_COMPLETE = 1132;
inline constexpr uint32_t WM_UNZIP_NOTE = 1133;
inline constexpr uint32_t WM_DIALOG_START = 1224;   // frame to a dialog: run
inline constexpr uint32_t WM_COMMAND = 0x0111;

// Status codes of WM_SETUP_STATUS.
inline constexpr int kStatusStart = 20;
inline constexpr int kStatusListDownload = 21;
inline constexpr int kStatusListRead = 22;
inline constexpr int kStatusDownloading = 30;
inline constexpr int kStatusInstalling = 40;
inline constexpr int kStatusRebootDeclined = 90;
inline constexpr int kStatusRebooting = 91;
inline constexpr int kStatusDone = 100;
inline constexpr int kStatusFailed = 101;
inline constexpr int kStatusNoDialog = 106;

inline constexpr char kRekindlerName[] = "ozzoRekindler";
inline constexpr char kUninstallTitle[] = "ozzo Auto Installer - Uninstall";

// Seams for tests; the defaults are the program's.
struct AppOptions {
    // Where ozzoRekindler is (the folder of ozzoSetup).
    std::filesystem::path programDir = plat::ProgramDir();
    // Starts a program detached; true when it started.
    std::function<bool(const plat::StartInfo&)> start;
    // False makes the download dialog's creation fail.
    bool downloadDialogCreates = true;
    // Called on the program's thread once the uninstall form is shown; what
    // it clicks is handled after it returns, in order.
    std::function<void(plat::controls::ControlWindow&)> uninstallShown;
    // Called once the download form exists (before the run starts).
    std::function<void(plat::controls::ControlWindow&)> downloadShown;
    // Called on the program's thread just before the worker starts, with
    // the download folder.
    std::function<void(const std::filesystem::path&)> beforeWorker;
    // Called on the worker thread after each file's download (tests cancel here).
    std::function<void()> afterFile;
    // Whether a person can answer the boxes (empty: whether they are shown
    // on a display). Without one, a question whose Yes restarts the machine
    // is never asked: the answer is No.
    std::function<bool()> personPresent;
};

// The exit code of a run that finished everything but the files waiting for
// the next restart, which was not started (no person to agree to it, or the
// person said No).
inline constexpr int kExitRestartNeeded = 3;
// The exit code of a run that found another run under way and did nothing.
// A run holds the lock of its download folder (pelmgr::RunLock) from its
// start to its end, whatever it does (an uninstall too).
inline constexpr int kExitAnotherRun = 4;

// Runs the program on the calling thread until it ends: 0, 1 when the frame
// or the run's lock could not be made (the rights check failed, or the
// download folder that holds the lock cannot be used: SetupFailure says
// why), kExitRestartNeeded, or kExitAnotherRun. With a display, a box also
// says why a run could not start (no lock, another run under way, no main
// window).
int RunSetupApp(const std::vector<std::string>& argv, const AppOptions& options = {});

// What made the last run fail ("what failed: why"), or "" when it went
// through or was cancelled; RunSetupApp's result stays the Windows build's.
std::string SetupFailure();
// Keeps the first failure of a run (program thread).
void NoteSetupFailure(const std::string& what);

// The rights check: an effective root user, or per-user mode (no system
// root), where nothing machine-wide is written. On Windows membership of the
// administrators group passed even for a filtered token.
bool IsAdminOrPowerUser();

// Applies the user's list of renames and deletes left for the next run; an
// entry that fails is logged and named on standard error, and stays listed
// for the next run.
void ApplyPendingRenames();

}  // namespace ozzosetup
