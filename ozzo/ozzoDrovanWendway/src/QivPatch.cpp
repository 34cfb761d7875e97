#include "ozzowendway/QivPatch.h"

#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "klpatch/PatchCommon.h"
#include "ozzowendway/Strings.h"
#include "plat/confined.h"
#include "plat/fileattr.h"
#include "plat/host.h"
#include "plat/profile.h"
#include "plat/registry.h"
#include "plat/timezone.h"

namespace ozzo {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kInfoReceiveMs = 3000;
constexpr uint32_t kListReceiveMs = 5000;
constexpr int kDownloadAttempts = 3;
constexpr uint64_t kRatePairMs = 500;

std::string Lower(std::string s) {
    ToLowerInPlace(&s);
    return s;
}

}  // namespace

bool EntryFolderAllowed(const QivFolder& folder, std::string* why) {
    std::string rest;
    if (folder.macro) {
        auto anchored = plat::confined::AnchorWindowsPath(folder.text, plat::confined::MacroFolders());
        if (!anchored) {
            *why = "macro folder outside the platform's folders";
            return false;
        }
        rest = anchored->rest;
    } else if (IsAbsoluteFolderText(folder.text)) {
        *why = "absolute folder";
        return false;
    } else {
        rest = folder.text;
        TrimLeft(&rest, '\\');
    }
    return rest.empty() || klpatch::IsConfinedName(rest, why);
}

CQivPatch::CQivPatch(const WendwayCommandLine& commandLine, CDrovanMessenger& messenger)
    : commandLine_(commandLine), messenger_(messenger), options_(COptionWrapper::Get()), policy_(UpdatePolicy()) {}

CQivPatch::~CQivPatch() = default;

void CQivPatch::End() {
    stage_.Remove();
    cache_.Clear();
    items_.clear();
    reader_.Clear();
}

void CQivPatch::Send(uint32_t code, int32_t value, std::string_view text) {
    messenger_.SendMessageToDrovan(code, text, value);
}

void CQivPatch::SetError(int code, int stringId) {
    errorCode_ = code;
    const char* text = LoadProgramString(stringId);
    errorText_ = text ? std::string(text).substr(0, 299) : std::string();
}

void CQivPatch::SaveCacheIfChanged() {
    if (options_.IsDigestMode() && cacheChanged_) cache_.Save(gameCode_, GetHashCacheFolder());
}

int CQivPatch::DoPatching() {
    using Step = int (CQivPatch::*)();
    static constexpr Step kSteps[] = {&CQivPatch::FindLauncherWindow, &CQivPatch::GetGameInfo,
                                      &CQivPatch::SetRootFolder,      &CQivPatch::DownloadQiv,
                                      &CQivPatch::ParsingQiv,         &CQivPatch::CheckLocalFiles,
                                      &CQivPatch::DoPatch};
    for (Step step : kSteps) {
        if ((this->*step)() == 0) {
            Send(kRecEnd, errorCode_, errorText_);
            WriteLog("[DoPatching]ErrorCode = %d, ErrorMsg = %s", errorCode_, errorText_.c_str());
            if (failure_.empty() && errorCode_ != 0) {
                failure_ = "the patch failed: " + (errorText_.empty() ? std::string("no text") : errorText_) +
                           " (error " + std::to_string(errorCode_) + ")";
            }
            if (!failure_.empty()) WriteLog("[DoPatching]%s", failure_.c_str());
            SaveCacheIfChanged();
            return 0;
        }
    }
    SaveCacheIfChanged();
    return 1;
}

int CQivPatch::FindLauncherWindow() {
    const plat::Hwnd window = FindDrovanWnd(commandLine_.line);
    messenger_.SetTargetWnd(window);
    if (window == 0) {
        // Its records and its end go to the launcher's window only: without
        // one no one would hear of the patch.
        failure_ = "no launcher window to report to: WINDOW is not the handle of the launcher that started the patch";
        return 0;
    }
    return 1;
}

int CQivPatch::GetGameInfo() {
    gameCode_ = Lower(commandLine_.gameCode);
    WriteLog("[GET_GAME_INFO]GameId = %s", gameCode_.c_str());
    const std::string local = (plat::TempDir() / (gameCode_ + "_alinfo.ini")).string();
    std::string server = commandLine_.patchUrl + "/" + gameCode_ + "/" + gameCode_ + "_alinfo.ini";
    WriteLog("[GET_GAME_INFO]Local = %s", local.c_str());
    WriteLog("[GET_GAME_INFO]Server = %s", server.c_str());
    DeleteFileForce(local);

    plat::inet::Session session(ProgramAgent(), plat::inet::Access::kPreconfigured);
    session.SetReceiveTimeout(kInfoReceiveMs);
    // On Windows any server the game string named was taken; here its host
    // must be on the allow-list like every other fetch.
    if (!Util::DownloadFile(session, policy_, local, server, nullptr, 0, plat::inet::kSmallFileCap)) {
        SetError(kErrInfoDownload, 123);
        std::string why;
        if (plat::fetch::Allowed(policy_, server, &why)) why = "the download failed";
        failure_ = "cannot fetch the game's patch settings " + server + ": " + why;
        return 0;
    }
    plat::SetFileAttributes(local, plat::kAttrHidden);

    auto read = [&](const char* section, const char* key) {
        return plat::profile::ReadString(local, section, key, "None");
    };
    const std::string method = read("Patch", "METHOD");
    options_.SetPatchMode(method);
    if (options_.GetPatchMode() == kModeSkip) {
        errorCode_ = 0;
        errorText_.clear();
        return 0;
    }
    options_.SetTimeCompare(read("Patch", "TIME_COMPARE"));
    options_.SetDownDepth(read("Patch", "DOWN_DEPTH"));
    options_.SetIntegrityAlgorithm(read("Patch", "INTEGRITY_ALGORITHM"));
    patchBase_ = read("URLs", "PATCH").substr(0, kMaxPatchUrl);
    keyInstall_ = read("Registry", "KEY_INSTALL").substr(0, plat::reg::kMaxNameLength);
    valuePath_ = read("Registry", "VALUE_PATH").substr(0, plat::reg::kMaxNameLength);
    trimRight_ = plat::profile::GetInt("Extend", "INSTALL_PATH_TRIM_RIGHT", 0, local.c_str()) == 1;
    if (plat::EqualsNoCase(patchBase_, "None") || plat::EqualsNoCase(keyInstall_, "None") ||
        plat::EqualsNoCase(valuePath_, "None")) {
        SetError(kErrInfoRead, 124);
        WriteLog("[GET_GAME_INFO]Failue to read ini");
        WriteLog("[GET_GAME_INFO]PATCH = %s, KEY_INSTALL = %s, VALUE_PATH = %s", patchBase_.c_str(),
                 keyInstall_.c_str(), valuePath_.c_str());
        return 0;
    }
    if (!patchBase_.empty() && patchBase_.back() == '/') patchBase_.pop_back();
    listUrl_ = patchBase_ + "/qiv/newqiv/" + gameCode_ + ".qiv";
    archiveBase_ = patchBase_ + "/dist/" + gameCode_;
    if (options_.IsDigestMode()) cache_.Load(gameCode_, GetHashCacheFolder());
    return 1;
}

int CQivPatch::SetRootFolder() {
    WriteLog("[SET_ROOT_FOLDER]Key = %s, Value = %s", keyInstall_.c_str(), valuePath_.c_str());
    plat::reg::Key key{};
    plat::reg::Key root = plat::reg::kCurrentUser;
    if (plat::reg::OpenKey(root, keyInstall_.c_str(), &key) != 0) {
        root = plat::reg::kLocalMachine;
        if (plat::reg::OpenKey(root, keyInstall_.c_str(), &key) != 0) {
            WriteLog("[SET_ROOT_FOLDER]Failure to open key = %s", keyInstall_.c_str());
            SetError(kErrRootFolder, 115);
            return 0;
        }
    }
    uint8_t data[261] = {};
    uint32_t type = 0;
    uint32_t size = sizeof(data) - 1;
    const uint32_t rc = plat::reg::QueryValue(key, valuePath_.c_str(), &type, data, &size);
    plat::reg::CloseKey(key);
    if (rc != 0 || size > 260) {
        WriteLog("[SET_ROOT_FOLDER]Failure to query value = %s", valuePath_.c_str());
        SetError(kErrRootFolder, 115);
        return 0;
    }
    std::string folder(reinterpret_cast<const char*>(data), size);
    folder.resize(std::strlen(folder.c_str()));
    if (trimRight_) {
        WriteLog("[SET_ROOT_FOLDER]Trim Right");
        const size_t cut = folder.rfind('\\');
        if (cut == std::string::npos || cut == 0) {
            WriteLog("[SET_ROOT_FOLDER]Failure to get install path");
            SetError(kErrRootFolder, 115);
            return 0;
        }
        folder.resize(cut);
    }
    // The value is named by the patch information from the server: the game
    // folder it gives lies on a drive, never in a host folder nor above a
    // drive's root.
    std::string why;
    if (plat::ResolveOutsidePath(folder, {}, &why).empty()) {
        WriteLog("[SET_ROOT_FOLDER]Refused install path [%s]: %s", folder.c_str(), why.c_str());
        SetError(kErrRootFolder, 115);
        return 0;
    }
    SetInstallRoot(folder);
    WriteLog("[SET_ROOT_FOLDER]Root Folder = %s", folder.c_str());
    return 1;
}

int CQivPatch::DownloadQiv() {
    messenger_.ShowText(110);
    const std::string folder = GetQivFolder();
    WriteLog("[DOWNLOAD_QIV]Qiv Directory = %s", folder.c_str());
    localList_ = (fs::path(folder) / (gameCode_ + ".qiv")).string();
    if (FileExists(localList_)) {
        WriteLog(DeleteFileForce(localList_) ? "[DOWNLOAD_QIV]Succeeded to delete qiv file."
                                             : "[DOWNLOAD_QIV]Failure to delete qiv file.");
    } else {
        WriteLog("[DOWNLOAD_QIV]Qiv file doesn't exist.");
    }
    auto session = OpenInternetSession();
    if (!session) {
        WriteLog("[DOWNLOAD_QIV]Failure to open internet.");
        SetError(kErrConnect, 104);
        return 0;
    }
    session->SetReceiveTimeout(kListReceiveMs);
    if (!Util::DownloadFile(*session, policy_, localList_, listUrl_, nullptr, 0, plat::inet::kSmallFileCap)) {
        // The second try goes through the same checked fetch (on Windows it
        // used the system's URL download, which skipped the host check).
        plat::inet::Session fallback(ProgramAgent(), plat::inet::Access::kPreconfigured);
        auto result = plat::fetch::DownloadSmallFile(fallback, policy_, listUrl_, localList_);
        if (!result.ok) {
            DeleteFileForce(localList_);
            WriteLog("[DOWNLOAD_QIV]Failure to download file [%s] -> [%s]", listUrl_.c_str(), localList_.c_str());
            SetError(kErrConfigDownload, 105);
            return 0;
        }
    }
    WriteLog("[DOWNLOAD_QIV]End.");
    return 1;
}

int CQivPatch::ParsingQiv() {
    messenger_.ShowText(111);
    if (!reader_.Load(localList_)) {
        WriteLog("[PARSING_QIV]Failure to open QIV. [%s]: %s", localList_.c_str(), reader_.LoadError().c_str());
        SetError(kErrConfigRead, 106);
        return 0;
    }
    const bool listDaylight = reader_.daylightSaving == 1;
    for (const QivFolder& folder : reader_.fullFolders) {
        std::string why;
        const bool folderOk = EntryFolderAllowed(folder, &why);
        for (const QivEntry& e : folder.entries) {
            if (!folderOk || !klpatch::IsConfinedName(e.name, &why)) {
                WriteLog("[PARSING_QIV]Refused [%s] [%s]: %s", folder.text.c_str(), e.name.c_str(), why.c_str());
                continue;
            }
            Item it;
            it.item.flag = 1;
            it.item.size = e.size;
            it.item.archiveSize = e.archiveSize;
            it.item.digest = e.digest;
            it.item.time = e.time;
            it.item.folder = folder.text;
            it.item.name = e.name;
            it.item.macro = folder.macro;
            if (options_.GetTimeCompare() == kTimeLocal) ApplyTimeZoneBias(listDaylight, &it.item.time);
            it.key = folder.text;
            ReplaceChar(&it.key, '\\', '/');
            // Read for its times and digest: the game folder and the list
            // are from outside, so the file is looked for on the drives
            // only (empty when refused: a file to patch, which the
            // confined write then refuses).
            it.path = plat::ResolveOutsidePath(BuildEntryPath(folder.text, e.name)).string();
            items_.push_back(std::move(it));
        }
    }
    return 1;
}

int CQivPatch::CheckLocalFiles() {
    messenger_.ShowText(112);
    const fs::path gameFolder = plat::ResolveOutsidePath(GetInstallRoot());
    std::error_code ec;
    const bool gameFolderExists = !gameFolder.empty() && fs::is_directory(gameFolder, ec);
    auto mark = [&](Item& it) {
        it.item.flag = 1;
        ++count_;
        totalBytes_ += it.item.archiveSize;
    };
    for (Item& it : items_) {
        if (!gameFolderExists) {
            mark(it);
            continue;
        }
        if (options_.IsDigestMode()) {
            uint32_t cached = 0;
            if (FileExists(it.path) && cache_.Lookup(it.key.c_str(), it.item.name.c_str(), &cached)) {
                if (cached == it.item.digest)
                    it.item.flag = 0;
                else
                    mark(it);
            } else if (CheckFileNeedsPatch(it.item, it.path, false, options_)) {
                mark(it);
            } else {
                it.item.flag = 0;
                cache_.Set(it.key.c_str(), it.item.name.c_str(), it.item.digest);
                cacheChanged_ = true;
            }
        } else if (CheckFileNeedsPatch(it.item, it.path, false, options_)) {
            mark(it);
        } else {
            it.item.flag = 0;
        }
    }
    needPatch_ = totalBytes_ != 0;
    return 1;
}

void CQivPatch::Finish() {
    Send(kRecRunPercent, 100);
    messenger_.ShowText(114);
    Send(kRecEnd, 0, "");
}

void CQivPatch::OnDownloadProgress(uint32_t bytes) {
    currentBytes_ += bytes;
    overallBytes_ += bytes;
    const int32_t percent =
        (currentBytes_ && currentSize_) ? static_cast<int32_t>(currentBytes_ * 100 / currentSize_) : 0;
    const uint64_t now = plat::TickCount64();
    const uint64_t elapsed = now - startTick_;
    const uint64_t rate = (currentBytes_ && elapsed) ? overallBytes_ / elapsed : 0;
    const uint64_t left = totalBytes_ > overallBytes_ ? totalBytes_ - overallBytes_ : 0;
    const uint64_t remain = (left && rate) ? left / rate : 0;
    Send(kRecCurrentPercent, percent);
    if (!pairClockStarted_) {
        pairClockStarted_ = true;
        lastPairTick_ = now;
    } else if (now - lastPairTick_ > kRatePairMs) {
        lastPairTick_ = now;
        Send(kRecRate, static_cast<int32_t>(rate));
        Send(kRecRemain, static_cast<int32_t>(remain));
    }
}

bool CQivPatch::DownloadItem(const Item& it, const std::string& archive) {
    const std::string url = BuildEntryUrl(it.item, archiveBase_, options_) + ".zip";
    auto session = OpenInternetSession();
    session->SetReceiveTimeout(kListReceiveMs);
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        currentBytes_ = 0;
        if (Util::DownloadFile(*session, policy_, archive, url, this, it.item.archiveSize)) return true;
        if (!ExistKLauncher()) break;
    }
    return false;
}

bool CQivPatch::UnpackItem(const Item& it, const plat::confined::Folder& folder, const std::string& archive,
                           uint32_t* digest) {
    plat::zip::Error error = plat::zip::Error::kNone;
    auto reader = plat::zip::Reader::Open(archive, &error);
    const plat::zip::Entry* entry = reader ? reader->Find(it.item.name) : nullptr;
    if (!entry) {
        WriteLog("[DO_PATCH]No [%s] in the archive (%s)", it.item.name.c_str(),
                 reader ? "missing" : plat::zip::ErrorName(error));
        return false;
    }
    // The new file is written beside the old one and replaces it only when
    // the archive's CRC and then the list's digest match: on Windows the old
    // file was deleted first and a damaged archive left the game without it.
    plat::AtomicReplace replace = folder.BeginReplace(it.item.name);
    if (!replace) return false;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint32_t sum = 0;
    error = reader->Read(*entry, [&](const uint8_t* data, size_t size) {
        crc = crc32(crc, data, static_cast<uInt>(size));
        for (size_t i = 0; i < size; ++i) sum += data[i];
        return replace.file().Write(data, size);
    });
    if (error != plat::zip::Error::kNone) {
        WriteLog("[DO_PATCH]Failure to unpack [%s]: %s", it.item.name.c_str(), plat::zip::ErrorName(error));
        replace.Abort();
        return false;
    }
    switch (options_.GetIntegrityAlgorithm()) {
    case kAlgCrc32: *digest = static_cast<uint32_t>(crc); break;
    case kAlgChecksum: *digest = sum; break;
    default: *digest = 0xFFFFFFFFu;
    }
    if (*digest != it.item.digest) {
        WriteLog("[DO_PATCH]Digest of [%s] is %u, the list says %u", it.item.name.c_str(), *digest, it.item.digest);
        replace.Abort();
        return false;
    }
    return replace.Commit(false);
}

void CQivPatch::StampItem(const Item& it, const plat::confined::Folder& folder) {
    plat::File file = folder.OpenFile(it.item.name, plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
    if (!file) return;
    int64_t seconds = 0;
    if (options_.GetTimeCompare() == kTimeLocal) {
        seconds = it.item.time;
    } else if (options_.GetTimeCompare() == kTimeUtc) {
        SystemTime st;
        if (!TimeValueToSystemTime(it.item.time, &st)) return;
        const plat::TimeZoneInfo tz = plat::CurrentTimeZone();
        st = ShiftSystemTime(st, -(tz.bias + tz.daylightBias));
        std::tm tm{};
        tm.tm_year = st.wYear - 1900;
        tm.tm_mon = st.wMonth - 1;
        tm.tm_mday = st.wDay;
        tm.tm_hour = st.wHour;
        tm.tm_min = st.wMinute;
        tm.tm_sec = st.wSecond;
        seconds = timegm(&tm);
    } else {
        return;
    }
    const plat::FileTimeNs t = seconds * 1000000000LL;
    file.SetTimes(&t, &t);
}

int CQivPatch::DoPatch() {
    messenger_.ShowText(113);
    if (!needPatch_) {
        WriteLog("[DO_PATCH]The Newest version.");
        Finish();
        return 1;
    }
    startTick_ = plat::TickCount64();
    klpatch::UpdateFolder root;
    if (!root.Open(plat::ResolveOutsidePath(GetInstallRoot()).string())) {
        WriteLog("[DO_PATCH]Failure to open the game folder [%s]", GetInstallRoot().c_str());
        SetError(kErrUpdate, 108);
        return 0;
    }
    stage_ = plat::WorkFolder::Make(plat::TempDir() / "drovan", "qivpatch-");
    if (!stage_) {
        WriteLog("[DO_PATCH]Failure to make a work folder in [%s]", (plat::TempDir() / "drovan").c_str());
        SetError(kErrUpdate, 108);
        return 0;
    }
    int result = 1;
    for (Item& it : items_) {
        Send(kRecCount, CountPair(count_, done_));
        Send(kRecRunPercent, done_ ? static_cast<int32_t>(uint64_t(done_) * 100 / count_) : 0);
        if (it.item.flag) {
            // The folder is named by the list, beneath the game folder or a
            // Windows folder: on the drives only.
            std::string why;
            const std::string folderText = plat::ResolveOutsidePath(BuildEntryFolder(it.item.folder), {}, &why).string();
            if (folderText.empty()) WriteLog("[DO_PATCH]Refused folder [%s]: %s", it.item.folder.c_str(), why.c_str());
            plat::confined::Folder folder = root.OpenFolder(folderText, true);
            Send(kRecFileName, 0, it.item.name);
            currentSize_ = it.item.archiveSize;
            currentBytes_ = 0;
            // Named by the item's place in the list: no name of the list
            // reaches the work folder.
            const std::string archive = (stage_.path() / (std::to_string(&it - items_.data()) + ".zip")).string();
            if (!folder) {
                WriteLog("[DO_PATCH]Refused folder [%s]", folderText.c_str());
            } else if (!DownloadItem(it, archive)) {
                SetError(kErrFilesDownload, 107);
                if (!ExistKLauncher()) {
                    WriteLog("[DO_PATCH]Can't find drovan launcher.");
                }
                result = 0;
                break;
            } else {
                uint32_t digest = 0;
                const bool unpacked = UnpackItem(it, folder, archive, &digest);
                std::error_code ec;
                fs::remove(archive, ec);
                if (unpacked) {
                    StampItem(it, folder);
                    if (options_.IsDigestMode()) {
                        cache_.Set(it.key.c_str(), it.item.name.c_str(), digest);
                        cacheChanged_ = true;
                    }
                    ++done_;
                }
            }
        }
        if (!ExistKLauncher()) {
            WriteLog("[DO_PATCH]Can't find drovan launcher.");
            result = 0;
            break;
        }
    }
    if (result == 1 && done_ == count_) {
        Send(kRecCount, CountPair(count_, done_));
        Finish();
    } else {
        result = 0;
        if (ExistKLauncher()) {
            WriteLog("[DO_PATCH]Failure to patch.");
            SetError(kErrUpdate, 108);
        }
    }
    stage_.Remove();
    WriteLog("[DO_PATCH]End. Result = %d", result);
    return result;
}

}  // namespace ozzo
