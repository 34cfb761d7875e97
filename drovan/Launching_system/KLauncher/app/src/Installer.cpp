#include "klapp/Installer.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "klapp/ProgressSinks.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLSettings.h"
#include "klcore/LaunchScript.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"

namespace kl {

namespace {

uint32_t WatchLimitMs() {
    auto minutes = plat::reg::GetDword(plat::reg::kLocalMachine, kSettingsKey, kInstallerWatchValue);
    const uint32_t m = minutes && *minutes > 0 ? *minutes : kDefaultInstallerWatchMinutes;
    return m * 60u * 1000u;
}

// A name the installer may save and run: one plain file name.
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|')
            return false;
    }
    return true;
}

}  // namespace

CKLInstaller::CKLInstaller(CKLArgParser* parser, ILauncherHost* host)
    : parser_(parser), host_(host), limitMs_(WatchLimitMs()) {}

CKLInstaller::~CKLInstaller() {
    if (downloader_) downloader_->Release();
}

void CKLInstaller::Fatal(int code) {
    host_->ShowErrorBox(code);
    host_->Terminate();
    stopped_ = true;
}

bool CKLInstaller::LocalPathOf(const std::string& url, std::string* name, std::string* localPath) const {
    std::string path = url.substr(0, url.find_first_of("?#"));
    *name = path.substr(path.rfind('/') + 1);
    if (!IsPlainFileName(*name)) return false;
    // The download folder is the script's: on the drives only.
    const std::filesystem::path folder = OutsideLocal(parser_->SharedFolder(), "download folder");
    if (folder.empty()) return false;
    *localPath = (folder / *name).string();
    return true;
}

int CKLInstaller::CreateDownloader() {
    if (downloader_) {
        downloader_->Release();
        downloader_ = nullptr;
    }
    LaunchScript* script = parser_->Script();
    if (!script->P2POn()) {
        downloader_ = kl::CreateDownloader(0, {}, nullptr);
        return 0;
    }
    std::string server = parser_->P2PServer().substr(0, kFieldMax);
    downloader_ = kl::CreateDownloader(1, {server}, &lock_);
    if (downloader_ == nullptr) {
        WriteLog("[ERROR] Fail to create launcher SDK with tamvex. Do you distribute tamvex dll?");
        Fatal(-1999);
        return -1999;
    }
    ProgressSinks* sinks = host_->Sinks();
    if (sinks) downloader_->SetReportCallback([sinks](int64_t a, int64_t b) { sinks->OnTamvexReport(a, b); });
    downloader_->SetText(0, "tamvex");
    downloader_->SetOption(2, script->UploadLimit());
    downloader_->SetOption(4, script->CdnLimit());
    downloader_->SetOption(6, script->OnlyCdn());
    return 0;
}

int CKLInstaller::DownloadInstaller(const std::string& url, const std::string& localPath) {
    const int open = downloader_->Open("INSTALLER_DOWNLOAD");
    if (open != 0) {
        WriteLog("[ERROR] Http connection for installer cannot be established. Error code is %d", open);
        Fatal(open);
        return -1;
    }
    WriteLog("[INFORM] Download installer started - %s", url.c_str());
    const int rc = downloader_->DownloadUrl(localPath, url, 0);
    downloader_->Close();
    if (rc != 0) {
        WriteLog("[ERROR] Fail to download installer. LauncherSDK error code is %d", rc);
        Fatal(rc);
        return -1;
    }
    return 0;
}

void CKLInstaller::RunInstaller(const std::string& programPath) {
    const std::filesystem::path program = programPath;  // a local path in the download folder
    installerName_ = program.filename().string();
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = plat::JoinCommandLine({program.string()});
    info.newProcessGroup = true;
    // A downloaded installer arrives without the execute bit.
    std::error_code ec;
    if (std::filesystem::is_regular_file(program, ec)) {
        std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, ec);
    }
    std::unique_ptr<plat::Process> process =
        installerName_.empty() || !program.is_absolute() ? nullptr : plat::Process::Start(info);
    if (!process) {
        const uint32_t error = plat::GetLastError();
        WriteLog("[ERROR] Fail to Execute game installer");
        WriteLog("[ERROR] Some Problem occurs to get error message. %u", error);
        Fatal(-4000);
        return;
    }
    startedPid_ = watchedPid_ = process->Id();
    process.reset();
    Fire("CKLInstaller_runinstaller");
    if (Stopped()) return;

    // Watch until the installer's window has come and gone; an installer
    // without a window is followed through a child of the same name.
    int count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs_);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_));
        const bool found = !plat::ProcessTopLevelWindows(watchedPid_).empty();
        if (found) windowSeen_ = true;
        if (windowSeen_ && !found) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            WriteLog("[ERROR] The game installer did not finish in time");
            Fatal(-4000);
            return;
        }
        if (++count >= 12 && !windowSeen_) {
            for (const plat::ProcessEntry& entry : plat::ListProcesses()) {
                if (entry.parentPid == startedPid_ && entry.exeName == installerName_) {
                    watchedPid_ = entry.pid;
                    break;
                }
            }
            count = 0;
        }
    }
}

void CKLInstaller::run() {
    Fire("CKLInstaller_downloadstart");
    if (Stopped()) return;
    LaunchScript* script = parser_->Script();
    ProgressSinks* sinks = host_->Sinks();
    const std::vector<std::string>& urls = script->InstallUrls();
    const int type = script->InstallType();
    if (type == 0 || type == 1) {
        if (CreateDownloader() != 0) return;
        if (type == 0) {
            if (sinks) downloader_->SetByteProgress([sinks](uint64_t t, uint64_t d) { sinks->OnInstallerProgress(t, d); });
        } else {
            if (sinks) downloader_->SetByteProgress([sinks](uint64_t t, uint64_t d) { sinks->OnUpdateProgress(t, d); });
        }
        const size_t count = type == 0 ? std::min<size_t>(urls.size(), 1) : urls.size();
        std::string lastLocal;
        for (size_t i = 0; i < count; ++i) {
            std::string name, local;
            // Installers are programs the launcher runs: they come only from
            // the hosts trusted to serve launcher scripts, over https unless
            // plain http is allowed.
            if (!CheckFetchUrl("installer", urls[i])) {
                Fatal(dl::kUntrusted);
                return;
            }
            if (!LocalPathOf(urls[i], &name, &local)) {
                WriteLog("[ERROR] Refused installer name in %s", urls[i].c_str());
                Fatal(dl::kBadUrl);
                return;
            }
            if (sinks) {
                sinks->OnCurrentFile(name);
                if (type == 1) sinks->OnFileCount(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count));
            }
            if (!host_->DoNotDownloadInstaller() && DownloadInstaller(urls[i], local) != 0) return;
            lastLocal = local;
        }
        if (type == 1 || !urls.empty()) {
            Fire("CKLInstaller_downloadend");
            if (Stopped()) return;
            WriteLog("[INFORM] Download installer ended");
            std::string program = lastLocal;
            if (type == 1) {
                if (!IsPlainFileName(script->InstallProgram())) {
                    WriteLog("[ERROR] Refused install program %s", script->InstallProgram().c_str());
                    Fatal(-4000);
                    return;
                }
                const std::filesystem::path folder = OutsideLocal(parser_->SharedFolder(), "download folder");
                if (folder.empty()) {
                    Fatal(-4000);
                    return;
                }
                program = plat::ResolveBeneath(folder, script->InstallProgram()).string();
            }
            RunInstaller(program);
            if (Stopped()) return;
        }
        script->WriteInstallRegistry();
    }
    WriteLog("[INFORM] Write Registry ended. Installation is completed.");
    Fire("CKLInstaller_setupcompleted");
}

}  // namespace kl
