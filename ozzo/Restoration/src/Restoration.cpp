#include "Restoration.h"

#include <PelReportForClient.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ozzopatch/FileHashCache.h"
#include "ozzopatch/PatchOptions.h"
#include "ozzopatch/PatchUtil.h"
#include "ozzopatch/QivReader.h"
#include "ozzowendway/CommandLine.h"
#include "ozzowendway/Messenger.h"
#include "ozzowendway/QivPatch.h"
#include "plat/dialogs.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/profile.h"
#include "plat/registry.h"

namespace ozzo {

namespace {

namespace fs = std::filesystem;

constexpr char kRecovered[] = "Successfully recovered. Please re-launch the game from the web.";
constexpr char kFailed[] = "Recovery has failed.";
constexpr char kInProgress[] = "Recovery in progress.";
constexpr uint32_t kSysCommand = 0x0112;  // WM_SYSCOMMAND
constexpr uintptr_t kScClose = 0xF060;    // SC_CLOSE
constexpr char kRepairProgram[] = "ozzoDrovanWendway_r";

enum PosLog { kLogStart = 1000, kLogNoList = 1100, kLogMissing = 1010, kLogNotCached = 1011, kLogChanged = 1012 };

class CRestoreImpl {
public:
    static CRestoreImpl& Get() {
        static CRestoreImpl impl;
        return impl;
    }

    int Execute(const char* const args[6], bool restart);

private:
    CRestoreImpl() { messenger_.SetTracksLauncher(false); }
    bool GetInstallPath(const std::string& rootName, const std::string& key, const std::string& valueName,
                        const std::string& trimOption);
    bool Scan();
    void SendPosLog(int value);
    int Fail();
    bool StartRepairBuild(const std::string& window, const std::string& gameString);

    bool busy_ = false;
    std::string installFolder_;
    CQivReader reader_;
    CFileHashCache cache_;
    WendwayCommandLine gameString_;
    CDrovanMessenger messenger_;
    bool reportReady_ = false;
};

// Clears the busy flag however a run ends. On Windows a failed run left it
// set, so every later call in the process answered 1 without working.
struct BusyGuard {
    explicit BusyGuard(bool* flag) : flag_(flag) { *flag_ = true; }
    ~BusyGuard() { *flag_ = false; }
    bool* flag_;
};

void CRestoreImpl::SendPosLog(int value) {
    if (!reportReady_) {
        reportReady_ = true;
        PelReportInit(gameString_.gameCode.c_str(), gameString_.ServiceCode(), 0);
    }
    char query[256];
    std::snprintf(query, sizeof(query), "subject=%s&id=%s&value=%d", "qiv2", gameString_.memberId.c_str(), value);
    PelReportSendPosLogSync(query);
}

int CRestoreImpl::Fail() {
    WriteLog("[CRestoreImpl::Execute]Error!!\n");
    messenger_.SendMessageToDrovan(kRecText, kFailed, 0);
    reader_.Clear();
    cache_.Clear();
    return 0;
}

bool CRestoreImpl::GetInstallPath(const std::string& rootName, const std::string& key, const std::string& valueName,
                                  const std::string& trimOption) {
    plat::reg::Key root{};
    if (plat::EqualsNoCase(rootName, "HKCU")) {
        root = plat::reg::kCurrentUser;
    } else if (plat::EqualsNoCase(rootName, "HKLM")) {
        root = plat::reg::kLocalMachine;
    } else {
        WriteLog("[CRestoreImpl::GetInstallPath]return False!!\n");
        return false;
    }
    plat::reg::Key opened{};
    if (plat::reg::OpenKey(root, key.c_str(), &opened) != 0) {
        WriteLog("[CRestoreImpl::GetInstallPath]return False!!\n");
        return false;
    }
    uint8_t data[261] = {};
    uint32_t type = 0;
    uint32_t size = sizeof(data) - 1;
    const uint32_t rc = plat::reg::QueryValue(opened, valueName.c_str(), &type, data, &size);
    plat::reg::CloseKey(opened);
    if (rc != 0 || size > 260) {
        WriteLog("[CRestoreImpl::GetInstallPath]RegQuery Failed - InstallPath");
        return false;
    }
    std::string folder(reinterpret_cast<const char*>(data));
    if (plat::EqualsNoCase(trimOption, "trim_right")) {
        const size_t cut = folder.rfind('\\');
        if (cut == std::string::npos || cut == 0) return false;
        folder.resize(cut);
    }
    installFolder_ = folder;
    return true;
}

bool CRestoreImpl::Scan() {
    messenger_.SendMessageToDrovan(kRecText, kInProgress, 0);
    // The digest the game's patch runs compare: the algorithm of its last
    // patch information, else CRC-32. The Windows build always stored CRC-32,
    // so byte-sum games downloaded every file again after a repair.
    COptionWrapper options;
    const std::string info = (plat::TempDir() / (gameString_.gameCode + "_alinfo.ini")).string();
    if (FileExists(info)) options.SetIntegrityAlgorithm(plat::profile::ReadString(info, "Patch", "INTEGRITY_ALGORITHM", "None"));

    const uint32_t total = static_cast<uint32_t>(reader_.EntryCount());
    uint32_t done = 0;
    bool missing = false, notCached = false, changed = false;
    for (const QivFolder& folder : reader_.fullFolders) {
        std::string why;
        const bool allowed = EntryFolderAllowed(folder, &why);
        std::string key = folder.text;
        ReplaceChar(&key, '\\', '/');
        for (const QivEntry& entry : folder.entries) {
            messenger_.SendMessageToDrovan(kRecCount, {}, CountPair(total, done));
            messenger_.SendMessageToDrovan(kRecRunPercent, {},
                                           done ? static_cast<int32_t>(uint64_t(done) * 100 / total) : 0);
            // Entries the patcher would never write count as missing.
            const std::string path = BuildEntryPath(installFolder_, folder.text, entry.name);
            if (!allowed || !FileExists(path)) {
                missing = true;
                continue;
            }
            const uint32_t digest = options.Digest(path);
            uint32_t cached = 0;
            if (!cache_.Lookup(key.c_str(), entry.name.c_str(), &cached))
                notCached = true;
            else if (cached != digest)
                changed = true;
            cache_.Set(key.c_str(), entry.name.c_str(), digest);
            ++done;
        }
    }
    if (missing) SendPosLog(kLogMissing);
    if (notCached) SendPosLog(kLogNotCached);
    if (changed) SendPosLog(kLogChanged);
    messenger_.SendMessageToDrovan(kRecCount, {}, CountPair(total, total));
    messenger_.SendMessageToDrovan(kRecRunPercent, {}, 100);
    return true;
}

bool CRestoreImpl::StartRepairBuild(const std::string& window, const std::string& gameString) {
    // Beside this library (on Windows: the caller's current folder), started
    // from its arguments as a list, never from a line of caller text.
    const fs::path program = plat::ModulePathFromAddress(reinterpret_cast<const void*>(&Restore)).parent_path() /
                             kRepairProgram;
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = plat::JoinCommandLine({program.string(), window, installFolder_, gameString});
    info.newProcessGroup = true;
    WriteLog("[CRestoreImpl::Execute]CommandLine = %s", info.commandLine.c_str());
    auto process = plat::Process::Start(info);
    WriteLog("[CRestoreImpl::CreatProcess]Success = %d", process ? 1 : 0);
    if (!process) WriteLog("[CRestoreImpl::CreatProcess]GetLasError = %u", plat::GetLastError());
    return process != nullptr;
}

int CRestoreImpl::Execute(const char* const args[6], bool restart) {
    if (busy_) return 1;
    BusyGuard guard(&busy_);
    LogFile::Open(ProgramLogPath("Restoration.txt"), true);
    WriteLog("START Reatoration");
    std::string a[6];
    for (int i = 0; i < 6; ++i) a[i] = args[i] ? args[i] : "";

    // The window travels on to the repair build's command line: a number only.
    const std::string probe = plat::JoinCommandLine({"x", a[0]});
    const plat::Hwnd window = FindDrovanWnd(probe);
    if (window == 0) {
        WriteLog("[CRestoreImpl::Execute]Not a window [%s]", a[0].c_str());
        return 0;
    }
    messenger_.SetTargetWnd(window);
    if (!gameString_.ParseGameString(a[1])) {
        WriteLog("[CRestoreImpl::Execute]Parse game string failed");
        return Fail();
    }
    const std::string cacheFolder = GetHashCacheFolder();
    cache_.Load(gameString_.gameCode, cacheFolder);
    SendPosLog(kLogStart);

    const std::string qivFolder = GetQivFolder();
    if (qivFolder.empty() || !reader_.Load((fs::path(qivFolder) / (gameString_.gameCode + ".qiv")).string())) {
        WriteLog("[CRestoreImpl::Execute]No update list: %s",
                 qivFolder.empty() ? "no update-list folder" : reader_.LoadError().c_str());
        SendPosLog(kLogNoList);
        return Fail();
    }
    if (!GetInstallPath(a[2], a[3], a[4], a[5])) return Fail();
    if (!Scan()) return Fail();
    cache_.Save(gameString_.gameCode, cacheFolder);
    messenger_.SendMessageToDrovan(kRecText, kRecovered, 0);

    int result = 1;
    if (restart) {
        WriteLog("[CRestoreImpl::Execute] - Divuvez!!\n");
        // On Windows a failed start still answered 1.
        if (!StartRepairBuild(a[0], a[1])) result = 0;
    } else {
        WriteLog("[CRestoreImpl::Execute] - Not Divuvez!!\n");
        plat::MessageBox(window, kRecovered, "Notification", 0);
        plat::SendMessage(window, kSysCommand, kScClose, 0);
    }
    reader_.Clear();
    cache_.Clear();
    WriteLog(result ? "[CRestoreImpl::Execute]Success!!\n" : "[CRestoreImpl::Execute]Error!!\n");
    return result;
}

int Run(const char* const args[6], bool restart) {
    try {
        return CRestoreImpl::Get().Execute(args, restart);
    } catch (...) {
        return 0;
    }
}

}  // namespace

}  // namespace ozzo

extern "C" int Restore(const char* window, const char* gameString, const char* rootName, const char* key,
                       const char* valueName, const char* trimOption) {
    const char* const args[6] = {window, gameString, rootName, key, valueName, trimOption};
    return ozzo::Run(args, false);
}

extern "C" int RestoreAtDivuvez(const char* window, const char* gameString, const char* rootName, const char* key,
                                const char* valueName, const char* trimOption) {
    const char* const args[6] = {window, gameString, rootName, key, valueName, trimOption};
    return ozzo::Run(args, true);
}
