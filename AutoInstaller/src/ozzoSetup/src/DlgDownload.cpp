// The download dialog: one setup run from the list download to the end.
#include <cmath>
#include <cstdio>

#include "Dialogs.h"
#include "ozzosetup/Skin.h"
#include "ozzosetup/Strings.h"
#include "pelmgr/Download.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/SystemFolders.h"
#include "plat/dialogs.h"
#include "plat/errors.h"
#include "plat/restart.h"

namespace ozzosetup {
namespace {

constexpr uint32_t kIdCancel = 2;

// The last path item of an address, without its query.
std::string FileOfAddress(const std::string& address) {
    std::string path = address.substr(0, address.find_first_of("?#"));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CDlgDownload::~CDlgDownload() {
    Destroy();
    if (worker_.joinable()) worker_.join();
}

void CDlgDownload::PostStatus(int status, intptr_t lParam) {
    lastStatus_ = status;
    if (settings.callerWindow != 0) plat::PostMessage(settings.callerWindow, WM_SETUP_STATUS, status, lParam);
}

bool CDlgDownload::Create(plat::Hwnd frame) {
    if (!options_.downloadDialogCreates) return false;
    frame_ = frame;
    plat::CreateParams params;
    params.className = "ozzoSetupDownload";
    params.title = LoadText(IDS_TITLE);
    params.proc = [this](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) { return Proc(h, m, w, l); };
    hwnd_ = plat::CreateWindow(params);
    return hwnd_ != 0;
}

void CDlgDownload::Destroy() {
    if (hwnd_ != 0) plat::DestroyWindow(hwnd_);
}

intptr_t CDlgDownload::Proc(plat::Hwnd h, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case plat::wm::kCreate:
            hwnd_ = h;
            cancelled_ = false;
            form_ = std::make_unique<plat::controls::ControlWindow>(h, LoadText(IDS_TITLE));
            form_->AddButton("Cancel", "Cancel", kIdCancel);
            form_->SetBar("progress", 0, 0);
            form_->SetText("title", LoadText(IDS_TITLE));
            form_->SetText("status", "");
            form_->SetText("shown", "0");
            OpenDisplay();
            ctx_.folders = pelmgr::CheckOSVersion();
            if (options_.downloadShown) options_.downloadShown(*form_);
            return 0;
        case WM_DIALOG_START:
            Start();
            return 0;
        case WM_DOWNLOAD_NOTE:
            if (wParam == 0 && lParam > 0) {
                Show(settings.showDialog == 1);
                range_ = static_cast<uint64_t>(lParam);
                position_ = 0;
                UpdateBar();
            } else if (wParam == 3) {
                position_ = std::min(range_, position_ + static_cast<uint32_t>(lParam));
                UpdateBar();
            } else if (wParam == 2) {
                if (form_) form_->SetText("size", std::to_string(static_cast<uint32_t>(lParam)));
            } else if (wParam == 1 && lParam != 0) {
                // Sent, so the worker's text lives until this returns. The
                // status line names the file in work.
                const std::string address = reinterpret_cast<const char*>(lParam);
                if (form_) {
                    form_->SetText("file", address);
                    form_->SetText("status", FileOfAddress(address));
                }
            }
            return 0;
        case WM_FILE_DONE: {
            // The byte notes posted before this file ended count in its percent.
            plat::Msg note;
            while (plat::PeekMessage(&note, h, WM_DOWNLOAD_NOTE, WM_DOWNLOAD_NOTE, plat::kPmRemove)) {
                Proc(h, note.message, note.wParam, note.lParam);
            }
            const int percent =
                range_ == 0 ? 0 : static_cast<int>(std::lround(100.0 * static_cast<double>(position_) / range_));
            PostStatus(kStatusDownloading, percent);
            return 0;
        }
        case WM_DOWNLOADS_END:
            if (worker_.joinable()) worker_.join();
            OnDownloadsEnd(wParam != 0);
            return 0;
        case WM_SETUP_COMPLETE:
            OnSetupComplete();
            return 0;
        case WM_UNZIP_NOTE:
            return cancelled_ ? -1 : 0;
        case WM_COMMAND:
            if ((wParam & 0xFFFF) == kIdCancel) {
                cancelled_ = true;
                Show(false);
            }
            return 0;
        case plat::wm::kClose:
            return 0;  // only the frame ends the dialog
        case plat::wm::kDestroy:
            form_.reset();
            hwnd_ = 0;
            if (settings.callerWindow != 0) plat::PostMessage(settings.callerWindow, WM_SETUP_DONE, 0, 0);
            return 0;
        default:
            return plat::DefWindowProc(h, message, wParam, lParam);
    }
}

void CDlgDownload::OpenDisplay() {
    // A pop-up without caption in the skin's shape, its texts light on the
    // dark picture; the picture's unpainted trough takes the bar.
    form_->Place("title", kSkinTitle);
    form_->Place("status", kSkinStatus);
    form_->Place("progress", kSkinBar);
    form_->Place("Cancel", kSkinCancel);
    plat::controls::ControlWindow::Display display;
    display.width = kSkinWidth;
    display.height = kDialogHeight;
    display.decorated = false;
    display.background = plat::picture::KeyToAlpha(SkinBackground(), kSkinTransparent);
    display.shape = CreateRegionFromBitmap(SkinMask());
    display.textColour = kSkinText;
    form_->OpenDisplay(display);
}

void CDlgDownload::Show(bool shown) {
    if (!form_) return;
    form_->SetText("shown", shown ? "1" : "0");
    form_->ShowDisplay(shown);
}

void CDlgDownload::UpdateBar() {
    if (!form_) return;
    // The bar keeps the byte counts scaled into an int, as a byte total of
    // several files may pass 2^31.
    const uint64_t scale = range_ > 0x7FFFFFFF ? range_ / 0x7FFFFFFF + 1 : 1;
    form_->SetBar("progress", static_cast<int>(position_ / scale), static_cast<int>(range_ / scale));
}

void CDlgDownload::EndEarly() {
    Show(false);
    PostStatus(kStatusFailed);
    plat::PostMessage(frame_, plat::wm::kClose);
}

namespace {

// Why the list could not be fetched, as far as the caller can tell.
std::string ListDownloadFailure(const std::string& url) {
    if (url.empty()) return "no address was given";
    const uint32_t error = plat::GetLastError();
    if (!pelmgr::CheckDownloadURL(url)) {
        return "the address is refused (an https address on the setup's hosts, in its \"dist/pelsetup\" folder, "
               "is needed)";
    }
    const std::string text = error != 0 ? plat::inet::ErrorText(error) : std::string();
    return text.empty() ? std::string("the server gave no complete answer 200") : text;
}

}  // namespace

bool CDlgDownload::DownloadFileList() {
    pelmgr::WriteLog(2, "CDlgDownload::DownloadFileList");
    PostStatus(kStatusListDownload);
    const std::filesystem::path folder = pelmgr::DownloadFolderPath();
    if (!pelmgr::PrepareDownloadFolder(folder)) {
        pelmgr::WriteLog(1, "[DownloadFileList] CUtil::CreateRecursiveDirectory(%s) Failed, Error Code = %d",
                         folder.c_str(), static_cast<int>(plat::GetLastError()));
        return false;
    }
    ctx_.downloadFolder = folder;
    // A record of an earlier run that cannot be finished (it does not read
    // whole, or a file could not be put back) is never taken for nothing to
    // do: the run stops and names it, and where its copies are kept.
    const pelmgr::FinishResult left = pelmgr::SweepDownloadFolder(folder);
    if (left.state == pelmgr::FinishResult::State::kKept || left.state == pelmgr::FinishResult::State::kLocked) {
        leftOver_ = left.problem;
        return false;
    }
    plat::confined::Folder download = plat::confined::Folder::Open(folder);
    if (!download) return false;
    download.Remove(pelmgr::kListFileName);
    const std::string target = (folder / pelmgr::kListFileName).string();
    pelmgr::WriteLog(2, "[DownloadIniFile] Download File %s -> %s", settings.sourceURL.c_str(), target.c_str());
    const plat::inet::Session session = pelmgr::MakeSetupSession();
    // The list is a small file: its body stops at the cap for such files.
    pelmgr::SizeRule list;
    list.cap = plat::inet::kSmallFileCap;
    const bool ok = pelmgr::DownloadFile(session, download, pelmgr::kListFileName, settings.sourceURL, {}, 0644, list);
    if (ok) {
        pelmgr::WriteLog(2, "[DownloadIniFile] Download File ( %s ) Succeed!", settings.sourceURL.c_str());
    } else {
        pelmgr::WriteLog(1, "[DownloadIniFile] Download File ( %s ) Failed!", settings.sourceURL.c_str());
    }
    return ok;
}

void CDlgDownload::Start() {
    ctx_.mode = settings.mode;
    ctx_.forceDelete = settings.forceDelete == 1;
    ctx_.postStatus = [this](int status) { PostStatus(status); };
    if (!DownloadFileList()) {
        if (!leftOver_.empty()) {
            NoteSetupFailure(leftOver_);
            EndEarly();
            return;
        }
        NoteSetupFailure("cannot download the update list " + settings.sourceURL + ": " +
                         ListDownloadFailure(settings.sourceURL));
        EndEarly();
        pelmgr::ReportErrorCounter(pelmgr::kErrListDownload);
        return;
    }
    sets_.clear();
    if (!pelmgr::CreateUpdateList(ctx_, &sets_)) {
        NoteSetupFailure("cannot read the update list " + settings.sourceURL + ": it is no update list of this setup");
        plat::MessageBox(hwnd_, LoadText(IDS_LIST_FAILED), LoadText(IDS_TITLE), plat::mb::kOk);
        EndEarly();
        pelmgr::ReportErrorCounter(pelmgr::kErrListRead);
        return;
    }
    if (options_.beforeWorker) options_.beforeWorker(ctx_.downloadFolder);
    worker_ = std::thread([this] { Worker(); });
}

void CDlgDownload::Worker() {
    // Whatever happens, the dialog hears that the downloads are over: a
    // worker that ended silently would leave the program running forever.
    bool failed = true;
    struct PostEnd {
        plat::Hwnd dialog;
        bool* failed;
        ~PostEnd() { plat::PostMessage(dialog, WM_DOWNLOADS_END, *failed ? 1 : 0, 0); }
    } postEnd{hwnd_, &failed};

    if (!pelmgr::PrepareDownloadFolder(ctx_.downloadFolder)) {
        pelmgr::WriteLog(1, "[DownloadInstallFiles] CUtil::CreateRecursiveDirectory(%s) Failed, Error Code = %d",
                         ctx_.downloadFolder.c_str(), static_cast<int>(plat::GetLastError()));
        return;
    }
    const plat::inet::Session session = pelmgr::MakeSetupSession();
    uint64_t total = 0;
    for (auto& set : sets_) {
        for (auto& file : set->m_arrUpdateFile) {
            if (!file->m_nDownloaded) file->m_nContentLength = pelmgr::ProbeContentLength(session, file->SourceURL());
            // A server that gives no length leaves the size the list
            // declares: the bar then grows with the bytes instead of
            // showing full at once.
            total += file->m_nContentLength != 0 ? file->m_nContentLength : file->m_nFileSize;
        }
    }
    plat::SendMessage(hwnd_, WM_DOWNLOAD_NOTE, 0, static_cast<intptr_t>(total));

    const plat::Hwnd dialog = hwnd_;
    pelmgr::DownloadHooks hooks;
    hooks.written = [dialog](uint32_t bytes) { plat::PostMessage(dialog, WM_DOWNLOAD_NOTE, 3, bytes); };
    hooks.cancelled = [this] { return cancelled_.load(); };
    hooks.starting = [dialog](uint32_t size, const std::string& address) {
        plat::SendMessage(dialog, WM_DOWNLOAD_NOTE, 2, static_cast<intptr_t>(size));
        plat::SendMessage(dialog, WM_DOWNLOAD_NOTE, 1, reinterpret_cast<intptr_t>(address.c_str()));
    };
    bool anyFailed = false;
    for (auto& set : sets_) {
        const bool ok = set->DownloadInstallFiles(session, ctx_, hooks, [&](size_t done, size_t count) {
            if (options_.afterFile) options_.afterFile();
            plat::SendMessage(dialog, WM_FILE_DONE, done, static_cast<intptr_t>(count));
        });
        anyFailed = anyFailed || !ok;
    }
    failed = anyFailed;
}

void CDlgDownload::OnDownloadsEnd(bool failed) {
    std::string missing;  // the first file that failed, and why
    for (const auto& set : sets_) {
        for (const auto& file : set->m_arrUpdateFile) {
            failed = failed || !file->m_nDownloaded;
            if (!file->m_nDownloaded && missing.empty()) missing = file->m_strFailure;
        }
    }
    if (failed) {
        if (!cancelled_) {
            NoteSetupFailure("cannot download the files of the update list " + settings.sourceURL +
                             (missing.empty() ? std::string() : ": " + missing));
        }
        if (!cancelled_) plat::MessageBox(hwnd_, LoadText(IDS_DOWNLOAD_FAILED), LoadText(IDS_TITLE), plat::mb::kOk);
        // Nothing was installed: the copies would only wait for a later run
        // to take them for its own (on Windows they stayed).
        pelmgr::RemoveDownloadCopies(sets_, ctx_);
        EndEarly();
        return;
    }
    PostStatus(kStatusInstalling);
    pelmgr::WriteLog(2, "CDlgDownload::InstallDownloadedFiles");
    bool ok = true;
    std::string why;
    for (auto& set : sets_) {
        if (!set->Install(ctx_, &rebootNeeded_, &restartFirefox_)) {
            ok = false;
            if (why.empty()) why = set->m_strFailure;
        }
    }
    if (!ok) {
        NoteSetupFailure("cannot install the files of the update list " + settings.sourceURL +
                         (why.empty() ? std::string() : ": " + why));
        plat::MessageBox(hwnd_, LoadText(IDS_INSTALL_FAILED), LoadText(IDS_TITLE), plat::mb::kOk);
        pelmgr::RemoveDownloadCopies(sets_, ctx_);
        EndEarly();
        return;
    }
    Show(false);
    plat::PostMessage(hwnd_, WM_SETUP_COMPLETE);
}

void CDlgDownload::OnSetupComplete() {
    pelmgr::WriteLog(2, "CDlgDownload::OnSetupComplete");
    if (restartFirefox_) {
        // Yes ends and starts the browser again: unseen, it is left alone.
        if (plat::AskSafely(0, LoadText(IDS_RESTART_FIREFOX), "ozzo", plat::mb::kYesNo, plat::id::kNo) ==
            plat::id::kYes) {
            // By full path beside this program: a program search could find
            // another ozzoRekindler first.
            plat::StartInfo info;
            info.application = (options_.programDir / kRekindlerName).string();
            info.commandLine = plat::JoinCommandLine({info.application, "firefox.exe"});
            info.newProcessGroup = true;
            const bool started = options_.start ? options_.start(info) : plat::Process::Start(info) != nullptr;
            if (!started) {
                plat::MessageBox(0, "Failure to restart FireFox.\nPlease restart FireFox manually.", "ozzo",
                                 plat::mb::kOk | plat::mb::kIconError);
            }
        }
    }
    if (rebootNeeded_) {
        // The machine restarts only on a person's Yes: with no one to see the
        // question (no display) it is not asked, and the answer is No,
        // whatever default a box would get.
        const bool person = options_.personPresent ? options_.personPresent() : plat::DialogsHaveDisplay();
        if (person &&
            plat::MessageBox(0, LoadText(IDS_REBOOT), LoadText(IDS_TITLE), plat::mb::kYesNo | plat::mb::kDefButton2) ==
                plat::id::kYes) {
            pelmgr::CUtil::RestartWindows();
            PostStatus(kStatusRebooting);
        } else {
            restartPending_ = true;
            const char* why = person ? "the restart was declined" : "no display to ask for a restart";
            pelmgr::WriteLog(1, "[OnSetupComplete] A restart is needed to finish the installation (%s)", why);
            std::fprintf(stderr, "ozzoSetup: a restart is needed to finish the installation (%s)\n", why);
            PostStatus(kStatusRebootDeclined);
        }
    } else {
        // The download folder stays: it holds the lock that keeps runs apart.
        PostStatus(kStatusDone);
    }
    plat::PostMessage(frame_, plat::wm::kClose);
}

}  // namespace ozzosetup
