#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "SxLog.h"
#include "plat/checkedfetch.h"
#include "plat/file.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"
#include "sxcore/ExHelpers.h"
#include "sxdl/Download.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"
#include "sxsvc/ExTexts.h"

MESILO_ZXLOGGER(s_threadLauncherLog, sx::kLoggerName);

namespace {

using Clock = std::chrono::steady_clock;

uint32_t NowMs() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The install progress: bytes per millisecond over the last samples.
struct TransferRateMeter {
    std::mutex lock;
    uint32_t total = 0;
    uint32_t received = 0;
    uint32_t lastTick = 0;
    std::array<uint32_t, 15> samples{};
    uint32_t mean = 0;

    void Add(uint32_t bytes) {
        if (received == 0) {
            received += bytes;
            return;
        }
        const uint32_t now = NowMs();
        for (size_t i = 0; i + 1 < samples.size(); ++i) samples[i] = samples[i + 1];
        if (now != lastTick) samples.back() = bytes / (now - lastTick);
        lastTick = now;
        received += bytes;
    }
    int Average() {
        uint32_t count = 0;
        uint64_t sum = 0;
        for (uint32_t s : samples) {
            if (s != 0) {
                ++count;
                sum += s;
            }
        }
        if (count == 0) return 0;
        const uint32_t current = static_cast<uint32_t>(sum / count);
        const int result = static_cast<int>((current + mean) / 2);
        mean = current;
        return result;
    }
};

std::atomic<int> g_cancelFlag{0};
std::atomic<CMngExLauncherMessage*> g_messages{nullptr};
TransferRateMeter g_meter;

void Progress(uint64_t total, uint64_t done, bool bothBars) {
    CMngExLauncherMessage* messages = g_messages;
    if (messages == nullptr) return;
    const int percent = total == 0 ? 0 : static_cast<int>((static_cast<double>(done) * 100.0) / static_cast<double>(total));
    messages->JavaSetProgress(percent, 1);
    if (bothBars) messages->JavaSetProgress(percent, 2);
    int rate = 0;
    uint32_t remaining = 0;
    {
        std::lock_guard<std::mutex> hold(g_meter.lock);
        // A new download starts the meter's counts again (on Windows they
        // ran on from the first download of the service's life).
        if (g_meter.total != static_cast<uint32_t>(total) || done < g_meter.received) {
            g_meter.total = static_cast<uint32_t>(total);
            g_meter.received = 0;
        }
        g_meter.Add(static_cast<uint32_t>(done) - g_meter.received);
        rate = g_meter.Average();
        remaining = g_meter.mean == 0 ? 0 : (g_meter.total - g_meter.received) / g_meter.mean;
    }
    messages->JavaSetTransferRate(rate);
    messages->JavaSetResttime(static_cast<int>(remaining), static_cast<int>(total), static_cast<int>(done));
}

std::string JoinLaunchPath(const std::string& folder, const std::string& name) {
    std::string left = folder;
    if (!left.empty() && (left.back() == '\\' || left.back() == '/')) left.pop_back();
    std::string right = name;
    if (!right.empty() && (right.front() == '\\' || right.front() == '/')) right.erase(0, 1);
    return left + "\\" + right;
}

uint32_t Setting(const char* name, uint32_t fallback) {
    std::optional<uint32_t> value = plat::reg::GetDword(plat::reg::kCurrentUser, CxDocument::kSettingsKey, name);
    if (value) return *value;
    std::optional<std::string> text = plat::reg::GetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, name);
    if (text && !text->empty()) return static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 10));
    return fallback;
}

}  // namespace

// --- CExInstallWizard -----------------------------------------------------

CExInstallWizard::CExInstallWizard(CxDocument* document, CMngExLauncherMessage* messages)
    : document_(document), messages_(messages) {}

CExInstallWizard::~CExInstallWizard() {
    std::lock_guard<std::recursive_mutex> hold(downloadLock_);
    if (download_ != nullptr) {
        download_->Disconnect();
        download_->Release();
        download_ = nullptr;
    }
    ready_ = 0;
    g_cancelFlag = 0;
}

int CExInstallWizard::CancelQuery() { return g_cancelFlag.load(); }
void CExInstallWizard::ProgressSingle(uint64_t total, uint64_t done) { Progress(total, done, true); }
void CExInstallWizard::ProgressMulti(uint64_t total, uint64_t done) { Progress(total, done, false); }

int CExInstallWizard::CreateDownload(CObjectGame* game) {
    {
        std::lock_guard<std::recursive_mutex> hold(downloadLock_);
        if (download_ != nullptr) {
            download_->Disconnect();
            download_->Release();
        }
        ready_ = 0;
        download_ = nullptr;
    }
    g_cancelFlag = 0;
    const plat::fetch::Policy policy = plat::fetch::UpdatePolicy();
    std::lock_guard<std::recursive_mutex> hold(downloadLock_);
    if (game->IsP2P() == 1) {
        const int site = document_->Site();
        const char* value = site == 1 ? sx::kNetCheckerSite1Value : site == 2 ? sx::kNetCheckerSite2Value : nullptr;
        if (value == nullptr) return kErrNoNetChecker;
        std::optional<std::string> address =
            plat::reg::GetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, value);
        if (!address || address->empty()) address = site == 1 ? sx::kNetCheckerSite1Default : sx::kNetCheckerSite2Default;
        if (address->size() > 259) return kErrNoNetChecker;
        const char* list[1] = {address->c_str()};
        download_ = sxdl::CreateDownload(1, list, 1, &jobLock_);
        if (download_ == nullptr) return kErrCreate;
        ready_ = 1;
        sxdl::SetFetchPolicy(download_, &policy);
        download_->SetText(0, "tamvex");
        download_->SetOption(5, game->UploadLimit());
        download_->SetOption(7, game->CdnLimit());
        download_->SetOption(8, game->OnlyCDN());
    } else {
        download_ = sxdl::CreateDownload(0, nullptr, 0, nullptr);
        if (download_ == nullptr) return kErrCreate;
        sxdl::SetFetchPolicy(download_, &policy);
        ready_ = 1;
    }
    return 1;
}

std::string CExInstallWizard::InstallerFileName(const std::string& url) {
    plat::inet::UrlParts parts;
    if (!plat::inet::CrackUrl(url, &parts)) return {};
    const size_t slash = parts.path.rfind('/');
    std::string file = slash == std::string::npos ? parts.path : parts.path.substr(slash + 1);
    if (!sx::IsPlainFileName(file)) return {};
    return file;
}

std::string CExInstallWizard::LocalInstallerPath(const std::string& downloadBase, const std::string& url) {
    const std::string file = InstallerFileName(url);
    return file.empty() ? std::string() : JoinLaunchPath(downloadBase, file);
}

int CExInstallWizard::DownloadInstaller(CObjectGame* game) {
    const int created = CreateDownload(game);
    if (created < 0) return created;
    const int count = static_cast<int>(game->InstallUrls().size());
    if (count < 1) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "there is no installer url in kl2. is it intended?";
        return kErrNoUrl;
    }
    g_messages = messages_;
    {
        std::lock_guard<std::recursive_mutex> hold(downloadLock_);
        if (download_ == nullptr) return kErrCancelled;
        download_->SetProgressCallback(count == 1 ? &ProgressSingle : &ProgressMulti);
        download_->SetCancelQuery(&CancelQuery);
    }
    written_.clear();
    std::string base;
    document_->GetDownloadBase(&base);
    // A page may have stored the base: installers land on the drives or in
    // a folder the user picked in the folder dialog only, and only the
    // checked local path is handed to the download.
    std::string why;
    bool unpicked = false;
    const std::filesystem::path baseLocal = document_->DownloadBaseFolder(&why, &unpicked);
    if (baseLocal.empty()) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused download base " << base << ": " << why;
        return unpicked ? kErrPickFolder : kErrDownload;
    }
    for (int i = 0; i < count; ++i) {
        std::string url;
        game->GetDownloadFile(i, &url);
        const std::string file = InstallerFileName(url);
        const std::filesystem::path local = file.empty() ? std::filesystem::path() : plat::ResolveBeneath(baseLocal, file, &why);
        if (local.empty()) {
            MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
                << "Refused installer URL " << url << (file.empty() ? std::string() : ": " + why);
            return kErrDownload;
        }
        // The page is shown the Windows form of the path.
        messages_->JavaSetFilename(JoinLaunchPath(base, file).c_str());
        if (count != 1) {
            messages_->JavaSetFileCount(i + 1, count);
            messages_->JavaSetProgress((i + 1) * 100 / count, 2);
        }
        const std::optional<plat::FileStamp> before = plat::StampOf(local);
        const int result = DownloadInstallerFile(url.c_str(), local.string().c_str(), game->GameID().c_str());
        if (result != 1) return result;
        // What the download put there, told from a file that was there
        // before and that it left alone. The engine may keep a copy an
        // earlier run left when it matches the metainfo's pieces: that copy
        // is the download's too.
        const std::optional<plat::FileStamp> after = plat::StampOf(local);
        if (after && (after != before || game->IsP2P() == 1)) written_.emplace_back(local, *after);
    }
    return 1;
}

int CExInstallWizard::DownloadInstallerFile(const char* url, const char* localPath, const char* gameId) {
    plat::inet::UrlParts parts;
    if (url == nullptr || !plat::inet::CrackUrl(url, &parts) || (parts.scheme != "http" && parts.scheme != "https")) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused installer URL " << (url != nullptr ? url : "");
        return kErrDownload;
    }
    std::string why;
    if (!plat::fetch::Allowed(plat::fetch::UpdatePolicy(), url, &why)) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused installer URL " << url << ": " << why;
        return kErrDownload;
    }
    std::lock_guard<std::recursive_mutex> hold(downloadLock_);
    if (download_ == nullptr) return g_cancelFlag ? kErrCancelled : kErrDownload;
    const int connected =
        download_->ConnectHttp("ExLauncher_Installer_download", parts.host.c_str(), nullptr, nullptr, parts.port);
    if (connected != 0) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Http connection for installer cannot be established. LauncherSDK error is " << connected;
        return kErrDownload;
    }
    MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info)
        << "Download installer started : URL" << url << "LocalPath " << localPath;
    messages_->SendPoslog(gameId, 501);
    const int result = download_->DownloadHttp(localPath, url, 0);
    download_->DisconnectHttp();
    if (result == 0) {
        messages_->SendPoslog(gameId, 502);
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info) << "download installer succeeded.";
        return 1;
    }
    if (result == 1) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info) << "download installer canceled.";
        return kErrCancelled;
    }
    MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
        << "Fail to download installer " << url << ". LauncherSDK error code is " << result;
    return kErrDownload;
}

void CExInstallWizard::CancelDownload() {
    g_cancelFlag = 1;
    {
        std::lock_guard<std::recursive_mutex> hold(downloadLock_);
        if (download_ != nullptr) {
            download_->Disconnect();
            download_->Release();
            download_ = nullptr;
        }
        ready_ = 0;
    }
    g_cancelFlag = 0;
}

int CExInstallWizard::RunInstaller(CObjectGame* game) {
    std::string base;
    document_->GetDownloadBase(&base);
    if (!sx::IsPlainFileName(game->InstallExe())) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused installer name " << game->InstallExe();
        return kErrRun;
    }
    const std::string path = JoinLaunchPath(base, game->InstallExe());
    MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info) << "Run installer " << path;
    plat::StartInfo info;
    // The download base may have been stored by a page: checked as the
    // download checked it, the installer a plain name beneath it.
    std::string why;
    const std::filesystem::path baseLocal = document_->DownloadBaseFolder(&why);
    if (!baseLocal.empty()) info.application = plat::ResolveBeneath(baseLocal, game->InstallExe(), &why).string();
    if (info.application.empty()) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused installer " << path << ": " << why;
    }
    info.commandLine = plat::QuoteArgument(info.application);
    info.newProcessGroup = true;
    std::error_code ec;
    std::unique_ptr<plat::Process> installer;
    if (std::filesystem::is_regular_file(info.application, ec)) {
        // A fetched file carries no execute bit; the installer came through
        // the checked fetch of the update hosts. A file the download did not
        // write (one of the user's, in a folder they picked) is never
        // changed.
        const std::optional<plat::FileStamp> now = plat::StampOf(info.application);
        bool fetched = false;
        for (const auto& [file, stamp] : written_) fetched |= now && file == info.application && stamp == *now;
        if (fetched) {
            std::filesystem::permissions(info.application, std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add, ec);
        } else {
            MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
                << "The installer " << info.application << " was not written by this download: left as it is";
        }
        installer = plat::Process::Start(info);
    }
    if (!installer) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error) << "Fail to execute game installer";
        sx::LogLastError();
        return kErrRun;
    }
    const uint32_t installerPid = installer->Id();
    uint32_t tracked = installerPid;
    bool windowSeen = false;
    int counter = 0;
    MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info)
        << "Monitoring the process window of " << game->InstallExe();
    // On Windows the watch only ended after a window had come and gone. It
    // also ends here when the installer (and the child it handed over to)
    // has exited, or after the time limit; the install check then decides.
    const auto limit = std::chrono::minutes(Setting(sx::kInstallerWatchValue, 60));
    const auto started = Clock::now();
    auto alive = [](uint32_t pid) {
        for (const auto& entry : plat::ListProcesses()) {
            if (entry.pid == pid) return true;
        }
        return false;
    };
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        bool window = !plat::ProcessTopLevelWindows(tracked).empty();
        if (window) windowSeen = true;
        if (windowSeen && !window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            window = !plat::ProcessTopLevelWindows(tracked).empty();
            if (!window || document_->StateLauncher() == CxDocument::kClosing) {
                MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info)
                    << "The installer's window has gone";
                break;
            }
            continue;
        }
        const bool installerGone = installer->Wait(0) == plat::wait::kObject0;
        if (installerGone && (tracked == installerPid || !alive(tracked))) {
            MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info) << "The installer has exited";
            break;
        }
        if (Clock::now() - started > limit) {
            MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
                << "The installer watch has reached its time limit";
            break;
        }
        if (++counter >= 14) {
            if (!windowSeen) {
                const std::string exe = std::filesystem::path(info.application).filename().string();
                for (const auto& child : plat::FindProcesses(exe, installerPid)) {
                    tracked = child.pid;
                    MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info)
                        << "Following the installer's child " << tracked;
                    break;
                }
            }
            counter = 0;
        }
    }
    return 1;
}

// --- CThreadLauncher ------------------------------------------------------

CThreadLauncher::CThreadLauncher(CxDocument* document, CMngExLauncherMessage* messages, CMngExLauncher* owner)
    : document_(document),
      messages_(messages),
      owner_(owner),
      install_(document, messages),
      update_(document, messages, owner) {}

CThreadLauncher::~CThreadLauncher() { Wait(); }

void CThreadLauncher::Initialize(plat::Hwnd ownerWindow) {
    update_.Create(ownerWindow);
    document_->SetUpdateWindow(update_.Handle());
}

void CThreadLauncher::Wait() {
    std::lock_guard<std::mutex> hold(threadLock_);
    if (thread_.joinable()) thread_.join();
}

int CThreadLauncher::Start(const char* argument) {
    using_ = true;
    const int checked = CheckArgument(argument);
    if (checked != 1) {
        using_ = false;
        return checked;
    }
    Wait();  // the previous launch's thread has ended its work already
    std::lock_guard<std::mutex> hold(threadLock_);
    thread_ = std::thread([this] { Execute(); });
    return 1;
}

int CThreadLauncher::CheckArgument(const char* argument) {
    if (argument == nullptr || *argument == '\0') {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn) << "No argument specified";
        return -100;
    }
    if (std::strlen(argument) >= 10 && plat::EqualsNoCase(std::string_view(argument, 10), "pelmora://")) {
        return ParsePelmora(argument);
    }
    if (std::strlen(argument) >= 3 && plat::EqualsNoCase(std::string_view(argument, 3), "P=&")) {
        return ParseDrovan(argument);
    }
    return -110;
}

int CThreadLauncher::ParsePelmora(const char* argument) {
    std::string gameString;
    if (sx::ConvertLaunchArgument(argument, &gameString) != 1) return -300;
    std::string gameId;
    if (sx::GetGameStringValue("k22e", gameString.c_str(), &gameId) != 1) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "Necessary value \"k22e\" does not exist in argument";
        return -300;
    }
    game_ = document_->GetObjectGame(gameId.c_str());
    document_->SetCurrentGame(gameId.c_str());
    if (game_ == nullptr) {
        // On Windows the launch went on without a game.
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "No game " << gameId << " in the games list";
        return -300;
    }
    game_->SetGameString(gameString.c_str());
    std::string user;
    if (sx::GetGameStringValue("k3e", gameString.c_str(), &user) != 1) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "Necessary value \"k3e\" does not exist in argument";
        return -300;
    }
    document_->SetUserID(user.c_str());
    std::string joinDate;
    if (sx::GetGameStringValue("joindate", gameString.c_str(), &joinDate) == 1 && joinDate.size() <= 31) {
        document_->SetJoinDate(joinDate.c_str());
    }
    return 1;
}

int CThreadLauncher::ParseDrovan(const char* argument) {
    std::string user;
    if (sx::GetArgumentValueBase64("P0", argument, &user) != 1) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "Necessary value \"P0\" does not exist in argument";
        return -300;
    }
    document_->SetUserID(user.c_str());
    std::string gameId;
    if (sx::GetArgumentValueBase64("P1", argument, &gameId) != 1) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "Necessary value \"P1\" does not exist in argument";
        return -300;
    }
    game_ = document_->GetObjectGame(gameId.c_str());
    document_->SetCurrentGame(gameId.c_str());
    if (game_ == nullptr) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Warn)
            << "No game " << gameId << " in the games list";
        return -300;
    }
    game_->SetGameString(argument);
    return 1;
}

int CThreadLauncher::ExecuteWorkflowRpc(const char* event) {
    messages_->SendExLauncherStep(event, game_->GameID().c_str());
    WorkflowEntry* entry = game_->GetExecuteWorkflowRpc(event);
    if (entry == nullptr) return 1;
    owner_->DownloadModule(game_->GameID().c_str(), entry->downloads, game_->GameID().c_str());
    for (auto& item : entry->runs) owner_->RunRpcItem(*item, game_->GameID().c_str());
    return 1;
}

void CThreadLauncher::EndWithError(int code) {
    owner_->ShowErrMsgBox(code, false);
    document_->SetStateLauncher(CxDocument::kIdle);
    using_ = false;
}

void CThreadLauncher::EndCancelled() {
    messages_->JavaSetCurrentAction(sx::sid::kCancelled);
    owner_->ShowErrMsgBox(-2013, false);
    document_->SetStateLauncher(CxDocument::kIdle);
    using_ = false;
}

void CThreadLauncher::Execute() {
    const std::string id = game_->GameID();
    document_->SetStateLauncher(CxDocument::kLaunchStarted);
    if (document_->LaunchMode() == 0) messages_->SendTirn();
    owner_->DownloadModule("common", game_->Modules(), id.c_str());
    messages_->JavaStateReset();
    messages_->JavaSetCurrentAction(sx::sid::kInitializing);
    const int activated = owner_->Auth().ActivateAuthModule(game_->GetGameString().c_str());
    if (activated != 1) {
        using_ = false;
        owner_->ShowErrMsgBox(activated, false);
        document_->SetStateLauncher(CxDocument::kIdle);
        return;
    }
    if (document_->LaunchMode() == 0) {
        messages_->SendPoslog(id.c_str(), 211);
        messages_->SendNavigate(game_->Banner().c_str());
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info)
            << "Because WebLaunching, don't proceed install";
        document_->SetStateLauncher(CxDocument::kIdle);
        using_ = false;
        return;
    }
    ExecuteWorkflowRpc("OnInitialize");
    messages_->SendPoslog(id.c_str(), 220);
    if (document_->Cancel()) return EndCancelled();

    document_->SetStateLauncher(CxDocument::kInstalling);
    messages_->SendPoslog(id.c_str(), 221);
    messages_->JavaSetCurrentAction(sx::sid::kDownloadingInstaller);
    ExecuteWorkflowRpc("OnFirstUIBefore");
    int result = Install();
    if (result != 1) {
        if (document_->Cancel() && result == CExInstallWizard::kErrCancelled) return EndCancelled();
        return EndWithError(result);
    }
    ExecuteWorkflowRpc("OnFirstUIAfter");
    messages_->SendPoslog(id.c_str(), 222);
    if (document_->Cancel()) return EndCancelled();

    document_->SetStateLauncher(CxDocument::kUpdating);
    messages_->SendPoslog(id.c_str(), 223);
    ExecuteWorkflowRpc("OnMaintUIBefore");
    messages_->JavaStateReset();
    messages_->JavaSetCurrentAction(sx::sid::kUpdating);
    result = Update();
    if (result != 1) return EndWithError(result);
    messages_->SendPoslog(id.c_str(), 224);
    if (document_->Cancel()) return EndCancelled();

    messages_->SendPoslog(id.c_str(), 227);
    ExecuteWorkflowRpc("OnMaintUIAfter");
    messages_->JavaSetCurrentAction(sx::sid::kLatest);
    Finish();
    ExecuteWorkflowRpc("OnGameAfter");
    document_->SetStateLauncher(CxDocument::kIdle);
    using_ = false;
}

int CThreadLauncher::Install() {
    plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "GameName", game_->Name());
    if (game_->IsInstalled()) {
        ExecuteWorkflowRpc("OnDownloadInstallerFinish");
        return 1;
    }
    int result = install_.DownloadInstaller(game_);
    if (result != 1) return result;
    ExecuteWorkflowRpc("OnDownloadInstallerFinish");
    result = install_.RunInstaller(game_);
    if (result != 1) return result;
    if (!game_->IsInstalled()) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Game Installation is failed. user may interrupt installation process.";
        return -2020;
    }
    return 1;
}

int CThreadLauncher::Update() {
    const UpdateRecord& update = game_->Update();
    if (update.type != 0) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Info)
            << "skip game update by configuration.";
        return 1;
    }
    if (!sx::IsPlainFileName(update.source)) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused patcher name " << update.source;
        return CExUpdateWizard::kErrStart;
    }
    std::string arguments;
    std::string folder;
    document_->ConvertInternalValue(game_->GameID().c_str(), &arguments, update.arguments.c_str(), 8192);
    document_->ConvertInternalValue(game_->GameID().c_str(), &folder, update.path.c_str(), 260);
    // The patcher is a plain name in the launcher's folder or the game
    // folder (on Windows the KL2 could name any local program). The KL2's
    // folder text is an outside path unless it starts with the launcher's
    // folder variable; only the checked folder is used to start it.
    std::string why;
    const std::filesystem::path where =
        document_->ResolveDocumentFolder(game_->GameID().c_str(), update.path, &why);
    const std::filesystem::path gameWhere = plat::ResolveOutsidePath(game_->GameFolder());
    std::error_code ec;
    const bool allowed = !where.empty() && (std::filesystem::equivalent(where, plat::ProgramDir(), ec) ||
                                             (!gameWhere.empty() && std::filesystem::equivalent(where, gameWhere, ec)));
    if (!allowed) {
        MESILO_ZXLOG(s_threadLauncherLog, mesilo::Logger::Level::Error)
            << "Refused patcher folder " << folder << (why.empty() ? std::string() : ": " + why);
        messages_->SendExLauncherStep("OnWendwayEnd", game_->GameID().c_str());
        return CExUpdateWizard::kErrStart;
    }
    const std::string patcher = JoinLaunchPath(folder, update.source);
    const int result = update_.RunWendway(arguments.c_str(), folder.c_str(), patcher.c_str(),
                                          game_->GameFolder().c_str(), where);
    // The page hears "OnWendwayEnd" twice for a patcher that reported its
    // end: once with the patcher's end record (PatcherRecords) and once
    // here, when the run is over (also when the patcher sent no end
    // record), as the Windows build sent it; pages written for it may rely
    // on either.
    messages_->SendExLauncherStep("OnWendwayEnd", game_->GameID().c_str());
    return result;
}

int CThreadLauncher::Finish() {
    std::string ready = document_->LaunchMode() == 1 ? "D" : "W";
    ready += game_->AutoStart() ? "A" : "M";
    messages_->SendProgressInfo("setReadyToStart", ready.c_str());
    if (game_->AutoStart()) return owner_->RunGame();
    return 1;
}

int CThreadLauncher::Cancel(bool closing, plat::Hwnd ownerWindow) {
    // A close of the framework cancels too, so the page hears
    // "OnCancelStart"/"OnCancelEnd" for its current game also when no
    // launch runs (after "OnGameAfter" when the page closes the framework
    // once the game started), as on Windows; pages written for it may rely
    // on them.
    CObjectGame* game = using_ && game_ != nullptr ? game_ : document_->GetObjectGame(nullptr);
    const std::string id = game != nullptr ? game->GameID() : std::string();
    if (game != nullptr) messages_->SendExLauncherStep("OnCancelStart", id.c_str());
    install_.CancelDownload();
    update_.Cancel();
    Wait();
    if (!closing) {
        update_.Create(ownerWindow);
        document_->SetUpdateWindow(update_.Handle());
    }
    if (game != nullptr) messages_->SendExLauncherStep("OnCancelEnd", id.c_str());
    return 1;
}
