#include "ozzowendway/FrontEnd.h"

#include <PelReportForClient.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "ozzopatch/PatchUtil.h"
#include "ozzowendway/AnteloadBinding.h"
#include "ozzowendway/CommandLine.h"
#include "ozzowendway/Messenger.h"
#include "ozzowendway/QivPatch.h"
#include "plat/host.h"
#include "plat/module.h"
#include "plat/namedmutex.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace ozzo {

namespace {

constexpr uint32_t kAnteloadTickMs = 100;

// The program's state: one per process, touched by the window thread and,
// through the callbacks, by the advance-patch library's threads.
struct FrontEnd {
    WendwayCommandLine commandLine;
    plat::Hwnd window = 0;
    plat::Module* anteload = nullptr;
    AnteloadApi api;
    bool anteloadBound = false;
    std::atomic<bool> patchStarted{false};
    bool unzipModeSeen = false;
    bool reportReady = false;
    std::string failure;  // set by the patch's thread before the loop ends
};
FrontEnd& F() {
    static FrontEnd f;
    return f;
}

CDrovanMessenger& M() { return CDrovanMessenger::Get(); }

// ---- advance-patch callbacks (the library's threads) ----

void OnAnteloadError(int code) {
    WriteLog("[OnAnteloadError]Code = %d", code);
    PostMessageIfWindow(F().window, kUwmAnteloadDone, 0, 0);
}

void OnCompleteAnteload(int code) {
    WriteLog("[OnCompleteAnteload]Code = %d", code);
    if (code == 1) {
        M().SendMessageToDrovan(kRecCount, {}, CountPair(1, 1));
        M().SendMessageToDrovan(kRecRunPercent, {}, 100);
        M().SendMessageToDrovan(kRecCurrentPercent, {}, 100);
    } else if (code == 0) {
        M().SendMessageToDrovan(kRecCount, {}, 0);
    }
    // The timer belongs to the window thread: the done message stops it there.
    PostMessageIfWindow(F().window, kUwmAnteloadDone, 1, 0);
}

void OnCompleteHashCheck(int) {
    char name[300] = {};
    if (F().api.GET_FileName) F().api.GET_FileName(name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    M().SendMessageToDrovan(kRecCount, {}, CountPair(1, 0));
    M().SendMessageToDrovan(kRecRunPercent, {}, 0);
    M().SendMessageToDrovan(kRecFileName, name, 0);
}

void OnDisplayMessage(const char* text) { M().SendMessageToDrovan(kRecText, text ? text : "", 0); }

void OnProgressControl(int percent) { M().SendMessageToDrovan(kRecCurrentPercent, {}, percent); }

bool StartAnteload() {
    FrontEnd& f = F();
    const std::string path = (plat::ProgramDir() / kAnteloadLibrary).string();
    f.anteload = plat::LoadModule(path);
    if (!f.anteload) return false;
    f.anteloadBound = BindAnteload(f.anteload, &f.api);
    if (!f.anteloadBound) return false;
    f.api.REGISTER_Error(&OnAnteloadError);
    f.api.REGISTER_CompleteAnteload(&OnCompleteAnteload);
    f.api.REGISTER_CompleteHashCheck(&OnCompleteHashCheck);
    f.api.REGISTER_DisplayMessage(&OnDisplayMessage);
    if (f.api.REGISTER_ProgressControl) f.api.REGISTER_ProgressControl(&OnProgressControl);
    const std::string& line = f.commandLine.line;
    return f.api.DoAnteload(line.c_str(), static_cast<int>(line.size())) != -1;
}

void AnteloadProc() {
    FrontEnd& f = F();
    WriteLog("[WndProc]TID_DISPLAY_ANTELOAD_PROC");
    if (!f.anteloadBound) return;
    const int mode = f.api.GET_ALMode();
    WriteLog("[AnteloadProc]Mode = %d", mode);
    if (mode == 1) {
        const int rate = f.api.GET_DownloadRate();
        const int remain = f.api.GET_RemainTime();
        const int completion = f.api.GET_CompletionRate();
        WriteLog("[AnteloadProc]nRate = %d, nRemain = %d, nCompRate = %d", rate, remain, completion);
        if (rate == 0 && remain == 0 && completion == 0) return;
        M().SendMessageToDrovan(kRecCurrentPercent, {}, completion);
        M().SendMessageToDrovan(kRecRate, {}, rate);
        M().SendMessageToDrovan(kRecRemain, {}, remain);
    } else if (mode == 2) {
        const int total = f.api.GET_TotalUnzipCnt();
        const int completed = f.api.GET_CompletedUnzipCnt();
        const int remain = f.api.GET_UnzipRemainTime();
        WriteLog("[AnteloadProc]nTotalUnzipCnt = %d, nCompletedUnzipCnt = %d", total, completed);
        char name[260] = {};
        f.api.GET_CurrentUnzipFileName(name, sizeof(name));
        if (!f.unzipModeSeen) {
            f.unzipModeSeen = true;
            M().SendMessageToDrovan(kRecUnzipMode, {}, 0);
        }
        M().SendMessageToDrovan(kRecCurrentPercent, {}, total < 1 ? 0 : completed * 100 / total);
        M().SendMessageToDrovan(kRecCount, {}, CountPair(static_cast<uint32_t>(total), static_cast<uint32_t>(completed)));
        M().SendMessageToDrovan(kRecRemain, {}, remain);
    }
}

void DrovanOptionMsgProc(uintptr_t wParam) {
    FrontEnd& f = F();
    WriteLog("[WndProc]UWM_DROVAN_OPTION");
    WriteLog("[DrovanOptionMsgProc]nAnteload = %d", static_cast<int>(wParam));
    if (wParam != 0) return;
    plat::KillTimer(f.window, kTimerAnteload);
    if (f.anteloadBound) f.api.COMMAND_StopAnteload();
    if (!f.reportReady) {
        f.reportReady = true;
        PelReportInit(f.commandLine.gameCode.c_str(), f.commandLine.ServiceCode(), 0);
    }
    char query[512];
    std::snprintf(query, sizeof(query), "subject=%s&id=%s&value=%d", "Qiv2Wendway", f.commandLine.memberId.c_str(),
                  1002);
    PelReportSendPosLogSync(query);
    M().ShowText(122);
}

void StartPatch() {
    FrontEnd& f = F();
    plat::KillTimer(f.window, kTimerAnteload);
    // The advance patch can report an error and then its completion; the
    // patch runs once.
    if (f.patchStarted.exchange(true)) return;
    M().SendMessageToDrovan(kRecPatchStart, {}, 0);
    WriteLog("[WndProc]UWM_ANTELOAD_DONE");
    WriteLog("[StartPatch]Start");
    {
        CQivPatch job(f.commandLine, M());
        CWorkerThread worker;
        if (worker.Start(&job)) worker.Wait();
        f.failure = job.failure();
    }
    PostMessageIfWindow(f.window, plat::wm::kClose, 0, 0);
    WriteLog("[StartPatch]End");
}

intptr_t WndProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case plat::wm::kTimer:
        if (wParam == kTimerAnteload) AnteloadProc();
        return 0;
    case kUwmDrovanOption:
        DrovanOptionMsgProc(wParam);
        return 0;
    case kUwmAnteloadDone:
        StartPatch();
        return 0;
    case plat::wm::kClose:
        plat::DestroyWindow(hwnd);
        return 0;
    case plat::wm::kDestroy:
        plat::PostQuitMessage(0);
        return 0;
    default:
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    }
}

}  // namespace

std::string PatchFailure() { return F().failure; }

int RunWendway(const std::string& commandLine) {
    FrontEnd& f = F();
    f.failure.clear();
    LogFile::Open(ProgramLogPath("ozzoDrovanWendwayer.txt"), true);
    WriteLog("START Drovan Wendway");
    auto mutex = plat::NamedMutex::Open(kMutexName, true);
    if (!mutex) {
        // No proof of another copy: nothing guards the game folder, and the
        // patch does not run. The folder and the cause are told.
        f.failure =
            std::string("cannot make the lock ") + kMutexName + ": " + plat::NamedMutex::LastFailure();
        WriteLog("[FAIL]Mutex Check: %s", f.failure.c_str());
        return 1;
    }
    if (mutex->alreadyExisted()) {
        WriteLog("[FAIL]Mutex Check: another copy runs");
        std::fprintf(stderr, "ozzoDrovanWendway: another copy runs already; this one ends\n");
        std::fflush(stderr);
        return 0;
    }
    WriteLog("[SUCCESS]Mutex Check");
    if (commandLine.empty()) return 0;
    WriteLog("[SUCCESS]Get command line");
    const std::vector<std::string> args = plat::SplitCommandLine(commandLine);
    WriteLog("[_tWinMain]FileName = %s", args.size() > 0 ? args[0].c_str() : "");
    WriteLog("[_tWinMain]HWND = %s", args.size() > 1 ? args[1].c_str() : "");
    WriteLog("[_tWinMain]Path = %s", args.size() > 2 ? args[2].c_str() : "");
    if (!f.commandLine.Parse(commandLine)) {
        WriteLog("[FAIL]Parse command line");
        return 0;
    }
    WriteLog("[SUCCESS]Parse command line");

    SetProgramAgent("OZZO DROVAN");
    SetKeepGoingCheck([] { return ExistKLauncher(); });
    SetLauncherGoneHook([] {
        if (F().anteloadBound) F().api.COMMAND_StopAnteload();
    });
    plat::RegisterWindowClass(kWindowName, &WndProc);
    plat::CreateParams params;
    params.className = kWindowName;
    params.title = kWindowName;
    f.window = plat::CreateWindow(params);
    if (!f.window) {
        WriteLog("[FAIL]Create Window, Error Code = %u", plat::GetLastError());
        f.failure = "cannot make the patcher's window: " + plat::CreateWindowFailure();
        return 1;
    }
    M().SetSenderWnd(f.window);
    // On Windows the launcher window was read only once the advance-patch
    // library had loaded; without the library the first record found no
    // receiver and cleared the launcher flag, which stopped every download.
    M().SetTargetWnd(FindDrovanWnd(f.commandLine.line));

    if (StartAnteload()) {
        plat::SetTimer(f.window, kTimerAnteload, kAnteloadTickMs);
        WriteLog("Start pre-patch proc");
    } else {
        plat::PostMessage(f.window, kUwmAnteloadDone, 0, 0);
        WriteLog("[FAIL]Load ozzoAnteload.dll");
    }

    plat::Msg msg;
    while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);

    // The library's threads may still call back; it stays loaded, as on
    // Windows where it was freed only at the very end.
    SetLauncherGoneHook(nullptr);
    mutex->Release();
    WriteLog("End of ozzoDrovanWendwayer");
    return 1;
}

}  // namespace ozzo
