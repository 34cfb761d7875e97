#include "pelmgr/SystemFolders.h"

#include <cstdio>
#include <mutex>

#include "pelmgr/SetupLog.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"

namespace pelmgr {

namespace {

namespace reg = plat::reg;

std::mutex& FoldersLock() {
    static std::mutex lock;
    return lock;
}

SystemFolders& Values() {
    static SystemFolders values;
    return values;
}

std::string WithSlash(std::string text) {
    if (!text.empty() && text.back() != '\\') text += '\\';
    return text;
}

void FindFirefox(SystemFolders* f) {
    reg::Key key{};
    if (reg::OpenKey(reg::kLocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox", &key) != 0) return;
    reg::CloseKey(key);
    std::optional<std::string> version =
        reg::GetString(reg::kLocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox", "CurrentVersion");
    if (!version || version->size() >= 30) {
        plat::MessageBox(0, "Can't find mozilla path", "", plat::mb::kOk | plat::mb::kIconError);
        return;
    }
    const std::string main = "SOFTWARE\\Mozilla\\Mozilla FireFox\\" + *version + "\\Main";
    if (reg::OpenKey(reg::kLocalMachine, main.c_str(), &key) != 0) return;
    reg::CloseKey(key);
    std::optional<std::string> folder = reg::GetString(reg::kLocalMachine, main, "Install Directory");
    if (!folder) {
        plat::MessageBox(0, "Can't find firefox path", "", plat::mb::kOk | plat::mb::kIconError);
        WriteLog(1, "[CheckOSVersion] RegOpenKeyEx [%s] Failed, Error Code = %d", "Install Directory", 2);
        return;
    }
    f->firefox = *folder;
}

}  // namespace

std::filesystem::path DownloadFolderPath() {
    const std::filesystem::path systemRoot = plat::SystemRoot();
    if (plat::sysinfo::IsAdministrator() && !systemRoot.empty()) return systemRoot / kDownloadFolderName;
    return plat::TempDir() / kDownloadFolderName;
}

bool PrepareDownloadFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || status.type() != fs::file_type::directory) return false;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
}

const SystemFolders& CheckOSVersion() {
    SystemFolders f;
    const std::optional<std::string> vector =
        reg::GetString(reg::kLocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", "IE");
    f.ie7 = vector && vector->starts_with('7');

    const plat::sysinfo::OsVersion os = plat::sysinfo::GetOsVersion();
    f.major = os.major;
    f.minor = os.minor;
    f.nt = os.platformId == 2;
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u", os.major, os.minor);
    f.versionText = text;

    if (f.major < 5) {
        f.programFiles = WithSlash(reg::GetString(reg::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion",
                                                  "ProgramFilesDir")
                                       .value_or(plat::WindowsFolderName(plat::SpecialFolder::kProgramFiles)));
        f.windows = WithSlash(plat::WindowsFolderName(plat::SpecialFolder::kWindows));
        f.system = WithSlash(plat::WindowsFolderName(plat::SpecialFolder::kSystem));
    } else {
        f.windows = plat::WindowsFolderName(plat::SpecialFolder::kWindows);
        f.system = plat::WindowsFolderName(plat::SpecialFolder::kSystem);
        f.programFiles = plat::WindowsFolderName(plat::SpecialFolder::kProgramFiles);
        f.commonAppData = plat::WindowsFolderName(plat::SpecialFolder::kCommonAppData);
    }
    f.download = DownloadFolderPath();
    f.downloadedPrograms = (f.windows.ends_with('\\') ? f.windows : f.windows + "\\") + "Downloaded Program Files";

    // The shell's folder values when set; this system's own folders otherwise.
    const char* shellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    f.desktop = WithSlash(reg::GetString(reg::kCurrentUser, shellFolders, "Desktop")
                              .value_or(plat::WindowsFolderName(plat::SpecialFolder::kDesktop)));
    f.programs = WithSlash(reg::GetString(reg::kCurrentUser, shellFolders, "Programs")
                               .value_or(plat::WindowsFolderName(plat::SpecialFolder::kPrograms)));
    FindFirefox(&f);

    std::lock_guard<std::mutex> guard(FoldersLock());
    Values() = std::move(f);
    return Values();
}

const SystemFolders& Folders() {
    std::lock_guard<std::mutex> guard(FoldersLock());
    return Values();
}

}  // namespace pelmgr
