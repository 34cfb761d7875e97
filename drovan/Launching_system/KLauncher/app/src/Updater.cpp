#include "klapp/Updater.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "klapp/ProgressSinks.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/LaunchScript.h"
#include "klpatch/PatchCommon.h"
#include "klpatch/UpdateFolder.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/window.h"

namespace kl {

namespace {

// A file the update keeps in the launcher's own temporary folder, a host
// folder the program makes itself ("%temp%\drovan"). The name carries the
// launch argument's game code, which a page hands over: it stays beneath
// that folder or the step fails.
std::filesystem::path UpdateTempFile(const CKLArgParser& parser, const std::string& name, std::string* why) {
    const std::filesystem::path folder =
        parser.TempFolder().empty() ? plat::TempDir() / "drovan" : plat::ResolvePath(parser.TempFolder());
    return plat::ResolveBeneath(folder, name, why);
}

}  // namespace

CLock::CLock(std::mutex* lock) : lock_(lock) {
    if (lock_ == nullptr) throw std::invalid_argument("CLock Constructer NULL Pointer");
    lock_->lock();
}

// ---- CBDownloadList ---------------------------------------------------------

void CBDownloadList::Clear() {
    CLock hold(lock_);
    cursor_ = 0;
    total_ = 0;
    items_.clear();
}

int CBDownloadList::StepBack() {
    if (cursor_ > 0) --cursor_;
    return cursor_;
}

void CBDownloadList::Append(std::unique_ptr<klpatch::CBDownloadFileInfo> item) {
    CLock hold(lock_);
    total_ += static_cast<uint64_t>(item->size > 0 ? item->size : 0);
    items_.push_back(std::move(item));
}

klpatch::CBDownloadFileInfo* CBDownloadList::ItemAt(int index) {
    CLock hold(lock_);
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    return items_[index].get();
}

klpatch::CBDownloadFileInfo* CBDownloadList::Next() {
    CLock hold(lock_);
    if (cursor_ >= static_cast<int>(items_.size())) return nullptr;
    return items_[cursor_++].get();
}

bool CBDownloadList::ContainsLocalPath(const std::string& path) {
    CLock hold(lock_);
    for (const auto& item : items_) {
        if (item->localPath == path) return true;
    }
    return false;
}

bool CBDownloadList::HoldsLocalPath(const std::string& path) const {
    CLock hold(lock_);
    for (const auto& item : items_) {
        if (item->localPath == path) return true;
    }
    return false;
}

// ---- CBApplyList ------------------------------------------------------------

void CBApplyList::Clear() {
    CLock hold(lock_);
    cursor_ = 0;
    items_.clear();
}

int CBApplyList::Count() {
    CLock hold(lock_);
    return static_cast<int>(items_.size());
}

int CBApplyList::StepBack() {
    if (cursor_ > 0) --cursor_;
    return cursor_;
}

void CBApplyList::Append(klpatch::CBApplyFileInfo* item) {
    CLock hold(lock_);
    items_.push_back(item);
}

klpatch::CBApplyFileInfo* CBApplyList::ItemAt(int index) {
    CLock hold(lock_);
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    return items_[index];
}

klpatch::CBApplyFileInfo* CBApplyList::Next() {
    CLock hold(lock_);
    if (cursor_ >= static_cast<int>(items_.size())) return nullptr;
    return items_[cursor_++];
}

klpatch::CBApplyFileInfo* CBApplyList::TakeFirst() {
    CLock hold(lock_);
    if (items_.empty()) return nullptr;
    klpatch::CBApplyFileInfo* first = items_.front();
    items_.pop_front();
    return first;
}

// ---- CKLUpdater -------------------------------------------------------------

CKLUpdater::CKLUpdater(CKLArgParser* parser, ILauncherHost* host) : parser_(parser), host_(host) {}

CKLUpdater::~CKLUpdater() {
    if (patchInfo_) patchInfo_->Release();
    if (downloader_) downloader_->Release();
    if (apply_) apply_->Release();
    if (applyList_) applyList_->Clear();
    if (downloadList_) downloadList_->Clear();
}

void CKLUpdater::Fail(int box) {
    host_->ShowErrorBox(box);
    host_->Terminate();
    stopped_ = true;
}

void CKLUpdater::run() {
    LaunchScript* script = parser_->Script();
    const int type = script->UpdateType();
    Fire("CKLUpdater_updatestart");
    if (stopped_) return;
    if (type == 2) {
        StartPatcher();
    } else {
        if (type == 0 && QivUpdate() != 0) return;  // the failure is shown; no registry, no completion
        Fire("CKLUpdater_completed");
    }
    if (stopped_) return;
    script->WriteUpdateRegistry();
    WriteLog("[INFORM] Write Registry ended. Game update is finished");
}

int CKLUpdater::QivUpdate() {
    LaunchScript* script = parser_->Script();
    if (!patchInfo_) patchInfo_ = klpatch::CreatePatchInfo(0);
    if (!downloader_) downloader_ = CreateDownloader(0, {}, nullptr);
    if (!apply_) apply_ = klpatch::CreateApply();
    if (!downloadList_) downloadList_ = std::make_unique<CBDownloadList>(&downloadLock_);
    if (!applyList_) applyList_ = std::make_unique<CBApplyList>(&applyLock_);
    script->ReadGameFolder();
    // The game folder is a registry value the script may write: the update
    // writes beneath it only on the drives.
    const std::string gameFolder = OutsideLocal(script->GameFolder(), "game folder").string();
    if (gameFolder.empty()) {
        WriteLog("[ERROR] QIV type update failed.");
        Fail(-3001);
        return -3001;
    }
    gameFolder_ = gameFolder;
    const std::string base = script->ExpandUpdateBase();
    // Names, lines and members the patch engine passes over reach the log.
    klpatch::SetPatchLogHandler([](const std::string& line) { WriteLog("%s", line.c_str()); });
    patchInfo_->SetDownloadList(downloadList_.get());
    patchInfo_->SetCurrentVersion("N_SUBDIR");
    patchInfo_->SetLocalFolder(gameFolder.c_str());
    patchInfo_->SetRemoteBase(base.c_str());
    patchInfo_->AddCheckRule("exe", 0x111);
    patchInfo_->AddCheckRule("dll", 0x11);
    WriteLog("[INFORM] InitializeSDK for game update ended");

    std::string why;
    const std::string listFile = UpdateTempFile(*parser_, parser_->GameCode() + ".qiv", &why).string();
    int count = 0;
    int rc = -14344;  // as a list that cannot be fetched
    if (listFile.empty()) {
        WriteLog("[ERROR] Refused update list file for the game code %s: %s", parser_->GameCode().c_str(),
                 why.c_str());
    } else {
        rc = FetchList(listFile, &count);
    }
    if (rc != 0) {
        WriteLog("[WARNING] update file count is invalid = %d", rc);
        Fail(-3000);
        return rc;
    }
    if (count == 0) return 0;
    Fire("CKLUpdater_qivupdate");
    if (stopped_) return -1;
    WriteLog("[INFORM] Start Update");
    const int applied = DownloadAndApply(count);
    if (applied != 0) return applied;
    WriteLog("[INFORM] End Update");
    return 0;
}

int CKLUpdater::FetchList(const std::string& listFile, int* count) {
    if (downloader_->Open("QIV_DOWNLOAD") != 0) return -14324;
    // A list is a small file: its body stops at the cap for such files
    // whatever length it announces, and a failed fetch leaves no file.
    klpatch::ClearPatchErrorRecord();
    const int rc = DownloadSmallFile(downloader_, listFile, parser_->Script()->UpdateSource());
    downloader_->Close();
    if (rc != 0) {
        WriteLog("[ERROR] Update list download failed (%d): %s", rc, klpatch::GetPatchErrorRecord().message);
        return -14344;
    }
    downloadList_->Reset();
    if (patchInfo_->LoadListFile(listFile.c_str()) != 0) {
        WriteLog("[ERROR] Update list not read: %s", klpatch::GetPatchErrorRecord().message);
        return -14231;
    }
    patchInfo_->BuildLists();
    *count = patchInfo_->GetDownloadCount();
    return *count < 0 ? *count : 0;
}

bool CKLUpdater::UpdateStaysInside(int count) {
    // Every path of the update is checked before anything is written: a
    // link inside the game folder (to anywhere) fails the whole update.
    klpatch::UpdateFolder root;
    if (!root.Open(gameFolder_)) {
        WriteLog("[ERROR] QIV update refused: the game folder %s cannot be opened", gameFolder_.c_str());
        return false;
    }
    for (int i = 0; i < count; ++i) {
        klpatch::CBDownloadFileInfo* item = downloadList_->ItemAt(i);
        if (item == nullptr) break;
        const klpatch::CPelqApplyInfo* a = item->applyInfo();
        if (a == nullptr) continue;
        const std::string* paths[] = {&item->localPath, &a->sourcePath, &a->targetFolder, &a->packagePath,
                                      &a->partitionTarget};
        for (const std::string* path : paths) {
            if (path->empty()) continue;
            std::string why;
            if (!root.Reachable(*path, &why)) {
                WriteLog("[ERROR] QIV update refused: %s: %s", path->c_str(), why.c_str());
                return false;
            }
        }
    }
    return true;
}

int CKLUpdater::FailUpdate(int box, const std::string& download) {
    if (!download.empty()) {
        std::error_code ec;
        std::filesystem::remove(download, ec);
    }
    apply_->Abandon();
    downloader_->Close();
    Fail(box);
    return box;
}

int CKLUpdater::DownloadAndApply(int count) {
    if (!UpdateStaysInside(count) || !apply_->SetGameFolder(gameFolder_)) {
        WriteLog("[ERROR] QIV type update failed.");
        Fail(-3001);
        return -3001;
    }
    if (downloader_->Open("UPDATE_DOWNLOAD") != 0) {
        Fail(-3001);
        return -3001;
    }
    ProgressSinks* sinks = host_->Sinks();
    // A download stops as soon as it is known to pass the size the list
    // declares for it (0: none declared).
    downloader_->SetByteProgress([this, sinks](uint64_t t, uint64_t d) {
        seenTotal_ = t;
        seenReceived_ = d;
        if (sinks) sinks->OnUpdateProgress(t, d);
    });
    downloader_->SetCancelQuery([this]() {
        return declaredSize_ > 0 && (seenTotal_ > declaredSize_ || seenReceived_ > declaredSize_) ? 1 : 0;
    });
    if (TransferMeter* meter = host_->Meter()) meter->SetTotalOnce(static_cast<uint32_t>(downloadList_->TotalSize()));
    for (int i = 0; i < count; ++i) {
        klpatch::CBDownloadFileInfo* item = downloadList_->ItemAt(i);
        if (item == nullptr) break;
        std::string download;
        if (item->kind == 1) {
            if (sinks) {
                sinks->OnFileCount(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count));
                sinks->OnCurrentFile(item->url.substr(item->url.rfind('/') + 1));
            }
            // Downloads wait in the launcher's temporary folder, never in
            // the game folder: only the apply engine writes there.
            std::string why;
            download = UpdateTempFile(*parser_, parser_->GameCode() + "." + std::to_string(i) + ".download", &why)
                           .string();
            if (download.empty()) {
                WriteLog("[ERROR] Refused download file for the game code %s: %s", parser_->GameCode().c_str(),
                         why.c_str());
                WriteLog("[ERROR] QIV type update failed.");
                return FailUpdate(-3001, {});
            }
            declaredSize_ = item->size > 0 ? static_cast<uint64_t>(item->size) : 0;
            seenTotal_ = seenReceived_ = 0;
            const int rc = downloader_->DownloadUrl(download, item->url, 0);
            const bool tooLarge = declaredSize_ > 0 && (seenTotal_ > declaredSize_ || seenReceived_ > declaredSize_);
            declaredSize_ = 0;
            if (rc != 0 || tooLarge) {
                if (tooLarge) {
                    WriteLog("[ERROR] %s is larger than the %d bytes the update list declares", item->url.c_str(),
                             item->size);
                }
                WriteLog("[ERROR] QIV type update failed.");
                return FailUpdate(-3001, download);
            }
            if (klpatch::CPelqApplyInfo* a = item->applyInfo()) a->storedArchive = download;
        }
        if (item->apply && apply_->ApplyItem(item->apply.get()) != 0) {
            // A file that cannot be applied leaves the game unfinished: stop
            // here rather than report the update as done.
            WriteLog("[ERROR] QIV apply failed: %s", item->localPath.c_str());
            return FailUpdate(-3002, download);
        }
    }
    downloader_->Close();
    if (apply_->Finish() != 0) {
        WriteLog("[ERROR] QIV apply could not be finished.");
        return FailUpdate(-3002, {});
    }
    return 0;
}

void CKLUpdater::StartPatcher() {
    patcherEnded_.store(false);
    LaunchScript* script = parser_->Script();
    script->ReadGameFolder();
    const std::string source = script->UpdateSource();
    std::string why;
    std::unique_ptr<plat::Process> process;
    std::filesystem::path program;
    // The patcher comes only from the launcher's base folder, and writes
    // beneath the game folder it is given: both on the drives, the game
    // folder with its drive letter, since the patcher reads a rooted path
    // as a host path of its own.
    const std::string& gameFolder = script->GameFolder();
    std::filesystem::path base;
    if (source.empty() || !klpatch::IsConfinedName(source, &why)) {
        // the name is refused below
    } else if (base = OutsideLocal(parser_->BaseFolder(), "base folder"); base.empty()) {
        why = "the base folder " + parser_->BaseFolder() + " is not on the drives";
    } else if (gameFolder.size() < 3 || gameFolder[1] != ':' || OutsideLocal(gameFolder, "game folder").empty()) {
        why = "the game folder " + gameFolder + " is not a drive path";
    } else if (program = plat::ResolveBeneath(base, source, &why); !program.empty()) {
        plat::StartInfo info;
        info.application = program.string();
        info.commandLine = plat::JoinCommandLine({program.string(), std::to_string(host_->FrameWindow()),
                                                  gameFolder, script->ExpandUpdateBase()});
        info.workingDir = base.string();
        info.newProcessGroup = true;
        process = plat::Process::Start(info);
    }
    if (!process && program.empty()) {
        // Refused before any start: the reason is the name, not a system error.
        WriteLog("[ERROR] Wendway execution has been failed");
        WriteLog("[ERROR] Refused patcher %s: %s", source.c_str(),
                 source.empty() ? "the script names no patcher" : why.c_str());
        Fail(-3100);
        return;
    }
    if (!process) {
        WriteLog("[ERROR] Wendway execution has been failed");
        WriteLog("[ERROR] Some Problem occurs to get error message. %u", plat::GetLastError());
        Fail(-3100);
        return;
    }
    patcherPid_ = process->Id();
    host_->SetPatcherPid(patcherPid_.load());
    misses_ = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_));
        if (!plat::ProcessTopLevelWindows(patcherPid_.load()).empty()) continue;
        if (patcherEnded_.load()) break;
        if (misses_ >= 30) {
            Fire("CKLUpdater_UnexpectedWendwayTermination");
            break;
        }
        ++misses_;
    }
    // The patcher is not waited for any longer; it goes on by itself.
}

}  // namespace kl
