// The application object and the hidden main frame.
#include "ozzosetup/SetupApp.h"

#include <cstdio>

#include "Dialogs.h"
#include "ozzosetup/Strings.h"
#include "pelmgr/Download.h"
#include "pelmgr/RunLock.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/SystemFolders.h"
#include "pelmgr/UpdateList.h"
#include "plat/dialogs.h"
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
                // After the log has started, so that what fails is logged too.
                ApplyPendingRenames();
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
            // A set a killed run left half installed goes back whole first:
            // removed as it is, its roll-back would bring the old files and
            // the set's entry back with the next setup run.
            const pelmgr::FinishResult left = pelmgr::SweepDownloadFolder(pelmgr::DownloadFolderPath());
            if (left.state == pelmgr::FinishResult::State::kKept ||
                left.state == pelmgr::FinishResult::State::kLocked) {
                NoteSetupFailure(left.problem);
                plat::MessageBox(0, "The uninstall cannot start: " + left.problem + ".", kUninstallTitle,
                                 plat::mb::kOk | plat::mb::kIconError);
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
    const std::filesystem::path list = plat::restart::UserListPath();
    const auto result = plat::restart::ApplyList(list, false);
    if (!result) {
        pelmgr::WriteLog(1, "Pending renames: the list %s is refused (not a file of this user that only it may write)",
                         list.c_str());
        std::fprintf(stderr, "ozzoSetup: the replacements waiting for the restart in %s are not applied: the list is "
                             "not a file of this user that only it may write\n",
                     list.c_str());
        return;
    }
    if (result->applied != 0 || result->failed != 0) {
        pelmgr::WriteLog(2, "Pending renames: %zu applied, %zu failed", result->applied, result->failed);
    }
    for (const plat::restart::ApplyFailure& failure : result->failures) {
        const std::string what = failure.entry.to.empty()
                                     ? "the deletion of " + failure.entry.from
                                     : "the replacement of " + failure.entry.to + " by " + failure.entry.from;
        if (failure.kept) {
            pelmgr::WriteLog(1, "Pending renames: %s failed (%s); it stays listed in %s", what.c_str(),
                             failure.why.c_str(), list.c_str());
            std::fprintf(stderr, "ozzoSetup: %s, waiting for the restart, failed (%s); it stays listed in %s and is "
                                 "tried again by the next run\n",
                         what.c_str(), failure.why.c_str(), list.c_str());
        } else {
            // A roll-back removed the new file: nothing is left to apply.
            pelmgr::WriteLog(1, "Pending renames: %s had nothing left to apply (%s)", what.c_str(),
                             failure.why.c_str());
        }
    }
}

namespace {

constexpr char kAnotherRunText[] =
    "Another setup is under way. Please wait until it has finished, then try again.";

// A browser plug-in starts the program, and nobody reads its standard
// error there: with a display, a box says why it ends too.
void TellPerson(const AppOptions& options, const std::string& text, uint32_t icon) {
    const bool person = options.personPresent ? options.personPresent() : plat::DialogsHaveDisplay();
    if (person) plat::MessageBox(0, text, LoadText(IDS_TITLE), plat::mb::kOk | icon);
}

}  // namespace

int RunSetupApp(const std::vector<std::string>& argv, const AppOptions& options) {
    g_failure.clear();
    // A folder of another user in the way (root run with a user's HOME or
    // XDG_RUNTIME_DIR): with a system root this is a machine-wide setup, for
    // which running as that user (no rights) or setting PELMORA_ROOT (which
    // turns the system root off) would not do what was asked.
    const std::filesystem::path systemRoot = plat::SystemRoot();
    plat::SetForeignFolderAdvice(
        systemRoot.empty()
            ? std::string()
            : "this program sets up the whole machine (" + systemRoot.string() +
                  "), as root with root's own folders: start it with sudo without -E (sudo -E hands it the "
                  "user's HOME and XDG_RUNTIME_DIR), or from a root login (su -)");
    // One run at a time: each run sweeps the download folder, the roll-back
    // copies of a set in work included. The lock lives in that folder, so
    // every run that can touch it meets the same lock, whatever its
    // environment.
    const std::filesystem::path folder = pelmgr::DownloadFolderPath();
    std::string why;
    pelmgr::RunLock lock = pelmgr::RunLock::MakeAndTake(folder, &why);
    if (lock.state() == pelmgr::RunLock::State::kBusy) {
        std::fprintf(stderr, "ozzoSetup: another setup run is under way; this one changes nothing\n");
        TellPerson(options, kAnotherRunText, plat::mb::kIconInformation);
        return kExitAnotherRun;
    }
    if (!lock) {
        NoteSetupFailure("cannot make the lock that keeps setup runs apart in " + why);
        TellPerson(options, "The setup cannot start: it " + g_failure + ".", plat::mb::kIconError);
        return 1;
    }
    CMainFrame frame(argv, options);
    if (!frame.Create()) {
        // The rights check refused it: that said so already, in its box.
        if (!g_failure.empty()) return 1;
        // Windows live in the runtime folder: the cause names it.
        const uint32_t error = plat::GetLastError();
        const std::string why = plat::CreateWindowFailure();
        NoteSetupFailure("cannot make the program's main window: " +
                         (why.empty() ? "error " + std::to_string(error) : why));
        // A box of its own, which needs no window of the window service
        // (before, a person saw nothing at all).
        TellPerson(options, "The setup cannot start: it " + g_failure + ".", plat::mb::kIconError);
        return 1;
    }
    // With a display the dialogs are GTK windows: the loop serves them too.
    plat::controls::MessageLoop();
    return frame.ExitCode();
}

}  // namespace ozzosetup
