#include "wendway/Patcher.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "klpatch/Apply.h"
#include "klpatch/PatchCommon.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/localtime.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "plat/workfolder.h"
#include "sxdl/Download.h"
#include "wendway/DownloadList.h"
#include "wendway/DroPatchInfo.h"

namespace wendway {

namespace fs = std::filesystem;

namespace {

constexpr int kTokens = 10;
constexpr uint32_t kRecordCurrentPercent = 18;  // the current download's percent
constexpr uint32_t kRecordSpeed = 27;
constexpr uint32_t kRecordTimeLeft = 31;
constexpr uint32_t kRecordFileName = 36;
constexpr uint32_t kRecordRunPercent = 45;  // the whole run's percent, by files
constexpr uint32_t kRecordFileCount = 54;
constexpr uint32_t kRecordEnd = 63;
constexpr uint32_t kReportEveryMs = 600;
constexpr char kVersionValue[] = "DroVersion";

struct PatcherReport {
    char szString[160];
    int32_t dwIndex;
};
static_assert(sizeof(PatcherReport) == 164, "the record crosses processes");

// The download list's lock and the engine downloader's job lock.
std::recursive_mutex g_listLock;
std::mutex g_jobLock;

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// One run's state. The download objects call back through plain function
// pointers, so the run in progress is reachable from them.
class Run;
Run* g_run = nullptr;

class Run {
public:
    ~Run() { ReleaseObjects(); }

    // The exit code; `failure` gets what failed and why when it is not 0.
    int Main(const std::string& commandLine, std::string* failure);

private:
    bool RunPatcher(const std::string& commandLine);
    bool CreateObjects();
    void ReleaseObjects();
    int PrepareUpdate();
    bool DoUpdate(int count);
    void DeleteTempFolder();
    void OpenLogFile();
    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A log line that says why the run fails; the first is the cause the
    // run's end names on standard error.
    void Failed(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string Failure() const;
    std::string ReadDroVersion();
    void WriteDroVersion(const std::string& text);
    bool Send(uint32_t code, int32_t value, const std::string& text = {});
    void ReportResult(int32_t code, const std::string& text);
    void CheckArchive(const klpatch::CPelqApplyInfo& apply, const std::string& stored);

    static int CancelQuery() { return g_run && (g_run->windowGone_ || g_run->PassesDeclaredSize()) ? 1 : 0; }
    static void OnProgress(uint64_t total, uint64_t received) {
        if (g_run) g_run->OnDownloadProgress(total, received);
    }
    void OnDownloadProgress(uint64_t total, uint64_t received);
    // Whether the download under way is known to pass the size the list
    // declares for it (0 declares none: then the answer's length bounds it).
    bool PassesDeclaredSize() const {
        return declaredSize_ > 0 && (seenTotal_ > declaredSize_ || seenReceived_ > declaredSize_);
    }

    CommandLine cmd_;
    plat::fetch::Policy policy_;
    std::string localRoot_;  // the game folder as a local path
    std::string installed_ = "0.0.0";
    std::string logPath_;
    // This run's downloads, outside the game folder; a run also removes what
    // killed runs left there.
    plat::WorkFolder stage_;
    uint64_t declaredSize_ = 0;
    uint64_t seenTotal_ = 0;
    uint64_t seenReceived_ = 0;
    bool windowGone_ = false;
    bool delivered_ = false;  // the result record with 0 reached the caller
    int32_t result_ = 0;      // the result record's code and text
    std::string resultText_;
    std::string cause_;       // the first Failed line

    CDroPatchInfo* info_ = nullptr;
    sxdl::I_Download* download_ = nullptr;
    klpatch::I_Apply* apply_ = nullptr;
    CBDownloadList* list_ = nullptr;
    SpeedStats speed_;
};

// A log line's text, cut at 2047 bytes.
std::string Formatted(const char* format, va_list args) {
    char message[2048];
    std::vsnprintf(message, sizeof message, format, args);
    return message;
}

void CopyText(char* to, size_t room, const std::string& from) {
    const size_t n = std::min(room - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

}  // namespace

std::string BaseNameOfUrl(const std::string& url) {
    std::string rest = url.substr(0, url.find_first_of("?#"));
    const size_t slash = rest.rfind('/');
    if (slash != std::string::npos) rest = rest.substr(slash + 1);
    std::vector<std::string> parts;
    if (plat::confined::SplitName(rest, &parts) != plat::confined::NameError::kNone || parts.size() != 1 ||
        parts[0] != rest)
        return {};
    return rest;
}

bool ParseCommandLine(const std::string& text, CommandLine* out, std::string* wrongRoot) {
    std::string tokens[kTokens];
    size_t pos = 0;
    for (int slot = 0; slot < kTokens; ++slot) {
        const size_t nonSpace = text.find_first_not_of(' ', pos);
        if (nonSpace == std::string::npos) return false;
        const size_t nonQuote = text.find_first_not_of('"', pos);
        // A quote opens a token only where the scan stands.
        const bool quoted = nonQuote != std::string::npos && nonQuote == nonSpace + 1;
        const size_t start = quoted ? nonSpace + 1 : nonSpace;
        const size_t end = text.find(quoted ? '"' : ' ', start);
        if (end == std::string::npos) {
            tokens[slot] = text.substr(start);  // taken again for the slots left
        } else {
            tokens[slot] = text.substr(start, end - start);
            pos = end + 1;
        }
    }
    out->window = std::atoi(tokens[0].c_str());
    out->gameFolder = tokens[1];
    out->listUrl = tokens[2];
    out->remotePath = tokens[3];
    out->netCheck = tokens[4];
    if (tokens[5] != "HKLM" && tokens[5] != "HKCU") {
        if (wrongRoot) *wrongRoot = tokens[5];
        return false;
    }
    out->registryRoot = tokens[5];
    out->subkey = tokens[6];
    out->checkMethod = tokens[7] == "CRC32" ? 1 : 0;
    out->checkOption = std::atoi(tokens[8].c_str());
    out->restore = tokens[9] == "DRO_RESTORE" || tokens[9] == "DRO_RESTORE_TEST";
    return true;
}

namespace {

void Run::OpenLogFile() {
    std::tm now{};
    plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &now);
    char name[64];
    std::snprintf(name, sizeof name, "WZL%d%02d%02d%02d%02d%02d.txt", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    // The folder is not made: without it the lines go to standard error only.
    const fs::path folder = plat::ResolvePath("C:\\PelDrovan\\Debug");
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    logPath_ = (folder / name).string();
    std::ofstream(logPath_, std::ios::trunc);
}

void Run::Failed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = Formatted(format, args);
    va_end(args);
    WriteLog("%s", message.c_str());
    if (cause_.empty()) cause_ = message;
}

// What failed, from the result the caller's window was sent, and why.
std::string Run::Failure() const {
    std::string what;
    switch (result_) {
    case 0: what = "the result did not reach the caller's window"; break;
    case -10002: what = "the update of " + cmd_.gameFolder + " cannot start"; break;
    case -10003: what = "the patch list " + cmd_.listUrl + " cannot be used"; break;
    case -10004: what = "the download engine cannot connect"; break;
    default: what = "the update of " + cmd_.gameFolder + " failed"; break;
    }
    return what + ": " + (cause_.empty() ? resultText_ : cause_);
}

void Run::WriteLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = Formatted(format, args);
    va_end(args);
    std::tm now{};
    plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &now);
    char line[4096];
    std::snprintf(line, sizeof line, "[%02d:%02d:%02d] %s\n", now.tm_hour, now.tm_min, now.tm_sec, message.c_str());
    std::fputs(line, stderr);
    if (!logPath_.empty()) std::ofstream(logPath_, std::ios::app) << line;
}

bool Run::Send(uint32_t code, int32_t value, const std::string& text) {
    if (cmd_.window == -1) return true;
    if (windowGone_) return false;
    PatcherReport record{};
    CopyText(record.szString, sizeof record.szString, text);
    record.dwIndex = value;
    plat::CopyData data;
    data.dwData = code;
    data.cbData = sizeof record;
    data.lpData = &record;
    if (plat::SendMessage(static_cast<plat::Hwnd>(cmd_.window), plat::wm::kCopyData, 0,
                          reinterpret_cast<intptr_t>(&data)) != 0)
        return true;
    // The caller's window is gone: the run stops at the next step, still
    // releasing what it holds and removing "temp".
    windowGone_ = true;
    Failed("THE CALLER'S WINDOW IS GONE (record %u)", code);
    return false;
}

void Run::ReportResult(int32_t code, const std::string& text) {
    result_ = code;
    resultText_ = text;
    const bool sent = Send(kRecordEnd, code, text);
    if (code == 0 && sent) delivered_ = true;
}

std::string Run::ReadDroVersion() {
    const auto root = plat::reg::RootFromName(cmd_.registryRoot);
    if (!root) return "0.0.0";
    const auto value = plat::reg::GetString(*root, cmd_.subkey, kVersionValue);
    if (!value || value->size() >= 260) return "0.0.0";
    return *value;
}

void Run::WriteDroVersion(const std::string& text) {
    const auto root = plat::reg::RootFromName(cmd_.registryRoot);
    if (root) plat::reg::SetString(*root, cmd_.subkey, kVersionValue, text);
}

bool Run::CreateObjects() {
    info_ = new CDroPatchInfo();
    download_ = sxdl::CreateDownload(0, nullptr, 0, nullptr);
    if (!download_) return false;
    sxdl::SetFetchPolicy(download_, &policy_);
    apply_ = klpatch::CreateApply();
    if (!apply_) return false;
    // Every write of the apply engine stays beneath the game folder.
    if (!apply_->SetGameFolder(localRoot_)) {
        Failed("GAME FOLDER CANNOT BE OPENED: %s", localRoot_.c_str());
        return false;
    }
    list_ = new CBDownloadList();
    list_->SetLock(&g_listLock);
    info_->SetDownloadList(list_);
    std::string version = installed_;
    info_->SetText(version.data());
    info_->SetLocalRoot(localRoot_);
    WriteLog("LOCAL ROOT: %s", localRoot_.c_str());
    info_->SetRemoteBase(cmd_.remotePath);
    WriteLog("REMOTE BASE: %s", cmd_.remotePath.c_str());
    info_->SetValue(1, cmd_.checkMethod);
    WriteLog("CHECK METHOD: %s", cmd_.checkMethod == 1 ? "CRC32" : "CHECKSUM");
    info_->SetValue(0, cmd_.checkOption);
    WriteLog("CHECK OPTION: %d", cmd_.checkOption);
    return true;
}

void Run::ReleaseObjects() {
    delete info_;
    info_ = nullptr;
    if (download_) download_->Release();
    download_ = nullptr;
    if (apply_) apply_->Release();
    apply_ = nullptr;
    if (list_) {
        list_->Clear();
        delete list_;
    }
    list_ = nullptr;
}

void Run::DeleteTempFolder() {
    stage_.Remove();
    if (localRoot_.empty()) return;
    plat::confined::Folder game = plat::confined::Folder::Open(localRoot_);
    if (!game) return;
    // A link named "temp" is removed itself, never what it points at.
    if (game.Stat("temp")) game.RemoveTree("temp");
}

// The patch engine's record of the last failure (a download object's or the
// apply engine's code and text), for the log line of a failed step.
std::string RecordedCause() {
    const klpatch::PatchErrorRecord r = klpatch::GetPatchErrorRecord();
    if (r.code == 0 && r.message[0] == '\0') return "no cause recorded";
    char text[400];
    std::snprintf(text, sizeof text, "code %d, system code %d%s%s", r.code, r.systemCode, r.message[0] ? ": " : "",
                  r.message);
    return text;
}

int Run::PrepareUpdate() {
    stage_ = plat::WorkFolder::Make(plat::TempDir() / "Drovan", "stage-");
    if (!stage_) {
        Failed("NO WORK FOLDER IN %s", (plat::TempDir() / "Drovan").c_str());
        return -1;
    }
    if (!download_ || download_->Connect("DRO_DOWNLOAD") != 0) return -1;
    // The list is stored under a plain file name in the patcher's folder.
    const std::string listName = BaseNameOfUrl(cmd_.listUrl);
    std::string why;
    if (listName.empty() || !plat::fetch::Allowed(policy_, cmd_.listUrl, &why)) {
        Failed("LIST URL REFUSED: %s %s", cmd_.listUrl.c_str(),
                 listName.empty() ? "(no file name)" : why.c_str());
        download_->Disconnect();
        return -2;
    }
    plat::confined::Folder drovan = plat::confined::Folder::Open(plat::TempDir() / "Drovan", true);
    const auto listPath = drovan ? drovan.PathOf(listName) : std::nullopt;
    if (!listPath) {
        download_->Disconnect();
        return -2;
    }
    // Fetched under a working name in the run's own folder and put in place
    // whole, so a kill never leaves half a list; a list is a small file, so
    // its body stops at the cap for such files whatever length it announces.
    const std::string working = (stage_.path() / listName).string();
    klpatch::ClearPatchErrorRecord();
    const int got = sxdl::DownloadSmallFile(download_, working.c_str(), cmd_.listUrl.c_str());
    download_->Disconnect();
    if (got != 0) {
        Failed("LIST DOWNLOAD FAILED: %d (%s)", got, RecordedCause().c_str());
        return -2;
    }
    std::error_code ec;
    fs::rename(working, *listPath, ec);
    if (ec) {
        Failed("LIST NOT MOVED TO %s: %s", listPath->c_str(), ec.message().c_str());
        return -2;
    }
    list_->Clear();
    const int loaded = info_->Load(listPath->string());
    if (loaded != 0 && loaded != 3) {
        Failed("LIST NOT READ: %s: %s", listPath->c_str(), info_->loadError.c_str());
        return -3;
    }

    if (cmd_.restore || loaded == 3) {
        info_->BuildDownloadList(2);
        WriteLog("UPDATE MODE: RESTORE<PROTOCOL NET> BY %s",
                 loaded == 3 ? "INVALID VERSION" : "RESTORE BUTTON");
    } else {
        info_->BuildDownloadList(1);
        download_->Release();
        const char* addresses[] = {cmd_.netCheck.c_str()};
        download_ = sxdl::CreateDownload(1, addresses, 1, &g_jobLock);
        if (!download_) return -1;
        sxdl::SetFetchPolicy(download_, &policy_);
        WriteLog("UPDATE MODE: UPDATE<PROTOCOL TAMVEX>");
    }
    // Every archive comes from an allowed host under a plain file name, or
    // nothing is fetched at all.
    for (int i = 0; i < list_->GetCount(); ++i) {
        const klpatch::CBDownloadFileInfo* item = list_->GetAt(i);
        if (!item || item->kind != 1) continue;
        if (BaseNameOfUrl(item->url).empty() || !plat::fetch::Allowed(policy_, item->url, &why)) {
            Failed("ARCHIVE URL REFUSED: %s %s", item->url.c_str(), why.c_str());
            return -4;
        }
    }
    return list_->GetCount();
}

// The list's checksum of a patch archive: its meaning is not proven, so a
// mismatch is logged and the archive still applied.
void Run::CheckArchive(const klpatch::CPelqApplyInfo& apply, const std::string& stored) {
    if (apply.checksum == 0) return;
    const uint32_t sum = cmd_.checkMethod == 1 ? GetFileCrc32(stored)
                                               : static_cast<uint32_t>(klpatch::GetFileChecksum(stored));
    if (sum != static_cast<uint32_t>(apply.checksum))
        WriteLog("ARCHIVE CHECKSUM MISMATCH: %s list %u file %u", fs::path(stored).filename().c_str(),
                 static_cast<uint32_t>(apply.checksum), sum);
}

bool Run::DoUpdate(int count) {
    WriteLog("UPDATE COUNT: %d", count);
    if (count < 0) {
        ReportResult(-10003, "Some error occurs related to dro");
        return false;
    }
    if (count == 0) {
        ReportResult(0, "No file to update");
        if (installed_ == "0.0.0") WriteDroVersion(info_->GetVersionText());
        return true;
    }
    if (download_->Connect("UPDATE_DOWNLOAD") != 0) {
        ReportResult(-10004, "Http connect error");
        return false;
    }
    speed_.Reset(static_cast<uint32_t>(list_->GetTotal()));
    download_->SetProgressCallback(&Run::OnProgress);
    download_->SetCancelQuery(&Run::CancelQuery);
    WriteLog("Total size:%d", list_->GetTotal());

    std::error_code ec;
    bool stopped = false;
    int number = 0;
    // Where each fetched archive was stored, by the local path the list
    // gave it: later rollback commands take members of the same archive.
    std::map<std::string, std::string> storedAt;
    for (int i = 0; i < count && !stopped; ++i) {
        klpatch::CBDownloadFileInfo* item = list_->GetAt(i);
        if (!item) {
            stopped = true;
            break;
        }
        auto* apply = item->applyInfo();
        if (item->kind == 1) {
            const std::string name = BaseNameOfUrl(item->url);
            Send(kRecordFileCount, count * 65536 + i + 1);
            Send(kRecordRunPercent, (i + 1) * 100 / count);
            Send(kRecordFileName, 0, name);
            if (windowGone_) {
                stopped = true;
                break;
            }
            WriteLog("UPDATE FILE NAME: %s - [%d]", name.c_str(), ++number);
            // On Windows the archive is stored in the game folder's list
            // folder; here it stays in the patcher's own folder, so nothing
            // in the game folder can redirect the write.
            const fs::path folder = stage_.path() / std::to_string(i);
            fs::create_directories(folder, ec);
            const std::string stored = (folder / name).string();
            declaredSize_ = item->size > 0 ? static_cast<uint64_t>(item->size) : 0;
            seenTotal_ = seenReceived_ = 0;
            klpatch::ClearPatchErrorRecord();
            const int got = download_->Download(stored.c_str(), item->url.c_str(), 0);
            const bool tooLarge = PassesDeclaredSize();
            declaredSize_ = 0;
            // One line with the cause: a download this run stopped for its
            // size has nothing in the download object's record.
            if (tooLarge) {
                Failed("ARCHIVE DOWNLOAD FAILED: %s %d (it passes the %d bytes the list declares: %llu of %llu)",
                       name.c_str(), got, item->size, static_cast<unsigned long long>(seenReceived_),
                       static_cast<unsigned long long>(seenTotal_));
            } else if (got != 0) {
                Failed("ARCHIVE DOWNLOAD FAILED: %s %d (%s)", name.c_str(), got, RecordedCause().c_str());
            }
            if (got != 0 || tooLarge || windowGone_) {
                stopped = true;
                break;
            }
            storedAt[item->localPath] = stored;
            if (apply) {
                apply->storedArchive = stored;
                if (apply->kind == klpatch::kApplyExtractPatch) CheckArchive(*apply, stored);
            }
        } else if (apply && apply->kind == klpatch::kApplyExtractMember) {
            const auto at = storedAt.find(apply->packagePath);
            if (at != storedAt.end()) apply->storedArchive = at->second;
        }
        if (!apply) {
            stopped = true;
            break;
        }
        klpatch::ClearPatchErrorRecord();
        if (const int applied = apply_->ApplyItem(apply); applied != 0) {
            Failed("APPLY FAILED: %s %d (%s)", item->localPath.c_str(), applied, RecordedCause().c_str());
            stopped = true;
        }
    }
    download_->Disconnect();
    if (stopped) {
        ReportResult(-10005, "Update error");
        Send(kRecordTimeLeft, 0);
        return false;
    }
    WriteDroVersion(info_->GetVersionText());
    ReportResult(0, "");
    Send(kRecordTimeLeft, 0);
    return true;
}

void Run::OnDownloadProgress(uint64_t total, uint64_t received) {
    seenTotal_ = total;
    seenReceived_ = received;
    for (const SpeedStats::Due& due : speed_.OnProgress(total, received, NowMs())) Send(due.code, due.value);
}

bool Run::RunPatcher(const std::string& commandLine) {
    OpenLogFile();
    // Lines the patch engine passes over, and its warnings, go to this log.
    klpatch::SetPatchLogHandler([this](const std::string& line) { WriteLog("%s", line.c_str()); });
    WriteLog("CMD LINE: %s", commandLine.c_str());
    std::string wrongRoot;
    CommandLine parsed;
    const bool ok = ParseCommandLine(commandLine, &parsed, &wrongRoot);
    cmd_.window = parsed.window;
    if (!ok) {
        if (!wrongRoot.empty()) WriteLog("Wrong Registry Key! %s", wrongRoot.c_str());
        WriteLog("COMMAND LINE ERROR!");
        ReportResult(-10001, "Some error occurs during parsing command line");
        return false;
    }
    cmd_ = parsed;
    // The game folder comes from the page that started the update: it lies
    // on a drive, never in a host folder nor above a drive's root.
    std::string whyFolder;
    localRoot_ = plat::ResolveOutsidePath(cmd_.gameFolder, {}, &whyFolder).string();
    if (localRoot_.empty()) Failed("GAME FOLDER REFUSED: %s (%s)", cmd_.gameFolder.c_str(), whyFolder.c_str());
    policy_ = plat::fetch::UpdatePolicy();
    installed_ = ReadDroVersion();
    WriteLog("LAUNCHER HANDLE: %d", cmd_.window);
    WriteLog("GAME FOLDER: %s", cmd_.gameFolder.c_str());
    WriteLog("REMOTE PATH: %s", cmd_.remotePath.c_str());
    WriteLog("REMOTE DRO: %s", cmd_.listUrl.c_str());
    WriteLog("NET CHECK ADDR: %s", cmd_.netCheck.c_str());
    WriteLog("DRO VERSION: %s", installed_.c_str());
    if (localRoot_.empty() || !CreateObjects()) {
        ReportResult(-10002, "Some error occurs during initializing SDK");
        return false;
    }
    return DoUpdate(PrepareUpdate());
}

int Run::Main(const std::string& commandLine, std::string* failure) {
    g_run = this;
    const bool ok = RunPatcher(commandLine);
    WriteLog(ok ? "Update Success!" : "Update Fail!");
    ReleaseObjects();
    DeleteTempFolder();
    klpatch::SetPatchLogHandler(nullptr);
    g_run = nullptr;
    const int code = ok && (delivered_ || cmd_.window == -1) ? 0 : 1;
    if (code != 0 && failure) *failure = Failure();
    return code;
}

}  // namespace

void SpeedStats::Reset(uint64_t updateTotal) {
    *this = SpeedStats();
    updateTotal_ = updateTotal;
}

uint32_t SpeedStats::AverageSpeed() {
    uint64_t sum = 0;
    uint32_t n = 0;
    for (uint32_t s : samples_) {
        if (s == 0) continue;
        sum += s;
        ++n;
    }
    if (n == 0) return 0;
    const uint32_t average = static_cast<uint32_t>(sum / n);
    const uint32_t result = (average + lastAverage_) >> 1;
    lastAverage_ = average;
    return result;
}

std::vector<SpeedStats::Due> SpeedStats::OnProgress(uint64_t total, uint64_t received, uint64_t nowMs) {
    std::vector<Due> due;
    if (firstCall_) {
        previousTick_ = nowMs;
        firstCall_ = false;
    }
    const uint64_t elapsed = nowMs - previousTick_;
    const uint64_t delta = received >= previousReceived_ ? received - previousReceived_ : 0;
    // The window moves on; without time passed the newest slot keeps its value.
    std::move(samples_ + 1, samples_ + kSamples, samples_);
    if (elapsed != 0) samples_[kSamples - 1] = static_cast<uint32_t>(delta / elapsed);
    receivedOverall_ += delta;
    previousTick_ = nowMs;
    if (received == total) {
        previousReceived_ = 0;
        due.push_back({kRecordCurrentPercent, 100});
    } else {
        previousReceived_ = received;
    }
    accumulatedMs_ += elapsed;
    if (accumulatedMs_ < kReportEveryMs) return due;
    accumulatedMs_ = 0;
    due.push_back({kRecordCurrentPercent, total ? static_cast<int32_t>(received * 100 / total) : 0});
    due.push_back({kRecordSpeed, static_cast<int32_t>(AverageSpeed())});
    const uint64_t left = updateTotal_ > receivedOverall_ ? updateTotal_ - receivedOverall_ : 0;
    due.push_back(
        {kRecordTimeLeft,
         lastAverage_ ? static_cast<int32_t>(std::min<uint64_t>(left / lastAverage_, INT32_MAX)) : 0});
    return due;
}

int RunPatcher(const std::string& commandLine, std::string* failure) {
    Run run;
    return run.Main(commandLine, failure);
}

}  // namespace wendway
