#include "sxsvc/CMngExLauncher.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "SolvaneCommon/SolvaneCommon.h"
#include "SxLog.h"
#include "klcore/FolderRule.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/window.h"
#include "plat/zip.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"
#include "sxcore/ExHelpers.h"
#include "sxsvc/CMngExLauncherMessage.h"
#include "sxsvc/ExTexts.h"

MESILO_ZXLOGGER(s_mngExLauncherLog, sx::kLoggerName);

namespace {

std::string JoinWindowsPath(const std::string& folder, const std::string& name) {
    std::string left = folder;
    if (!left.empty() && (left.back() == '\\' || left.back() == '/')) left.pop_back();
    std::string right = name;
    if (!right.empty() && (right.front() == '\\' || right.front() == '/')) right.erase(0, 1);
    return left + "\\" + right;
}

uint32_t TickCount() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string GameIdOf(const CObjectGame* game) { return game != nullptr ? game->GameID() : std::string(); }

// Whether the message being handled comes from this process; one from
// another process is logged (and its caller ignores it).
bool FromThisProcess(uint32_t message) {
    const uint32_t sender = plat::MessageSenderProcessId();
    if (sender == plat::CurrentProcessId()) return true;
    MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
        << "message " << message << " from process " << sender << " ignored";
    return false;
}

}  // namespace

// --- CExMsgWnd ------------------------------------------------------------

CExMsgWnd::CExMsgWnd(CxDocument* document, CMngExLauncherMessage* messages, CMngExLauncher* owner)
    : records_(
          sx::RecordSink{
              [messages](const char* text) { messages->JavaSetCurrentAction(text); },
              [messages](int percent, int bar) { messages->JavaSetProgress(percent, bar); },
              [messages](int rate) { messages->JavaSetTransferRate(rate); },
              [messages](int ms, int total, int done) { messages->JavaSetResttime(ms, total, done); },
              [messages](const char* path) { messages->JavaSetFilename(path); },
              [messages](int done, int total) { messages->JavaSetFileCount(done, total); },
              [messages, document](const char* step) {
                  CObjectGame* game = document->GetObjectGame(nullptr);
                  messages->SendExLauncherStep(step, GameIdOf(game).c_str());
              },
              [owner](int code) {
                  if (owner != nullptr) owner->ShowErrMsgBox(code, false);
              }},
          [document] { return document->StateLauncher(); }, [] { return TickCount(); }) {}

CExMsgWnd::~CExMsgWnd() { Destroy(); }

bool CExMsgWnd::Create(plat::Hwnd) {
    plat::CreateParams params;
    params.className = "Message";
    params.title = "CExMsgWnd";
    params.parent = plat::kHwndMessage;
    params.proc = [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == plat::wm::kCopyData && lParam != 0) {
            const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
            return records_.Handle(*data, sx::IsDescendantProcess(plat::MessageSenderProcessId()));
        }
        // Only the patcher's records come from outside; anything else
        // another process sends (a WM_CLOSE that would end the window and
        // lose the patcher's result) is ignored.
        if (!FromThisProcess(message)) return 0;
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    };
    hwnd_ = plat::CreateWindow(params);
    thread_ = plat::MessageThreadId();
    return hwnd_ != 0;
}

void CExMsgWnd::SafeCreate(plat::Hwnd parent) {
    Destroy();
    Create(parent);
}

void CExMsgWnd::Destroy() {
    if (hwnd_ != 0 && thread_ == plat::MessageThreadId()) plat::DestroyWindow(hwnd_);
    hwnd_ = 0;
    records_.SetResult(sx::PatcherRecordHandler::kNoResult);
}

// --- CExUpdateWizard ------------------------------------------------------

CExUpdateWizard::CExUpdateWizard(CxDocument* document, CMngExLauncherMessage* messages, CMngExLauncher* owner)
    : document_(document), window_(document, messages, owner) {}

bool CExUpdateWizard::Create(plat::Hwnd parent) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    window_.Records().Clear();
    return window_.Create(parent);
}

void CExUpdateWizard::Cancel() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    window_.Destroy();
    document_->SetUpdateWindow(0);
}

bool CExUpdateWizard::LockFree() {
    if (!lock_.try_lock()) return false;
    lock_.unlock();
    return true;
}

int CExUpdateWizard::RunWendway(const char* arguments, const char* workingFolder, const char* patcherPath,
                                const char* gameFolder, const std::filesystem::path& checkedFolder) {
    std::unique_ptr<plat::Process> process;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        window_.Records().SetResult(sx::PatcherRecordHandler::kNoResult);
        plat::StartInfo info;
        const std::string patcherText = patcherPath != nullptr ? patcherPath : "";
        if (!checkedFolder.empty()) {
            const size_t slash = patcherText.find_last_of("\\/");
            info.application = (checkedFolder / patcherText.substr(slash == std::string::npos ? 0 : slash + 1)).string();
        } else {
            info.application = plat::ResolvePath(patcherText).string();  // a host path (tests, the program's own)
        }
        info.commandLine = plat::QuoteArgument(patcherPath != nullptr ? patcherPath : "") + " " +
                           std::to_string(static_cast<int32_t>(window_.Handle())) + " " +
                           plat::QuoteArgument(gameFolder != nullptr ? gameFolder : "") + " " +
                           (arguments != nullptr ? arguments : "");
        if (!checkedFolder.empty()) {
            info.workingDir = checkedFolder.string();
        } else if (workingFolder != nullptr && *workingFolder != '\0') {
            info.workingDir = plat::ResolvePath(workingFolder).string();  // a host path, as the patcher's
        }
        info.newProcessGroup = true;
        MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info)
            << "Wendway invoke string : " << info.commandLine;
        std::error_code ec;
        if (!info.application.empty() && std::filesystem::is_regular_file(info.application, ec)) {
            process = plat::Process::Start(info);
        }
        if (!process) {
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Error)
                << "Wendway execution has been failed";
            sx::LogLastError();
            return kErrStart;
        }
    }
    process->Wait(plat::wait::kInfinite);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    switch (window_.Records().Result()) {
        case sx::PatcherRecordHandler::kSucceeded:
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info) << "Update Succceed.";
            return kUpdated;
        case sx::PatcherRecordHandler::kNoResult:
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info) << "Update canceled.";
            return kErrCancelled;
        default:
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Error) << "Update Error.";
            return kErrFailed;
    }
}

// --- CMngExLauncher -------------------------------------------------------

CMngExLauncher::CMngExLauncher(CxDocument* document, CMngExLauncherMessage* messages,
                               std::filesystem::path authFolder)
    : document_(document),
      messages_(messages),
      auth_(document, std::move(authFolder)),
      addOns_(document),
      patcherWindow_(document, messages, this),
      launcher_(document, messages, this) {
    SetLogFromRegistry(sx::kLoggerName);
}

CMngExLauncher::~CMngExLauncher() {
    launcher_.Wait();
    WaitRpcThreads();
    patcherWindow_.Destroy();
    if (hwnd_ != 0) plat::DestroyWindow(hwnd_);
}

int CMngExLauncher::Initialize() {
    AddEnv();
    plat::CreateParams params;
    params.className = "CMngExLauncher";
    params.title = "CMngExLauncher";
    params.parent = plat::kHwndMessage;
    params.proc = [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        // Close and cancel are sent by this process's receiver; on Windows any
        // program could close the service or cancel a launch through them.
        if (!FromThisProcess(message)) return 0;
        if (message == sx::kMsgClose) {
            OnClose();
            return 0;
        }
        if (message == sx::kMsgCancel) {
            OnCancel();
            return 0;
        }
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    };
    hwnd_ = plat::CreateWindow(params);

    int result = document_->LoadMainXML();
    if (result == CxDocument::kDone) result = document_->LoadPlainKL2ForMain();
    if (result != CxDocument::kKL2Loaded) {
        ShowErrMsgBox(result, true);
        return 1;
    }
    launcher_.Initialize(hwnd_);
    patcherWindow_.Create(hwnd_);
    document_->SetPatcherMessageWindow(patcherWindow_.Handle());

    result = messages_->WaitOtherService();
    if ((result & 0x1000) == 0) return result;

    if (document_->LaunchMode() == 1) {
        messages_->SendNavigate(document_->NavigateURL().c_str());
    } else {
        std::string gameString;
        document_->GetFirstGameStringAndDelete(&gameString);
        const int started = StartLaunching(gameString.c_str());
        if (started != 1) ShowErrMsgBox(started, true);
    }
    return kReady;
}

void CMngExLauncher::RunLoop() {
    looping_ = true;
    plat::Msg msg;
    while (looping_ && plat::GetMessage(&msg)) plat::DispatchMessage(msg);
}

void CMngExLauncher::ShowErrMsgBox(int code, bool asBox) {
    const std::string text = sx::ErrorText(code, asBox, GetLanguageCode());
    MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn) << "Error " << code << ": " << text;
    if (asBox) {
        plat::MessageBox(0, text, "Error", plat::mb::kOk | plat::mb::kIconError);
    } else {
        messages_->SendErrorMessage(code, text.c_str());
    }
}

int CMngExLauncher::StartLaunching(const char* gameString) {
    std::lock_guard<std::recursive_mutex> hold(launchLock_);
    if (launcher_.GetUsing()) return kErrLaunchRunning;
    return launcher_.Start(gameString);
}

int CMngExLauncher::ExecuteXCommand(const char* xcommand) {
    const std::vector<std::string> fields = sx::SplitXCommand(xcommand);
    if (fields.empty() ||
        !(plat::EqualsNoCase(fields[0], "xLauncher") || plat::EqualsNoCase(fields[0], "ExLauncher"))) {
        return 0;
    }
    CExWorkItem item;
    if (fields.size() > 1) item.SetModule(fields[1].c_str());
    if (fields.size() > 2) item.SetFunction(fields[2].c_str());
    for (size_t i = 3; i < fields.size(); ++i) item.AddParameter(fields[i].c_str());

    if (plat::EqualsNoCase(item.Module(), "inside")) {
        if (plat::EqualsNoCase(item.Function(), "runClient")) {
            RunGame();
            return 0;
        }
        if (plat::EqualsNoCase(item.Function(), "getPing")) {
            CExWorkItem ping;
            ping.SetModule("DrovanRpcChn.dll");
            ping.SetFunction("GetPing");
            ping.AddParameter("$(hwnd)");
            const char* first = item.GetParameter(0);
            ping.AddParameter(first);
            if (first != nullptr) ping.AddParameter(item.GetParameter(1));
            if (!sx::CallAllowList::FromSettings().Allowed(ping.Module(), ping.Function())) {
                MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
                    << "xCommand not allowed: DrovanRpcChn.dll::GetPing";
                return 0;
            }
            return addOns_.ExecuteCommand(ping);
        }
        return 0;
    }
    if (!sx::CallAllowList::FromSettings().Allowed(item.Module(), item.Function())) {
        MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
            << "xCommand not allowed: " << item.Module() << "::" << item.Function();
        return 0;
    }
    return addOns_.ExecuteCommand(item);
}

std::vector<std::string> CMngExLauncher::GameArgv(const std::string& folder, const std::string& executable,
                                                  const std::string& argument) {
    if (!sx::IsPlainFileName(executable) || folder.empty()) return {};
    // The game's folder and file are registry values a page may write.
    const std::filesystem::path program = plat::ResolveOutsidePath(JoinWindowsPath(folder, executable));
    if (program.empty()) return {};
    std::vector<std::string> argv{program.string()};
    std::vector<std::string> rest = plat::SplitCommandLine("x " + argument);
    for (size_t i = 1; i < rest.size(); ++i) argv.push_back(rest[i]);
    return argv;
}

int CMngExLauncher::RunGame() {
    CObjectGame* game = document_->GetObjectGame(nullptr);
    if (game == nullptr) {
        MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Error) << "No current game to start";
        return kErrGameStart;
    }
    std::string latest;
    if (auth_.GetLatestGameString(&latest) == CWrapperAuth::kActivated && !latest.empty()) {
        game->SetGameString(latest.c_str());
    } else {
        // The library is unloaded after the first ask; the game keeps the
        // string it has (on Windows a later start got an empty one).
        MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info)
            << "Game string not refreshed; the stored one is used";
    }
    // The argument is split first and each part expanded on its own, so a
    // variable's value stays one argument.
    const std::string pattern = game->Argument().empty() ? "$(gamestring)" : game->Argument();
    std::vector<std::string> argv = GameArgv(game->GameFolder(), game->Executable(), "");
    std::vector<std::string> parts = plat::SplitCommandLine("x " + pattern);
    for (size_t i = 1; i < parts.size() && !argv.empty(); ++i) {
        std::string value;
        document_->ConvertInternalValueFor(game, &value, parts[i].c_str(), 8192);
        argv.push_back(value);
    }
    std::unique_ptr<plat::Process> process;
    if (!argv.empty()) {
        plat::StartInfo info;
        info.application = argv[0];
        info.commandLine = plat::JoinCommandLine(argv);
        info.workingDir = plat::ResolveOutsidePath(game->GameFolder()).string();
        info.newProcessGroup = true;
        std::error_code ec;
        if (std::filesystem::is_regular_file(info.application, ec)) process = plat::Process::Start(info);
    }
    if (!process) {
        messages_->SendPoslog(game->GameID().c_str(), 229);
        MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Error)
            << "Fail to start the game " << game->Executable();
        sx::LogLastError();
        return kErrGameStart;
    }
    messages_->SendPoslog(game->GameID().c_str(), 230);
    document_->SetStateLauncher(CxDocument::kGameStarted);
    document_->AddPlayedGame(game->GameID().c_str());
    game->WritePlayHistory();
    return kStarted;
}

void CMngExLauncher::AddEnv() {
    // On Windows ";" was appended to PATH; here that would add an empty
    // entry (the current folder), so PATH is only logged.
    const char* path = std::getenv("PATH");
    MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info)
        << "Full environment path = " << (path != nullptr ? path : "");
}

void CMngExLauncher::DownloadModule(const char* path, const std::vector<ModuleEntry>& modules, const char* gameId) {
    std::string base = document_->KL2BaseURL();
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string sub = path != nullptr ? path : "";
    if (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
    base += "/" + sub;
    for (const ModuleEntry& entry : modules) {
        if (!sx::IsPlainFileName(entry.file)) {
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
                << "Refused module name " << entry.file;
            continue;
        }
        std::string why;
        const std::filesystem::path folder = document_->ResolveDocumentFolder(gameId, entry.path, &why);
        if (folder.empty()) {
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
                << "Refused module folder " << entry.path << " for " << entry.file << ": " << why;
            continue;
        }
        // Local paths from here on: the folder is checked, the name is plain.
        const std::filesystem::path local = folder / entry.file;
        if (entry.keepUnlessNewer != 0) {
            const int comparison = sx::CompareFileVersion(local.string().c_str(), entry.version.c_str());
            if (comparison == 0 || comparison == 10) continue;
        }
        const std::string url = base + "/" + entry.file + ".zip";
        const std::filesystem::path zipLocal = folder / (entry.file + ".zip");
        if (sx::DownloadToFile(zipLocal.string().c_str(), url.c_str()) != 0) {
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
                << "Fail to download module, URL = " << url << ", Path = " << zipLocal.string();
            continue;
        }
        if (auto archive = plat::zip::Reader::Open(zipLocal)) {
            for (const auto& member : archive->entries()) {
                if (plat::EqualsNoCase(member.name, entry.file)) {
                    sx::ExtractZipEntryTo(folder.string().c_str(), *archive, member);
                    MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info)
                        << "Module " << entry.file << " " << entry.version << " updated";
                    break;
                }
            }
        }
        std::error_code ec;
        std::filesystem::remove(zipLocal, ec);
    }
}

void CMngExLauncher::OnCancel() {
    document_->SetCancel(1);
    patcherWindow_.Destroy();
    launcher_.Cancel(false, hwnd_);
    patcherWindow_.SafeCreate(hwnd_);
    document_->SetPatcherMessageWindow(patcherWindow_.Handle());
    document_->SetCancel(0);
}

void CMngExLauncher::OnClose() {
    launcher_.Cancel(true, hwnd_);
    patcherWindow_.Destroy();
    looping_ = false;
    plat::PostMessage(hwnd_, plat::wm::kNull);
}

int CMngExLauncher::RunRpcItem(CExRpcItem& item, const char* gameId) {
    if (item.GameID().empty() && gameId != nullptr) item.SetGameID(gameId);
    CObjectGame* game = document_->GetObjectGame(item.GameID().c_str());
    std::vector<std::filesystem::path> folders;
    if (game != nullptr && !game->GameFolder().empty()) {
        if (auto folder = plat::ResolveOutsidePath(game->GameFolder()); !folder.empty()) folders.push_back(folder);
    }
    folders.push_back(plat::ProgramDir());
    if (item.IsProgram()) {
        // A plain program name in the game folder or the program's folder,
        // started from argv by full path (never through the desktop's opener).
        if (!sx::IsPlainFileName(item.Module())) {
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
                << "Refused program name " << item.Module();
            return 0;
        }
        std::string arguments;
        document_->ConvertInternalValue(item.GameID().c_str(), &arguments, item.Argument().c_str(), 260);
        const std::filesystem::path program = kl::ResolveProgramIn(item.Module(), folders);
        if (program.empty()) return 0;
        plat::StartInfo info;
        info.application = program.string();
        info.commandLine = plat::QuoteArgument(program.string()) + " " + arguments;
        info.workingDir = program.parent_path().string();
        std::unique_ptr<plat::Process> process = plat::Process::Start(info);
        if (!process) return 0;
        MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Info)
            << "Succeeded to execute module " << item.Module();
        if (item.Wait()) {
            while (process->Wait(100) == plat::wait::kTimeout) {
                if (document_->StateLauncher() == CxDocument::kClosing) break;
            }
        }
        return 0;
    }
    auto execute = [this, &item, folders] {
        const int result = addOns_.ExecuteCommand(item, folders);
        if (result == 0 && item.TerminateOnFailure()) {
            MESILO_ZXLOG(s_mngExLauncherLog, mesilo::Logger::Level::Warn)
                << "Terminate launcher by rpc option";
            ShowErrMsgBox(-6001, item.MessageBox());
        }
    };
    if (item.Wait()) {
        execute();
    } else {
        std::lock_guard<std::mutex> hold(rpcLock_);
        rpcThreads_.emplace_back(execute);
    }
    return 0;
}

void CMngExLauncher::WaitRpcThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(rpcLock_);
        threads.swap(rpcThreads_);
    }
    for (auto& thread : threads) thread.join();
}
