#include "ozzostarter2/StarterMain.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/Intake.h"
#include "plat/dialogs.h"
#include "plat/host.h"

namespace pmstart {

bool AdmitsMessage(uint32_t message, uintptr_t wParam, uint32_t sender, uint32_t self) {
    return sender == self || message == kMsgCloseStarter || message == kMsgStartLauncher ||
           (message == kWmChar && wParam == 13);
}

bool IsSelfOrDescendant(uint32_t pid, uint32_t self, const std::vector<plat::ProcessEntry>& processes) {
    std::unordered_map<uint32_t, uint32_t> parentOf;
    for (const auto& p : processes) parentOf[p.pid] = p.parentPid;
    // The chain is bounded by the list's size, so a parent loop in a racy
    // snapshot cannot spin.
    for (size_t steps = 0; pid != 0 && steps <= processes.size(); ++steps) {
        if (pid == self) return true;
        auto it = parentOf.find(pid);
        if (it == parentOf.end()) return false;
        pid = it->second;
    }
    return false;
}

// ---- ProgramWindow --------------------------------------------------------------

void ProgramWindow::SetLayout(int layout, int stringId) {
    HeadlessStarterWindow::SetLayout(layout, stringId);
    uint32_t wParam = 0;
    if (layout < 0)
        wParam = 0x10005;  // show
    else if (layout == 2)
        wParam = 0x20000u | static_cast<uint32_t>(stringId & 0xFFFF);
    else
        wParam = static_cast<uint32_t>(layout);
    // Sent, so the switch is done before the worker goes on.
    if (const plat::Hwnd hwnd = hwnd_.load())
        plat::SendMessage(hwnd, kMsgLayout, wParam, 0);
    else
        ApplyLayoutMessage(wParam, nullptr);
}

InstallLayout::Effect ProgramWindow::ApplyLayoutMessage(uint32_t wParam, const char* text) {
    std::lock_guard<std::mutex> hold(contentLock_);
    auto effect = content_.Apply(wParam, text);
    if (effect == InstallLayout::Effect::kSwitched && content_.layout() == 1) {
        if (LayoutControl* bar = content_.Find("PROGRESS1")) bar->rangeMax = total_.total();
    }
    return effect;
}

InstallLayout ProgramWindow::Content() const {
    std::lock_guard<std::mutex> hold(contentLock_);
    return content_;
}

int ProgramWindow::CurrentLayout() const {
    std::lock_guard<std::mutex> hold(contentLock_);
    return content_.layout();
}

void ProgramWindow::StartCounter(bool total, uint64_t bytes) {
    HeadlessStarterWindow::StartCounter(total, bytes);
    {
        std::lock_guard<std::mutex> hold(contentLock_);
        CDownloadProgress& counter = total ? total_ : file_;
        counter.Start(bytes, plat::TickCount64());
        counter.SetMode(total ? 0 : 1);
        if (!total) return;
        if (LayoutControl* bar = content_.Find("PROGRESS1")) {
            bar->rangeMax = bytes;
            bar->position = 0;
        }
        for (const char* name : {"STC_LEFTTIME", "STC_NETWORKSPEED"})
            if (LayoutControl* c = content_.Find(name)) c->text.clear();
    }
    if (progressListener_) progressListener_();
}

void ProgramWindow::AddProgress(uint64_t bytes) {
    HeadlessStarterWindow::AddProgress(bytes);
    {
        std::lock_guard<std::mutex> hold(contentLock_);
        const uint64_t now = plat::TickCount64();
        total_.Add(bytes, now);
        file_.Add(bytes, now);
        if (total_.mode() != 0) return;
        if (LayoutControl* bar = content_.Find("PROGRESS1")) bar->position = total_.done();
        if (LayoutControl* c = content_.Find("STC_LEFTTIME")) c->text = total_.LeftTimeText();
        if (LayoutControl* c = content_.Find("STC_NETWORKSPEED")) c->text = total_.SpeedText();
    }
    if (progressListener_) progressListener_();
}

void ProgramWindow::Box(const std::string& caption, const std::string& text) {
    HeadlessStarterWindow::Box(caption, text);
    // Boxes are shown by the window's thread (GTK serves one thread); the
    // worker's wait for the answer keeps the order of its steps.
    const plat::Hwnd hwnd = hwnd_.load();
    if (hwnd && plat::GetWindowThreadProcessId(hwnd) != plat::MessageThreadId()) {
        const std::pair<const std::string*, const std::string*> box{&caption, &text};
        plat::SendMessage(hwnd, kMsgShowBox, 0, reinterpret_cast<intptr_t>(&box));
        return;
    }
    ShowBoxHere(caption, text);
}

void ProgramWindow::ShowBoxHere(const std::string& caption, const std::string& text) {
    plat::MessageBox(0, text, caption, plat::mb::kOk | plat::mb::kIconWarning | plat::mb::kTopMost);
}

void ProgramWindow::Close() {
    HeadlessStarterWindow::Close();
    if (const plat::Hwnd hwnd = hwnd_.load()) plat::PostMessage(hwnd, plat::wm::kClose);
}

// ---- StarterMain ----------------------------------------------------------------

namespace {

// From this process: a message of its own, whose pointers are ours.
bool FromThisProcess() { return plat::MessageSenderProcessId() == plat::CurrentProcessId(); }

intptr_t MainProc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* self = static_cast<StarterMain*>(plat::GetWindowUserData(hwnd));
    if (!self && message == plat::wm::kCreate && FromThisProcess()) {
        auto* info = reinterpret_cast<const plat::CreateInfo*>(lParam);
        self = static_cast<StarterMain*>(info->param);
        plat::SetWindowUserData(hwnd, self);
    }
    if (!self) return plat::DefWindowProc(hwnd, message, wParam, lParam);
    return self->Proc(message, wParam, lParam);
}

}  // namespace

StarterMain::StarterMain(CStarterApp& app, ProgramWindow& window, uint32_t refreshPeriodMs)
    : app_(app), window_(window), flow_(app), refreshPeriodMs_(refreshPeriodMs) {
    refresh = [this] { PeriodicRefresh(app_); };
    startWorker = [this] { return flow_.StartWorker(); };
}

StarterMain::~StarterMain() {
    if (hwnd_ && plat::IsWindow(hwnd_)) {
        plat::SetWindowUserData(hwnd_, nullptr);
        plat::DestroyWindow(hwnd_);
    }
    window_.Attach(0);
}

bool StarterMain::Create(std::string raw) {
    raw_ = std::move(raw);
    static std::once_flag registered;
    std::call_once(registered, [] { plat::RegisterWindowClass(kMainWindowClass, &MainProc); });
    plat::CreateParams params;
    params.className = kMainWindowClass;
    params.title = FormatString(132, {LoadString(169)});
    params.param = this;
    if (makeWindow)
        hwnd_ = makeWindow(params.title, [this](plat::Hwnd, uint32_t m, uintptr_t w, intptr_t l) { return Proc(m, w, l); });
    else
        hwnd_ = plat::CreateWindow(params);
    if (!hwnd_) return false;
    window_.Attach(hwnd_);
    app_.windowHandle = hwnd_;
    plat::PostMessage(hwnd_, kMsgIntake);
    return true;
}

int StarterMain::Run() {
    plat::Msg msg;
    for (;;) {
        const bool more = plat::GetMessage(&msg);
        if (!more && msg.senderPid != plat::CurrentProcessId()) {
            // A quit posted by another process ends nothing here.
            ozzo::WriteLog("[WARNING] WM_QUIT from process %u ignored\n", msg.senderPid);
            continue;
        }
        if (!more) break;
        plat::DispatchMessage(msg);
    }
    return static_cast<int>(msg.wParam);
}

bool StarterMain::FromOwnFamily() const {
    const uint32_t sender = plat::MessageSenderProcessId();
    const uint32_t self = plat::CurrentProcessId();
    if (sender == self) return true;
    return IsSelfOrDescendant(sender, self, plat::ListProcesses());
}

bool StarterMain::MayClose() {
    if (!workerStarted_ || app_.quitting.load()) return true;
    app_.HoldWorker();
    // Owned by the window: the question opens over it, wherever it was dragged.
    const int answer =
        plat::MessageBox(hwnd_, LoadString(264), LoadString(265), plat::mb::kYesNo | plat::mb::kIconQuestion);
    app_.ReleaseWorker();
    if (answer != plat::id::kYes) return false;
    flow_.ReleaseMutex();
    app_.Cancel();
    return true;
}

intptr_t StarterMain::Proc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (const uint32_t sender = plat::MessageSenderProcessId();
        !AdmitsMessage(message, wParam, sender, plat::CurrentProcessId())) {
        ozzo::WriteLog("[WARNING] message %u (%#lx, %#lx) from process %u ignored\n", message,
                       static_cast<unsigned long>(wParam), static_cast<unsigned long>(lParam), sender);
        return 0;
    }
    switch (message) {
    case kMsgIntake:
        if (!flow_.Intake(raw_)) {
            plat::PostMessage(hwnd_, kMsgQuit, static_cast<uintptr_t>(-1));
            return 0;
        }
        if (flow_.wantsRefresh()) plat::SetTimer(hwnd_, kRefreshTimer, refreshPeriodMs_);
        plat::PostMessage(hwnd_, kMsgDecide);
        return 0;
    case kMsgDecide:
        plat::PostMessage(hwnd_, flow_.Decide() ? kMsgStartWorker : plat::wm::kClose);
        return 0;
    case kMsgStartWorker:
        workerStarted_ = startWorker && startWorker();
        if (!workerStarted_) plat::PostMessage(hwnd_, kMsgQuit, static_cast<uintptr_t>(-1));
        return 0;
    case kMsgLayout:
        window_.ApplyLayoutMessage(static_cast<uint32_t>(wParam), reinterpret_cast<const char*>(lParam));
        return 0;
    case kMsgShowBox:
        // Only from the worker of this process (the pointer is ours).
        if (FromThisProcess() && lParam) {
            auto* box = reinterpret_cast<const std::pair<const std::string*, const std::string*>*>(lParam);
            window_.ShowBoxHere(*box->first, *box->second);
        }
        return 0;
    case kMsgQuit:
        if (wParam == static_cast<uintptr_t>(-1)) plat::PostMessage(hwnd_, plat::wm::kClose);
        return 0;
    case kMsgCloseStarter:
        // On Windows any program that had the handle could close the
        // starter; only this process and the programs it started may.
        if (FromOwnFamily()) plat::PostMessage(hwnd_, plat::wm::kClose);
        return 0;
    case kMsgStartLauncher:
        if (wParam == 1 && FromOwnFamily() && !flow_.installer().StartLauncherLibrary())
            plat::PostMessage(hwnd_, plat::wm::kClose);
        return 0;
    case plat::wm::kTimer:
        // One refresh per tick (the Windows build ran it twice).
        if (wParam == kRefreshTimer) {
            if (refresh) refresh();
            plat::KillTimer(hwnd_, kRefreshTimer);
            plat::SetTimer(hwnd_, kRefreshTimer, refreshPeriodMs_);
        }
        return 0;
    case kWmChar:
        if (wParam == 13 && window_.CurrentLayout() == 0) flow_.installer().PressStart();
        if (wParam == 27) plat::PostMessage(hwnd_, kWmSysCommand, kScClose);
        return 0;
    case kWmCommand: {
        // The buttons of the install window, by their name in the layout
        // shown (one id serves two buttons in different layouts).
        const int id = static_cast<int>(wParam & 0xFFFF);
        if ((wParam >> 16) != 0) return 0;  // clicks only
        const InstallLayout shown = window_.Content();
        for (const LayoutControl& c : shown.controls()) {
            if (c.id != id || c.kind != LayoutControl::kButton) continue;
            if (c.name == "BTN_STARTINSTALL") flow_.installer().PressStart();
            if (c.name == "BTN_CANCEL") plat::PostMessage(hwnd_, kWmSysCommand, kScClose);
            break;
        }
        return 0;
    }
    case kWmSysCommand:
        if ((wParam & 0xFFF0) == kScClose) {
            if (MayClose()) plat::PostMessage(hwnd_, plat::wm::kClose);
            return 0;
        }
        return plat::DefWindowProc(hwnd_, message, wParam, lParam);
    case plat::wm::kDestroy:
        plat::KillTimer(hwnd_, kRefreshTimer);
        plat::PostQuitMessage(0);
        return 0;
    default:
        return plat::DefWindowProc(hwnd_, message, wParam, lParam);
    }
}

std::string WindowFailure() {
    const std::string why = plat::CreateWindowFailure();
    return "cannot make the starter's window: " + (why.empty() ? std::string("its drawing could not be set up") : why);
}

int RunStarter(const std::string& raw, const std::string& processCommandLine) {
    ProgramWindow window;
    if (raw.empty()) {
        window.ShowErrorBox(0x180008, 221);
        return 0;
    }
    CStarterApp app(window);
    app.processCommandLine = processCommandLine;
    int code = 0;
    {
        StarterMain main(app, window);
        if (!main.Create(raw)) {
            ShowCannotStartBox(window, WindowFailure());
            return 0;
        }
        code = main.Run();
        window.Attach(0);
        if (!app.quitting.load()) app.Abandon();
        // The worker ends at its next stop-flag test after a cancel; the
        // flow joins it before the window's object goes.
        main.flow().Join();
    }
    return code;
}

}  // namespace pmstart
