// Step 7: download the archive of the coming version, or apply the archive
// of the version that has come.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ALImpl.h"
#include "ALUtil.h"
#include "klpatch/PatchCommon.h"
#include "ozzopatch/FileHashCache.h"
#include "ozzopatch/PatchUtil.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/fileattr.h"
#include "plat/host.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/rawfile.h"
#include "plat/registry.h"
#include "plat/zip.h"

namespace fs = std::filesystem;

namespace anteload {

namespace {

constexpr char kSwitchKey[] = "SOFTWARE\\PelDrovan\\DrovanBean";

int CheckAnteloadSwitch() {
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kLocalMachine, kSwitchKey, &key) != 0) return 1;
    uint8_t data[300] = {};
    uint32_t size = 299;
    uint32_t type = 0;
    const bool off = plat::reg::QueryValue(key, "anteload", &type, data, &size) == 0 &&
                     std::strcmp(reinterpret_cast<const char*>(data), "0") == 0;
    plat::reg::CloseKey(key);
    return off ? 0 : 1;
}

}  // namespace

int CALImpl::DownloadToMemory(const std::string& url, std::string* body) {
    plat::inet::Session::Options options;
    options.agent = "ozzo Pre-Patcher";
    const plat::inet::Session session(options);
    const auto result = plat::fetch::DownloadToMemory(session, plat::fetch::UpdatePolicy(), url, body, 8191);
    if (!result.ok) {
        WriteLog("[CALImpl::GetCDNTraffice] %s", result.message.c_str());
        return -12147;
    }
    return 0;
}

int CALImpl::GetCDNTraffice() {
    WriteLog("[CALImpl::GetCDNTraffice]Start");
    std::string report;
    if (DownloadToMemory(m_szUrlCDNTraffic, &report) != 0) {
        WriteLog("[CALImpl::GetCDNTraffice]Failure to get CDN Traffic");
        return -1;
    }
    report = report.substr(0, report.find('\0'));
    WriteLog("[CALImpl::GetCDNTraffice]m_szUrlCDNTraffic [%s] szBuffer [%s]", m_szUrlCDNTraffic.c_str(),
             report.c_str());
    return ParseCdnTraffic(report);
}

int CALImpl::OverwriteCondition() {
    WriteLog("[CALImpl::OverwriteCondition]Start");
    switch (m_nOverwriteCheck) {
    case 0:
        WriteLog("[CALImpl::OverwriteCondition]CONDITION_CHECK_NONE");
        return 1;
    case 1: {
        WriteLog("[CALImpl::OverwriteCondition]CONDITION_CHECK_CHECKSUM");
        // The file is named by the server's information file: it must stay
        // inside the game folder.
        std::vector<std::string> parts;
        if (plat::confined::SplitName(m_szConditionInfo, &parts) != plat::confined::NameError::kNone) return 0;
        std::string why;
        const fs::path root = plat::ResolveOutsidePath(m_szRootFolder, {}, &why);
        if (root.empty()) {
            WriteLog("[CALImpl::OverwriteCondition]Refused game folder [%s]: %s", m_szRootFolder.c_str(), why.c_str());
            return 0;
        }
        fs::path file = root;
        for (const auto& p : parts) file /= p;
        const uint32_t sum = static_cast<uint32_t>(klpatch::GetFileChecksum(file.string()));
        return static_cast<int64_t>(sum) == m_nConditionValue ? 1 : 0;
    }
    case 2: {
        WriteLog("[CALImpl::OverwriteCondition]CONDITION_CHECK_REGISTRY");
        plat::reg::Key key{};
        if (plat::reg::OpenKey(plat::reg::kCurrentUser, m_szRegKeyInstall.c_str(), &key) != 0 &&
            plat::reg::OpenKey(plat::reg::kLocalMachine, m_szRegKeyInstall.c_str(), &key) != 0) {
            return 0;
        }
        uint8_t data[261] = {};
        uint32_t size = 260;
        uint32_t type = 0;
        const bool read = plat::reg::QueryValue(key, m_szConditionInfo.c_str(), &type, data, &size) == 0 && size <= 260;
        plat::reg::CloseKey(key);
        if (!read) return 0;
        return LeadingInt(reinterpret_cast<const char*>(data)) == m_nConditionValue ? 1 : 0;
    }
    default:
        return 0;
    }
}

uint64_t CALImpl::GetAnteloadFileSize() {
    std::error_code ec;
    const uint64_t size = fs::file_size(LocalArchivePath(), ec);
    if (ec) {
        WriteLog("[CALImpl::GetAnteloadFileSize]Failure to open file.");
        return 0;
    }
    return size;
}

int CALImpl::ExtractArchive(const std::string& archive, const std::string* password, ozzo::CFileHashCache* cache) {
    std::string opened = archive;
    auto reader = plat::zip::Reader::Open(opened);
    if (!reader) {
        opened = archive + ".zip";
        reader = plat::zip::Reader::Open(opened);
    }
    if (!reader) return 0;
    const auto& entries = reader->entries();
    m_nTotalUnzipCnt = entries.empty() ? 1 : static_cast<int>(std::min<size_t>(entries.size(), INT32_MAX));
    const uint32_t start = plat::TickCount();
    // The estimate is measured against the archive being unpacked, which
    // need not be the one the download phase left.
    std::error_code sizeError;
    uint64_t archiveSize = fs::file_size(opened, sizeError);
    if (sizeError) archiveSize = 0;
    // Everything lands beneath the game folder (made when the registered
    // folder is missing), named from the archive without leaving it; the
    // process's current folder is not touched.
    std::string why;
    const fs::path rootPath = plat::ResolveOutsidePath(m_szRootFolder, {}, &why);
    plat::confined::Folder root =
        rootPath.empty() ? plat::confined::Folder() : plat::confined::Folder::Open(rootPath, true);
    if (!root) {
        WriteLog("[CALImpl::ExtractArchive]Failure to open the game folder [%s]%s%s", m_szRootFolder.c_str(),
                 why.empty() ? "" : ": ", why.c_str());
        return 0;
    }
    // Thousands of members go into the same few folders: each folder is read
    // once for the case-insensitive match of new names, not once per name.
    root.KeepListings();
    plat::zip::ExtractOptions options;
    if (password) options.password = *password;
    uint64_t compressedTotal = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const plat::zip::Entry& entry = entries[i];
        m_nCompletedUnzipCnt = static_cast<int>(i + 1);
        SetText(&m_szCurrentUnzipFileName, entry.name);
        const plat::zip::Error error = reader->Extract(entry, root, options);
        if (error != plat::zip::Error::kNone) {
            WriteLog("[CALImpl::ExtractArchive]Failure to extract [%s]: %s", entry.name.c_str(),
                     plat::zip::ErrorName(error));
            return 0;
        }
        if (cache && !entry.isFolder) {
            // The member's CRC: the extraction wrote the file only once its
            // data matched it, so the file is not read back for it.
            std::string name = entry.name;
            std::replace(name.begin(), name.end(), '\\', '/');
            std::string folder, file;
            SplitCacheName(name, &folder, &file);
            cache->Set(folder.c_str(), file.c_str(), entry.crc);
        }
        // Lying members may claim more than the archive holds: the total
        // stops at the top rather than wrapping.
        const uint64_t member = entry.compressedSize;
        compressedTotal = member > UINT64_MAX - compressedTotal ? UINT64_MAX : compressedTotal + member;
        m_nUnzipRemainTime = UnzipRemainTime(archiveSize, compressedTotal, plat::TickCount() - start);
        if (i + 1 < entries.size() && Stopping()) return 2;
    }
    return 1;
}

int CALImpl::DO_PRE_PATCH() {
    WriteLog("[CALImpl::DO_PRE_PATCH]Start");
    const std::string local = LocalArchivePath();
    WriteLog("[CALImpl::DO_PRE_PATCH]Local pre-patch file [%s]", local.c_str());
    std::error_code ec;
    if (m_nAnteloadVersion > m_nCurrentVersion) {
        WriteLog("[CALImpl::DO_PRE_PATCH]The pre-patch version is bigger than current version.");
        if (fs::exists(local, ec)) {
            WriteLog("[CALImpl::DO_PRE_PATCH]The pre-patch file is already downloaded. Do nothing.");
            return 1;
        }
        const int traffic = GetCDNTraffice();
        const int on = CheckAnteloadSwitch();
        m_bNeedDownload = on && traffic != -1 && traffic < m_nCDNLimit;
        WriteLog("[CALImpl::DO_PRE_PATCH]CDN Traffic [%d]", traffic);
        WriteLog("[CALImpl::DO_PRE_PATCH]Registry Check [%d]", on);
        WriteLog("[CALImpl::DO_PRE_PATCH]CDN Limit [%d]", m_nCDNLimit);
        if (m_bNeedDownload) {
            WriteLog("[CALImpl::DO_PRE_PATCH]Need to download");
            Display("Initializing the pre-patch process.");
            fs::create_directories(GameDataFolder(), ec);
            Display("Downloading the pre-patch file.");
            m_nMode = 1;
        }
        return 1;
    }
    if (m_nAnteloadVersion < m_nCurrentVersion) {
        WriteLog("[CALImpl::DO_PRE_PATCH]The current version is bigger than anteload version. Do nothing.");
        return 1;
    }
    WriteLog("[CALImpl::DO_PRE_PATCH]The pre-patch version is same with current version.");
    if (!fs::exists(local, ec)) {
        WriteLog("[CALImpl::DO_PRE_PATCH]The pre-patch file is not downloaded. Do nothing.");
        return 1;
    }
    if (!OverwriteCondition()) {
        WriteLog("[CALImpl::DO_PRE_PATCH]Failure to check file checksum.");
        m_nErrorCode = kErrOverwrite;
        return 0;
    }
    m_nMode = 2;
    WriteLog("[CALImpl::DO_PRE_PATCH]Anteload file is downloaded. So extract to game folder.");
    Display("Applying the pre-patch files. Please wait.");
    WriteLog("[CALImpl::DO_PRE_PATCH]Game folder = [%s]", m_szRootFolder.c_str());

    const std::string password =
        BuildArchivePassword(gameString.GameCode(), m_nAnteloadVersion, ArchiveWord(), ArchiveKey());
    ozzo::CFileHashCache cache;
    const std::string cacheFolder = ozzo::GetHashCacheFolder();
    // A missing cache file is an empty cache.
    cache.Load(gameString.GameCode(), cacheFolder);
    int result = ExtractArchive(local, &password, &cache);
    if (result == 0 && !Stopping()) result = ExtractArchive(local, nullptr, &cache);
    cache.Save(gameString.GameCode(), cacheFolder);
    WriteLog("[CALImpl::DO_PRE_PATCH]Unzip File = [%s]", local.c_str());
    if (result == 2) {
        m_nMode = 3;
        WriteLog("[CALImpl::DO_PRE_PATCH]Stopped; the archive is kept [%s]", local.c_str());
        return 1;
    }
    // Applied or not, the archive goes: one that cannot be unpacked (damaged,
    // refused, not ours) would otherwise fail every run until the version
    // changed. Whatever was unpacked stays; the normal patch brings the rest.
    plat::SetFileAttributes(local, plat::kAttrNormal);
    if (fs::remove(local, ec)) {
        WriteLog("[CALImpl::DO_PRE_PATCH]Delete File = [%s]", local.c_str());
    } else {
        WriteLog("[CALImpl::DO_PRE_PATCH]Failure to Delete File = [%s]", local.c_str());
    }
    if (result == 0) {
        m_nErrorCode = kErrUnpack;
        return 0;
    }
    m_nMode = 3;
    SendPosLog(1003);
    WriteLog("[CALImpl::DO_PRE_PATCH]Report to kelvo");
    return 1;
}

}  // namespace anteload
