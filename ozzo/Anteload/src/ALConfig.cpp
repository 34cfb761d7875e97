// Steps 4 to 6: the game's advance-patch information, the common
// configuration, the game folder and the two version numbers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "ALImpl.h"
#include "ALUtil.h"
#include "plat/checkedfetch.h"
#include "plat/fileattr.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/profile.h"
#include "plat/registry.h"

namespace fs = std::filesystem;

namespace anteload {

namespace {

constexpr char kAgent[] = "ozzo Pre-Patcher";

plat::inet::Session OpenSession() {
    plat::inet::Session::Options options;
    options.agent = kAgent;
    options.access = plat::inet::Access::kPreconfigured;
    options.timeouts.connectMs = 3000;
    return plat::inet::Session(options);
}

std::string Temp(const std::string& name) { return plat::TempDir().string() + "/" + name; }

std::string ProfileText(const std::string& file, const char* section, const char* key, uint32_t size) {
    std::vector<char> buffer(size + 1, 0);
    plat::profile::GetString(section, key, "None", buffer.data(), size + 1, file.c_str());
    return std::string(buffer.data());
}

void DeleteFileForce(const std::string& path) {
    plat::SetFileAttributes(path, plat::kAttrNormal);
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

int ReadIntFromFile(const std::string& path, uint32_t* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    // "%d" reads a number, not the whole file: 64 bytes are plenty.
    char head[64] = {};
    in.read(head, sizeof head - 1);
    *out = ParseVersionText(std::string_view(head, static_cast<size_t>(in.gcount())));
    return 1;
}

int CALImpl::DownloadFile(const std::string& localPath, const std::string& url) {
    WriteLog("[IALUtil::DownloadFile] [ %s ]->[ %s ]", url.c_str(), localPath.c_str());
    const plat::inet::Session session = OpenSession();
    const plat::fetch::Policy policy = plat::fetch::UpdatePolicy();
    plat::inet::DownloadOptions options;
    options.progress = [this](uint64_t, uint64_t) { return !Stopping(); };
    options.onRequestOpen = [this](plat::inet::Request& request) {
        std::lock_guard<std::mutex> hold(requestLock_);
        request_ = &request;
        if (Stopping()) request.Cancel();
    };
    // Only small files come this way (the configuration, the version
    // files): their shared path bounds them by the cap for them and by the
    // answer's length (on Windows an endless body filled the disk), writes
    // beside the target and renames, so an older copy stays until a whole
    // new one is there.
    plat::inet::DownloadResult result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = plat::fetch::DownloadSmallFile(session, policy, url, localPath, options);
        {
            std::lock_guard<std::mutex> hold(requestLock_);
            request_ = nullptr;
        }
        // Only a connection that never answered is tried again.
        if (result.ok || result.status != 0 || result.error == plat::fetch::kRefused || Stopping()) break;
    }
    if (!result.ok || Stopping()) {
        if (Stopping()) WriteLog("[IALUtil::DownloadFile] m_bCommandStop is true -> break");
        WriteLog("[IALUtil::DownloadFile] failed [status %d, error %u] %s", result.status,
                 static_cast<unsigned>(result.error), result.message.c_str());
        return 0;
    }
    return 1;
}

int CALImpl::GET_GAME_INFO() {
    const std::string code = gameString.GameCode();
    const std::string local = Temp(code + "_alinfo.ini");
    const std::string server = gameString.BaseUrl() + "/" + code + "/" + code + "_alinfo.ini";
    WriteLog("[CALImpl::GET_GAME_INFO]Start.");
    WriteLog("[CALImpl::GET_GAME_INFO]Local [%s] Server [%s]", local.c_str(), server.c_str());
    if (fs::exists(local)) {
        DeleteFileForce(local);
        if (!fs::exists(local)) WriteLog("[CALImpl::GET_GAME_INFO]Succeeded to delete [%s]", local.c_str());
    }
    if (!DownloadFile(local, server)) {
        WriteLog("[CALImpl::GET_GAME_INFO]Failure to download [%s] to [%s]", server.c_str(), local.c_str());
        m_nErrorCode = kErrInfoDownload;
        return 0;
    }
    plat::SetFileAttributes(local, plat::kAttrHidden);

    m_szUrlAnteload = ProfileText(local, "URLs", "ANTELOAD", 4096);
    m_szUrlPatch = ProfileText(local, "URLs", "PATCH", 4096);
    m_szUrlCDNTraffic = ProfileText(local, "URLs", "CDNTRAFFIC", 4096);
    m_szRegKeyInstall = ProfileText(local, "Registry", "KEY_INSTALL", 256);
    m_szRegValuePath = ProfileText(local, "Registry", "VALUE_PATH", 256);
    m_bTrimRight = plat::profile::GetInt("Extend", "INSTALL_PATH_TRIM_RIGHT", 0, local.c_str()) == 1;
    m_nOverwriteCheck = plat::profile::GetInt("Condition", "OVERWRITECHECK", 0, local.c_str());
    m_nConditionValue =
        static_cast<int64_t>(static_cast<uint32_t>(plat::profile::GetInt("Condition", "VALUE", -1, local.c_str())));
    m_szConditionInfo = ProfileText(local, "Condition", "INFO", 259);
    if (m_szUrlAnteload == "None" || m_szUrlPatch == "None" || m_szRegKeyInstall == "None" ||
        m_szRegValuePath == "None") {
        WriteLog("[CALImpl::GET_GAME_INFO]Failure to read ini file.");
        WriteLog("[CALImpl::GET_GAME_INFO]ANTELOAD [%s] PATCH [%s] KEY_INSTALL [%s] VALUE_PATH [%s]",
                 m_szUrlAnteload.c_str(), m_szUrlPatch.c_str(), m_szRegKeyInstall.c_str(), m_szRegValuePath.c_str());
        m_nErrorCode = kErrInfoKeys;
        return 0;
    }

    const std::string configLocal = Temp("al_config.ini");
    const std::string configServer = gameString.BaseUrl() + "/common/cfg/al_config.ini";
    WriteLog("[CALImpl::GET_GAME_INFO]Download common cfg.");
    WriteLog("[CALImpl::GET_GAME_INFO]Download [%s] to [%s].", configServer.c_str(), configLocal.c_str());
    if (!DownloadFile(configLocal, configServer)) {
        WriteLog("[CALImpl::GET_GAME_INFO]Failure to download [%s] to [%s].", configServer.c_str(),
                 configLocal.c_str());
        m_nErrorCode = kErrConfigDownload;
        return 0;
    }
    plat::SetFileAttributes(configLocal, plat::kAttrHidden);
    m_nCDNLimit = plat::profile::GetInt("CDN", "LIMIT", -1, configLocal.c_str());
    if (m_nCDNLimit == -1) {
        WriteLog("[CALImpl::GET_GAME_INFO]Failure to read cdn limit [value = %d].", m_nCDNLimit);
        m_nErrorCode = kErrConfigLimit;
        return 0;
    }
    WriteLog("[CALImpl::GET_GAME_INFO]End.");
    return 1;
}

int CALImpl::SET_ROOT_FOLDER() {
    WriteLog("[CALImpl::SET_ROOT_FOLDER]Start");
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kCurrentUser, m_szRegKeyInstall.c_str(), &key) != 0 &&
        plat::reg::OpenKey(plat::reg::kLocalMachine, m_szRegKeyInstall.c_str(), &key) != 0) {
        WriteLog("[CALImpl::SET_ROOT_FOLDER]Failure to read install key. [%s]", m_szRegKeyInstall.c_str());
        return 0;
    }
    uint8_t data[261] = {};
    uint32_t size = 260;
    uint32_t type = 0;
    if (plat::reg::QueryValue(key, m_szRegValuePath.c_str(), &type, data, &size) != 0 || size > 260) {
        WriteLog("[CALImpl::SET_ROOT_FOLDER]Failure to query value [%s]", m_szRegValuePath.c_str());
        m_nErrorCode = kErrInstallPath;
        plat::reg::CloseKey(key);
        return 0;
    }
    std::string path(reinterpret_cast<const char*>(data));
    if (m_bTrimRight) {
        WriteLog("[CALImpl::SET_ROOT_FOLDER]Trim Right");
        if (!TrimRightAtBackslash(&path)) {
            WriteLog("[CALImpl::SET_ROOT_FOLDER]Failure to get installpath");
            m_nErrorCode = kErrInstallPath;
            plat::reg::CloseKey(key);
            return 0;
        }
    }
    // The value is named by the server's information file: the game folder
    // it gives lies on a drive, never in a host folder nor above a drive's root.
    std::string why;
    if (plat::ResolveOutsidePath(path.substr(0, 259), {}, &why).empty()) {
        WriteLog("[CALImpl::SET_ROOT_FOLDER]Refused installpath [%s]: %s", path.c_str(), why.c_str());
        m_nErrorCode = kErrInstallPath;
        plat::reg::CloseKey(key);
        return 0;
    }
    m_szRootFolder = path.substr(0, 259);
    WriteLog("[CALImpl::SET_ROOT_FOLDER]Succeeded to get installpath [%s]", m_szRootFolder.c_str());
    plat::reg::CloseKey(key);
    return 1;
}

int CALImpl::GET_AL_VERSION() {
    const std::string code = gameString.GameCode();
    struct VersionFile {
        std::string local, server;
        uint32_t* out;
        const char* what;
    } files[] = {{Temp(code + ".pv"), m_szUrlAnteload + "/" + code + ".pv", &m_nAnteloadVersion, "anteload"},
                 {Temp(code + ".cv"), m_szUrlPatch + "/" + code + ".cv", &m_nCurrentVersion, "current"}};
    WriteLog("[CALImpl::GET_AL_VERSION]Start");
    for (auto& f : files) {
        WriteLog("[CALImpl::GET_AL_VERSION]Local [%s] Server [%s]", f.local.c_str(), f.server.c_str());
        DeleteFileForce(f.local);
        if (!DownloadFile(f.local, f.server)) {
            m_nErrorCode = kErrVersionDownload;
            return 0;
        }
        WriteLog("[CALImpl::GET_AL_VERSION]Succeeded to download %s version", f.what);
        plat::SetFileAttributes(f.local, plat::kAttrHidden);
        if (!ReadIntFromFile(f.local, f.out)) {
            WriteLog("[CALImpl::GET_AL_VERSION]Failure to read %s version", f.what);
            m_nErrorCode = kErrVersionRead;
            return 0;
        }
        WriteLog("[CALImpl::GET_AL_VERSION]Succeeded to read %s version [%u]", f.what, *f.out);
    }
    WriteLog("[CALImpl::GET_AL_VERSION]AnteloadVersion: %u, CurrentVersion : %u", m_nAnteloadVersion,
             m_nCurrentVersion);
    return 1;
}

}  // namespace anteload
