// The application object and the hidden main frame.
#include "ozzosetup/SetupApp.h"

#include <cstdio>
#include <string>

#include "Dialogs.h"
#include "ozzosetup/Strings.h"
#include "pelmgr/Download.h"
#include "pelmgr/SetupLog.h"
#include "plat/dialogs.h"
#include "plat/namedmutex.h"
#include "plat/paths.h"
#include "plat/restart.h"
#include "plat/sysinfo.h"

namespace ozzosetup {
namespace {

plat::Hwnd g_frame = 0;
std::string g_failure;

void Report(int code) { pelmgr::ReportErrorCounter(code); }

class CMainFrame {
public:
    CMainFrame(std::vector<std::string> argv, const AppOptions& options)
        : argv_(std::move(argv)), options_(options), download_(options), uninstall_(options) {}

    int ExitCode() const { return download_.RestartPending() ? kExitRestartNeeded : 0; }

    bool Create() {
        plat::CreateParams params;
        params.className = "ozzoSetupFrame";
        params.title = LoadText(IDS_TITLE);
        params.proc = [this](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) { return Proc(h, m, w, l); };
        hwnd_ = plat::CreateWindow(params);
        return hwnd_ != 0;
    }

private:
    intptr_t Proc(plat::Hwnd h, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        switch (message) {
            case plat::wm::kCreate:
                pelmgr::LogStartFromSettings(plat::ProgramDir());
                g_frame = h;
                if (!IsAdminOrPowerUser()) {
                    plat::MessageBox(0, LoadText(IDS_NOT_ADMIN), LoadText(IDS_TITLE), plat::mb::kOk);
                    NoteSetupFailure("needs administrator rights (root) to set up for the whole machine");
                    g_frame = 0;
                    return -1;
                }
                plat::PostMessage(h, WM_FRAME_START);
                return 0;
            case WM_FRAME_START:
                OnStart(h);
                return 0;
            case plat::wm::kDestroy:
                download_.Destroy();
                uninstall_.Destroy();
                g_frame = 0;
                plat::PostQuitMessage(0);
                return 0;
            default:
                return plat::DefWindowProc(h, message, wParam, lParam);
        }
    }

    void OnStart(plat::Hwnd h) {
        RunSettings& settings = download_.settings;
        if (!ScanCommandLine(argv_, &settings, &Report)) {
            plat::MessageBox(0, LoadText(IDS_BAD_START), LoadText(IDS_TITLE), plat::mb::kOk);
            plat::PostMessage(h, plat::wm::kClose);
            return;
        }
        if (settings.uninstall) {
            // The uninstall removes only what a person ticks: unseen, the
            // dialog would wait forever for a choice no one can make.
            const bool person = options_.uninstallShown ||
                                (options_.personPresent ? options_.personPresent() : plat::DialogsHaveDisplay());
            if (!person) {
                pelmgr::WriteLog(1, "[OnStart] The uninstall needs a display: nothing was removed");
                NoteSetupFailure("the uninstall needs a display (DISPLAY or WAYLAND_DISPLAY) to choose what to "
                                 "remove; nothing was removed");
                plat::PostMessage(h, plat::wm::kClose);
                return;
            }
            uninstall_.Destroy();
            if (uninstall_.Create(h)) {
                plat::PostMessage(uninstall_.hwnd(), WM_DIALOG_START, 0, 0);
            } else {
                plat::PostMessage(h, plat::wm::kClose);
            }
            return;
        }
        download_.PostStatus(kStatusStart, static_cast<intptr_t>(h));
        download_.Destroy();
        if (download_.Create(h)) {
            plat::PostMessage(download_.hwnd(), WM_DIALOG_START, 0, 0);
        } else {
            download_.PostStatus(kStatusNoDialog);
            plat::PostMessage(h, plat::wm::kClose);
        }
    }

    std::vector<std::string> argv_;
    const AppOptions& options_;
    plat::Hwnd hwnd_ = 0;
    CDlgDownload download_;
    CDlgUninstall uninstall_;
};

}  // namespace

plat::Hwnd MainFrame() { return g_frame; }

std::string SetupFailure() { return g_failure; }

void NoteSetupFailure(const std::string& what) {
    if (g_failure.empty()) g_failure = what;
}

bool IsAdminOrPowerUser() {
    // Per-user mode writes nothing machine-wide, so it needs no rights.
    return plat::sysinfo::IsAdministrator() || plat::SystemRoot().empty();
}

void ApplyPendingRenames() {
    const auto result = plat::restart::ApplyList(plat::restart::UserListPath(), false);
    if (result && (result->applied != 0 || result->failed != 0)) {
        pelmgr::WriteLog(2, "Pending renames: %zu applied, %zu failed", result->applied, result->failed);
    }
}

namespace {

// Why the run's lock could not be made: the runtime folder or lock file
// and the cause, as the lock names them (it never makes a folder to find out).
std::string LockProblem() {
    const std::string why = plat::NamedMutex::LastFailure();
    return why.empty() ? "error " + std::to_string(plat::GetLastError()) : why;
}

}  // namespace

int RunSetupApp(const std::vector<std::string>& argv, const AppOptions& options) {
    g_failure.clear();
    // One run at a time (per user and state root): each run sweeps the
    // download folder, the roll-back copies of a set in work included.
    std::unique_ptr<plat::NamedMutex> lock = plat::NamedMutex::Open(kRunLockName);
    if (!lock) {
        NoteSetupFailure("cannot make the lock that keeps setup runs apart: " + LockProblem());
        return 1;
    }
    if (!lock->TryAcquire()) {
        std::fprintf(stderr, "ozzoSetup: another setup run is under way; this one changes nothing\n");
        return kExitAnotherRun;
    }
    struct Release {
        plat::NamedMutex& lock;
        ~Release() { lock.Release(); }
    } release{*lock};
    ApplyPendingRenames();
    CMainFrame frame(argv, options);
    if (!frame.Create()) {
        NoteSetupFailure("cannot make the program's main window (error " + std::to_string(plat::GetLastError()) + ")");
        return 1;
    }
    // With a display the dialogs are GTK windows: the loop serves them too.
    plat::controls::MessageLoop();
    return frame.ExitCode();
}

}  // namespace ozzosetup
