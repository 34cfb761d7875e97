#include "klapp/App.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "klapp/FrameText.h"
#include "klapp/Installer.h"
#include "klapp/PatcherRecord.h"
#include "klapp/ScriptCalls.h"
#include "klapp/Updater.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLPortalBinding.h"
#include "klcore/KLUtil.h"
#include "klcore/LaunchScript.h"
#include "klpatch/PatchCommon.h"
#include "plat/dialogs.h"
#include "plat/host.h"
#include "plat/namedmutex.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace kl {

namespace {

std::atomic<CKLApp*> g_app{nullptr};
// The process's exit code: 1 once a launch failure was shown.
std::atomic<int> g_exitCode{0};

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// A failed start of the game in words, with the number the log shows.
std::string StartFailure(uint32_t error) {
    const char* what = error == plat::err::kFileNotFound   ? "the file does not exist"
                       : error == plat::err::kBadExeFormat ? "the file is not a program"
                       : error == plat::err::kAccessDenied ? "it may not be run"
                                                           : "it could not be started";
    return std::string(what) + " (error " + std::to_string(error) + ")";
}

void EndProcess() {
    std::fflush(nullptr);
    std::quick_exit(g_exitCode.load());
}

// The portal libraries' codes in words, with the folder they load from.
std::string BindingFailure(int code, const std::string& folder) {
    const std::string from = " from " + (folder.empty() ? std::string("the program's folder") : folder);
    switch (code) {
    case kErrReportLoad: return "cannot load PelReportForClient.dll" + from;
    case kErrAuthLoad: return "cannot load PelAuthForClient.dll" + from;
    case kErrPartnerLoad: return "cannot load QuarnAuthForClient.dll" + from;
    case kErrNoAuth: return "the game string names no sign-in library (pelmora://, http(s):// or P=&)";
    case kErrReportExport: return "PelReportForClient.dll lacks PelReportInit";
    case kErrAuthExport: return "PelAuthForClient.dll lacks one of its sign-in functions";
    case kErrPartnerExport: return "QuarnAuthForClient.dll lacks PubAuthInit";
    case kErrAuthFailed: return "the sign-in library refused the game string";
    default: return "the portal libraries failed with " + std::to_string(code);
    }
}

}  // namespace

std::string RedactPubValues(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const bool keyStart = i == 0 || std::string_view("?&; \"").find(text[i - 1]) != std::string_view::npos;
        if (keyStart && text.size() - i > 3 && ToLower(text.substr(i, 3)) == "pub") {
            size_t j = i + 3;
            while (j < text.size() && IsKeyChar(text[j])) ++j;
            if (j < text.size() && text[j] == '=') {
                out.append(text, i, j + 1 - i);
                out += "***";
                size_t end = text.find_first_of("&; \"", j + 1);
                i = end == std::string::npos ? text.size() : end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string ErrorBoxText(int code, const std::string& moduleFolder) {
    auto in = [code](int lo, int hi) { return code >= lo && code <= hi; };
    if (in(10, 16)) return LoadString(1401);
    if (code == dl::kUntrusted) return LoadString(1405);
    if (in(30, 36)) return LoadString(1402);
    if (in(921, 924)) return std::string(LoadString(1301)) + moduleFolder + LoadString(1302);
    if (in(1000, 1021)) return LoadString(1402);
    if (code == 1030) return LoadString(1401);
    if (in(-1000, -100)) return LoadString(1202);
    if (in(-1999, -1001)) return std::string(LoadString(1301)) + moduleFolder + LoadString(1302);
    if (in(-2100, -2000)) return LoadString(2000);
    if (in(-3199, -3000)) return LoadString(1501);
    if (code == -4000) return LoadString(1403);
    if (code == -5000) return LoadString(1601);
    if (code == -6000) return LoadString(1404);
    return {};
}

CKLApp::CKLApp(Hooks hooks)
    : hooks_(std::move(hooks)), sinks_(&framePtr_, &meter_, &refresh_) {
    if (!hooks_.exitProcess) hooks_.exitProcess = EndProcess;
    if (!hooks_.makeFrame) {
        hooks_.makeFrame = MakeFrame;
        if (!hooks_.standaloneBox) {
            hooks_.standaloneBox = [](const std::string& text, const std::string& caption, uint32_t type) {
                if (!WindowedFrameWanted() || !plat::DialogsHaveDisplay()) return -1;
                return plat::MessageBox(0, text, caption, type);
            };
        }
    }
    meter_.Reset();
    ticker_ = std::thread([this] { run(); });
    g_app.store(this);
    SetLauncherHost(this);
}

CKLApp::~CKLApp() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> hold(gateLock_);
        gateClosed_ = false;
        keepAlivePending_ = false;
    }
    gateChanged_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    if (keepAlive_.joinable()) keepAlive_.join();
    WaitForWork();
    if (calls_) calls_->WaitForCalls();
    calls_.reset();
    installer_.reset();
    updater_.reset();
    framePtr_ = nullptr;
    frame_.reset();
    parser_.reset();
    if (LauncherHost() == this) SetLauncherHost(nullptr);
    CKLApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

CKLApp* CKLApp::GetInstance() { return g_app.load(); }

void CKLApp::run() {
    // The refresh tick: the progress sinks redraw at most once per tick.
    while (!stopping_.load()) {
        for (int i = 0; i < 6 && !stopping_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        refresh_.store(1);
    }
}

void CKLApp::WaitForWork() {
    if (installerThread_.joinable() && installerThread_.get_id() != std::this_thread::get_id()) installerThread_.join();
    if (updaterThread_.joinable() && updaterThread_.get_id() != std::this_thread::get_id()) updaterThread_.join();
}

std::vector<std::string> CKLApp::PositionLogs() const {
    std::lock_guard<std::mutex> hold(logsLock_);
    return positionLogs_;
}

void CKLApp::PositionLog(const char* stage) {
    {
        std::lock_guard<std::mutex> hold(logsLock_);
        positionLogs_.push_back(stage);
    }
    if (parser_ && parser_->Binding()) parser_->Binding()->SendPositionLog(stage);
}

void CKLApp::ReadRegistryOptions() {
    auto on = [](const char* name) {
        auto value = plat::reg::GetString(plat::reg::kLocalMachine, kOptionsKey, name);
        return value && ToLower(*value) == "true";
    };
    debug_ = on("GameString");
    noInstallerDownload_ = on("DoNotDownloadInstaller");
    storeLog_ = on("StoreLog");
    tamvexLog_ = on("TamvexLog");
}

int CKLApp::Start(const std::vector<std::string>& args) {
    // 1. One launcher at a time: a second one ends (exit 0) and says so
    // once. A lock that cannot be made is no proof of another launcher: the
    // folder and the cause are told, and the start fails.
    instance_ = plat::NamedMutex::Open(kInstanceMutex, false);
    if (!instance_) {
        const std::string cause =
            std::string("cannot make the single-instance lock ") + kInstanceMutex + ": " + plat::NamedMutex::LastFailure();
        NoteCause(cause);
        ReportFailure(cause);
        if (hooks_.standaloneBox) hooks_.standaloneBox(cause, LoadString(103), kMbOk | kMbIconError);
        return 1;
    }
    if (instance_->alreadyExisted()) {
        std::fprintf(stderr, "KLauncher: another launcher runs already; this one ends\n");
        std::fflush(stderr);
        return 1;
    }
    // 2, 3.
    ReadRegistryOptions();
    parser_ = std::make_unique<CKLArgParser>();
    installer_ = std::make_unique<CKLInstaller>(parser_.get(), this);
    updater_ = std::make_unique<CKLUpdater>(parser_.get(), this);
    calls_ = std::make_unique<ScriptCalls>(parser_.get(), this);
    parser_->AddListener(this);
    installer_->AddListener(this);
    updater_->AddListener(this);
    // 4.
    if (parser_->PrepareTempFolder(storeLog_) != 7) {
        NoteCause("cannot make the launcher's folder " +
                  plat::ResolvePath(plat::ExpandEnvironmentStrings("%temp%\\drovan")).string());
        ShowErrorBox(kErrTempFolder);
        return 1;
    }
    // 5.
    if (tamvexLog_) {
        tamvexLogPath_ = JoinPath(parser_->TempFolder(), "drovan_tamvex_log.txt", '\\');
        std::ofstream(plat::ResolvePath(tamvexLogPath_), std::ios::trunc);
    }
    // 6.
    std::string commandLine;
    for (const std::string& a : args) commandLine += (commandLine.empty() ? "" : " ") + a;
    if (debug_) WriteLog("[DEBUG] Starting argument : %s", RedactPubValues(commandLine).c_str());
    const int parsed = parser_->ParseCommandLine(args);
    if (parsed != 0 && !parser_->EditorMode()) {
        WriteLog("[ERROR] Argument Parsing error.");
        if (!parser_->Failure().empty()) WriteLog("[ERROR] %s", parser_->Failure().c_str());
        NoteCause(parser_->Failure());
        // A launch argument the launcher cannot use is a usage error (2).
        if (parsed != kErrNoScript) SetExitCode(kExitUsage);
        ShowErrorBox(parsed);
        Terminate();
        return 0;
    }
    if (debug_) WriteLog("[DEBUG] Converted game string : %s", RedactPubValues(parser_->GameString()).c_str());
    WriteLog("[INFORM] Analyze Param Ended");
    // 7.
    frame_ = hooks_.makeFrame();
    if (!frame_ || !frame_->Create(LoadString(103))) {
        WriteLog("[ERROR] The launcher window cannot be made");
        NoteCause("the launcher window cannot be made");
        ShowErrorBox(-2000);
        Terminate();
        return 0;
    }
    framePtr_ = frame_.get();
    parser_->SetFrameWindow(frame_->Window());
    frame_->BuildUI(parser_.get());
    if (parser_->EditorMode()) {
        frame_->OpenEditor();
        frame_->ShowDownloadDialog();
        frame_->ShowHtml("");
        return 0;
    }
    WriteLog("[INFORM] Create window Ended");
    // 8.
    WriteLog("[INFORM] common module manager started");
    if (!parser_->NoCommonModules()) {
        const int rc = parser_->Initialize();
        if (rc != 0) {
            WriteLog("[ERROR] Common Module does not set.");
            NoteCause(BindingFailure(rc, parser_->BaseFolder()));
            ShowErrorBox(rc);
            Terminate();
            return 0;
        }
    }
    PositionLog("220");
    // 9.
    StartInstaller();
    return 0;
}

void CKLApp::StartInstaller() {
    meter_.Reset();
    frame_->ShowDownloadDialog();
    ShowPage(parser_->Script()->Banner());
    if (parser_->Script()->IsGameInstalled()) {
        StartUpdater();
        return;
    }
    WriteLog("[INFORM] Installer manager started");
    current_.store(Work::kInstaller);
    installerThread_ = std::thread([this] {
        {
            std::lock_guard<std::mutex> hold(gateLock_);
            currentId_ = std::this_thread::get_id();
        }
        installer_->run();
    });
}

void CKLApp::StartUpdater() {
    if (!parser_->Script()->IsGameInstalled()) {
        PositionLog("224");
        WriteLog("[ERROR] Game is not installed. Launcher is terminated now.");
        ShowErrorBox(-6000);
        Terminate();
        return;
    }
    meter_.Reset();
    if (frame_) frame_->ShowUpdateDialog();
    WriteLog("[INFORM] Updater Started");
    current_.store(Work::kUpdater);
    // The updater stage may begin on the installer's own thread (after
    // setup): its thread is then joined by whoever ends the work.
    if (updaterThread_.joinable()) updaterThread_.detach();
    updaterThread_ = std::thread([this] {
        {
            std::lock_guard<std::mutex> hold(gateLock_);
            currentId_ = std::this_thread::get_id();
        }
        updater_->run();
    });
}

void CKLApp::ReadyToRun() {
    RunEvent("OnMaintUIAfter");
    current_.store(Work::kNone);
    PositionLog("227");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (frame_) {
        frame_->ShowReady();
        frame_->SetLine(FrameLine::kStatus, LoadString(1115));
    }
    WriteLog("[INFORM] Ready to Run Client");
    if (parser_->Script()->AutoStart()) RunGame();
}

void CKLApp::RunGame() {
    LaunchScript* script = parser_->Script();
    std::string arguments;
    script->ExpandGameArgument(&arguments);
    script->ReadGameFolder();
    script->ReadGameProgram();
    // Folder and program are registry values the script may write: the
    // game starts only from a folder on the drives.
    const std::string folder = OutsideLocal(script->GameFolder(), "game folder").string();
    std::string why;
    std::unique_ptr<plat::Process> process;
    std::string program;
    // The game is started by full path inside its folder, from argv.
    if (klpatch::IsConfinedName(script->GameProgram(), &why) && !script->GameProgram().empty() && !folder.empty()) {
        program = plat::ResolveBeneath(folder, script->GameProgram(), &why).string();
    }
    if (!program.empty()) {
        std::vector<std::string> argv{program};
        std::vector<std::string> split = plat::SplitCommandLine("x " + arguments);
        argv.insert(argv.end(), split.begin() + 1, split.end());
        if (debug_) {
            WriteLog("[DEBUG] KLauncher : Run Script : %s", RedactPubValues(plat::JoinCommandLine(argv)).c_str());
        }
        plat::StartInfo info;
        info.application = program;
        info.commandLine = plat::JoinCommandLine(argv);
        info.workingDir = folder;
        info.newProcessGroup = true;
        process = plat::Process::Start(info);
    }
    if (process) {
        PositionLog("230");
        WriteLog("[INFORM] Execution has been succeeded!");
    } else {
        WriteLog("[ERROR] Fail to run executable. Launching Argument = %s", RedactPubValues(program).c_str());
        const uint32_t error = plat::GetLastError();
        WriteLog("[ERROR] Some Problem occurs to get error message. %u", error);
        NoteCause(program.empty() && folder.empty() && !script->GameFolder().empty()
                      ? "the game folder " + script->GameFolder() + " is not on the drives"
                  : program.empty() ? "the launcher script names no game program (or one outside the game folder)"
                                  : "cannot start the game " + program + ": " + StartFailure(error));
        ShowErrorBox(-5000);
    }
    process.reset();
    Terminate();
}

void CKLApp::Terminate() {
    if (ended_.exchange(true)) return;
    WriteLog("[INFORM] KLauncher ends");
    hooks_.exitProcess();
}

void CKLApp::CancelByUser() {
    const Work work = current_.load();
    PositionLog(work == Work::kInstaller ? "222" : work == Work::kUpdater ? "226" : "228");
    WriteLog("[ERROR] Cancel by the user");
    Terminate();
}

int CKLApp::ConfirmClose() {
    if (ShowMessageBox(LoadString(1602), kMbYesNo | kMbIconQuestion) != kIdYes) return 0;
    CancelByUser();
    return 1;
}

void CKLApp::NoteCause(const std::string& cause) {
    std::lock_guard<std::mutex> hold(causeLock_);
    cause_ = cause;
}

void CKLApp::SetExitCode(int code) {
    int none = 0;
    exitCode_.compare_exchange_strong(none, code);
    none = 0;
    g_exitCode.compare_exchange_strong(none, code);
}

void CKLApp::ReportFailure(const std::string& boxText) {
    // The box keeps its text; the cause goes to standard error, so a launch
    // run from a shell or a script says what went wrong, and the exit code
    // says that it did.
    SetExitCode(kExitFailure);
    std::string cause;
    {
        std::lock_guard<std::mutex> hold(causeLock_);
        cause.swap(cause_);
    }
    if (cause.empty()) {
        const std::string log = LogPath();
        cause = boxText + " (see " + (log.empty() ? std::string("the launcher's log") : log) + ")";
    }
    std::fprintf(stderr, "KLauncher: %s\n", cause.c_str());
    std::fflush(stderr);
}

void CKLApp::ShowErrorBox(int code) {
    std::string moduleFolder = parser_ ? parser_->BaseFolder() : std::string();
    char text[1024];
    std::snprintf(text, sizeof text, "[%d] %s", code, ErrorBoxText(code, moduleFolder).c_str());
    std::string shown = text;
    // The user sees why (a script that could not be fetched, a library that
    // would not load, a game that would not start), not the code alone.
    std::string reason;
    {
        std::lock_guard<std::mutex> hold(causeLock_);
        reason = cause_;
    }
    if (reason.empty() && code == kl::kErrNoScript && parser_) reason = parser_->Failure();
    if (!reason.empty()) shown += "\n" + reason;
    WriteLog("[ERROR] box %s", shown.c_str());
    ReportFailure(text);
    if (frame_) {
        ShowMessageBox(shown, kMbOk | kMbIconError);
        return;
    }
    // Before the window: with a display the box stands alone, reason and
    // all; without one its own text goes to standard error right below the
    // cause, not the cause a second time.
    if (hooks_.standaloneBox && hooks_.standaloneBox(shown, LoadString(103), kMbOk | kMbIconError) >= 0) return;
    std::fprintf(stderr, "%s: %s\n", LoadString(103), text);
}

int CKLApp::ShowMessageBox(const std::string& text, uint32_t type) {
    if (frame_) return frame_->MessageBox(text, LoadString(103), type);
    // Before the window exists (a launch argument or script that cannot be
    // used): with a display the box stands alone, so a user who clicked a
    // link sees why nothing else appears.
    if (hooks_.standaloneBox) {
        const int answer = hooks_.standaloneBox(text, LoadString(103), type);
        if (answer >= 0) return answer;
    }
    std::fprintf(stderr, "%s: %s\n", LoadString(103), text.c_str());
    return (type & 0x0F) == kMbYesNo ? kIdYes : kIdOk;
}

int CKLApp::ShowPage(const std::string& page) {
    // The page is shown on the UI thread; the frame's message carries it.
    if (!frame_ || !parser_) return 0;
    {
        std::lock_guard<std::mutex> hold(pageLock_);
        currentPage_ = page.substr(0, kFieldMax);
    }
    return static_cast<int>(plat::SendMessage(frame_->Window(), kMsgShowPage));
}

std::string CKLApp::CurrentPage() {
    std::lock_guard<std::mutex> hold(pageLock_);
    return currentPage_;
}

int CKLApp::StartKeepAlive(int seconds) {
    std::lock_guard<std::mutex> hold(gateLock_);
    if (seconds <= 0 || keepAliveRunning_) return 0;
    keepAliveRunning_ = true;
    keepAlivePending_ = true;
    if (keepAlive_.joinable()) keepAlive_.detach();
    keepAlive_ = std::thread([this, seconds] {
        std::unique_lock<std::mutex> lock(gateLock_);
        gateChanged_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
        if (keepAlivePending_) {
            lock.unlock();
            WriteLog("[INFORM] Resume work thread");
            lock.lock();
            gateClosed_ = false;
        }
        keepAlivePending_ = false;
        keepAliveRunning_ = false;
        lock.unlock();
        gateChanged_.notify_all();
    });
    return 1;
}

void CKLApp::Hold() {
    std::unique_lock<std::mutex> lock(gateLock_);
    if (!keepAliveRunning_ || current_.load() == Work::kNone) return;
    // Only the current work thread waits; events raised elsewhere go on.
    if (std::this_thread::get_id() != currentId_) return;
    gateClosed_ = true;
    gateChanged_.wait(lock, [this] { return !gateClosed_ || stopping_.load(); });
}

void CKLApp::SuspendWork() {
    std::lock_guard<std::mutex> hold(gateLock_);
    if (current_.load() != Work::kNone) gateClosed_ = true;
}

void CKLApp::ResumeWork() {
    {
        std::lock_guard<std::mutex> hold(gateLock_);
        gateClosed_ = false;
    }
    gateChanged_.notify_all();
}

void CKLApp::ChangeUI(int type) {
    if (type != kLayoutCore && type != kLayoutMulticasual) {
        WriteLog("[WARNING] No supported UI type %d", type);
        return;
    }
    if (frame_) frame_->SetLayout(type);
}

int CKLApp::EnableButton(const std::string& caption, bool on) {
    return frame_ && frame_->EnableButton(caption, on) ? 1 : 0;
}

int CKLApp::ShowButton(const std::string& caption, bool on) {
    return frame_ && frame_->ShowButton(caption, on) ? 1 : 0;
}

void CKLApp::RunButtonAction(const std::string& caption) {
    if (calls_) calls_->RunButtonAction(caption);
}

void CKLApp::MarkPatcherEnded() {
    if (updater_) updater_->MarkPatcherEnded();
}

void CKLApp::RunEvent(const char* group) {
    if (calls_) calls_->RunRpcGroup(group);
}

void CKLApp::SetStatus(int stringId) {
    if (frame_) frame_->SetLine(FrameLine::kStatus, LoadString(stringId));
}

intptr_t CKLApp::OnPatcherMessage(const plat::CopyData& data, uint32_t senderPid) {
    const PatcherRecordOutcome outcome = ReadPatcherRecord(data, senderPid, patcherPid_.load(), frame_.get());
    if (outcome.kind == PatcherRecordKind::kDropped) return 0;
    if (outcome.kind != PatcherRecordKind::kEnd) return 1;
    MarkPatcherEnded();
    if (outcome.value != 0) {
        WriteLog("[WARNING] Error reporting from wendway. code = %d, content = %s", outcome.value, outcome.text.c_str());
        char text[256];
        std::snprintf(text, sizeof text, "[%d] %s", -3190, outcome.text.c_str());
        NoteCause("the patcher reported " + std::to_string(outcome.value) +
                  (outcome.text.empty() ? std::string() : ": " + outcome.text));
        ReportFailure(text);
        ShowMessageBox(text, kMbOk | kMbIconError);
        WriteLog("[ERROR] Receive the termination Message from Wendway Module.");
        Terminate();
        return 0;  // the sender sees the launcher gone
    }
    ReadyToRun();
    return Ended() ? 0 : 1;
}

void CKLApp::OnAction(ActionRecord record) {
    record.name[sizeof record.name - 1] = '\0';
    const std::string name = ToLower(record.name);
    if (ended_.load()) return;
    if (name == "cklargparser_initializestart") {
        Hold();
    } else if (name == "cklargparser_initializeend") {
        Hold();
        WriteLog("[INFORM] RPC : OnInitialize");
        RunEvent("OnInitialize");
    } else if (name == "cklinstaller_downloadstart") {
        Hold();
        WriteLog("[INFORM] RPC : OnFirstUIBefore");
        RunEvent("OnFirstUIBefore");
        PositionLog("221");
        SetStatus(1114);
    } else if (name == "cklinstaller_downloadend") {
        Hold();
        WriteLog("[INFORM] RPC : OnDownloadInstallerFinish");
        RunEvent("OnDownloadInstallerFinish");
        // The download is over: the status says what runs now.
        SetStatus(1116);
    } else if (name == "cklinstaller_runinstaller") {
        Hold();
        PositionLog("223");
        if (frame_) frame_->Hide();
    } else if (name == "cklinstaller_setupcompleted") {
        Hold();
        WriteLog("[INFORM] RPC : OnFirstUIAfter");
        RunEvent("OnFirstUIAfter");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        StartUpdater();
    } else if (name == "cklupdater_unexpectedwendwaytermination") {
        ShowErrorBox(-3199);
        WriteLog("[ERROR] Some error occurred in Wendway module. waiting time out.");
        Terminate();
    } else if (name == "cklupdater_updatestart") {
        Hold();
        PositionLog("225");
        WriteLog("[INFORM] RPC : OnMaintUIBefore");
        RunEvent("OnMaintUIBefore");
        SetStatus(1112);
    } else if (name == "cklupdater_qivupdate") {
        SetStatus(1113);
    } else if (name == "cklupdater_completed") {
        Hold();
        WriteLog("[INFORM] RPC : OnMaintUIAfter");
        ReadyToRun();
    } else {
        ShowMessageBox("Listener Error. End user must not see this message box!", kMbOk | kMbIconWarning);
    }
}

int LauncherMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    static CKLApp* app = new CKLApp();  // lives to the end of the process
    if (app->Start(args) != 0 || app->Ended()) return app->ExitCode();
    const int code = app->Frame() ? app->Frame()->RunMessageLoop() : 0;
    return code != 0 ? code : app->ExitCode();
}

}  // namespace kl
