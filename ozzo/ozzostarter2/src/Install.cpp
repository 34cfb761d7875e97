#include "ozzostarter2/Install.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/External.h"
#include "ozzostarter2/Intake.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/dialogs.h"
#include "plat/file.h"
#include "plat/host.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/shortcut.h"
#include "plat/trustsettings.h"

namespace fs = std::filesystem;

namespace pmstart {
namespace {

constexpr size_t kRegistryTextMax = 260;

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Deletes a key named from the game string (a game code, a language): never
// one that holds trust settings or is a settings key of ours, whatever the
// name makes of the path (an empty or "\\" name names its parent).
bool DeleteNamedKey(plat::reg::Key root, const std::string& path) {
    std::string why;
    if (plat::trust::RefuseKeyDelete(root, path, &why)) {
        ozzo::WriteLog("[WARNING] registry key not deleted: %s\n", why.c_str());
        return false;
    }
    plat::reg::DeleteTree(root, path.c_str());
    return true;
}

bool KeyExists(plat::reg::Key root, const std::string& path) {
    plat::reg::Key key;
    if (plat::reg::OpenKey(root, path.c_str(), &key) != 0) return false;
    plat::reg::CloseKey(key);
    return true;
}

std::optional<std::string> ReadText(const std::string& key, const char* name) {
    auto v = plat::reg::GetString(plat::reg::kCurrentUser, key, name);
    if (v && v->size() > kRegistryTextMax) return std::nullopt;  // longer than its field: refused
    return v;
}

// The folders asked about come from the portal's registry values, which a
// page may write: only a folder on the drives counts.
bool LocalFolderExists(const std::string& windowsPath) {
    if (windowsPath.empty()) return false;
    std::string why;
    const fs::path local = plat::ResolveOutsidePath(windowsPath, {}, &why);
    if (local.empty()) {
        ozzo::WriteLog("[WARNING] folder refused: %s\n", why.c_str());
        return false;
    }
    std::error_code ec;
    return fs::is_directory(local, ec);
}

std::string Format2(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return buffer;
}

class WindowProgress : public ozzo::DownloadProgress {
public:
    explicit WindowProgress(StarterWindow& window) : window_(window) {}
    void OnDownloadProgress(uint32_t bytes) override { window_.AddProgress(bytes); }

private:
    StarterWindow& window_;
};

// The second attempt at a list: the system's simple URL download (a fresh
// session with its own agent) through the same checked fetch, into the same
// file, bounded as the first. A failed attempt leaves no file behind.
// `why`, when given, gets the reason of a failure in words.
bool SecondDownload(const std::string& url, const std::string& local, std::string* why = nullptr) {
    std::error_code ec;
    fs::remove(local, ec);
    plat::inet::Session session("Pelmora");
    const plat::inet::DownloadResult result = plat::fetch::DownloadSmallFile(session, ozzo::UpdatePolicy(), url, local);
    if (result.ok) return true;
    if (why != nullptr) {
        *why = !result.message.empty()               ? result.message
               : result.status != 0 && result.status != 200 ? "the server answered HTTP " + std::to_string(result.status)
                                                            : plat::inet::ErrorText(result.error);
    }
    fs::remove(local, ec);
    return false;
}

}  // namespace

CInstaller::CInstaller(CStarterApp& app) : app_(app) {
    ozzo::SetProgramAgent("Pelmora PelStart");
    ozzo::SetKeepGoingCheck([&app] { return !app.Stopped(); });
}

CInstaller::~CInstaller() {
    WaitHandOvers();
    ozzo::SetKeepGoingCheck({});
}

void CInstaller::WaitHandOvers() {
    if (external_) external_->WaitHandOvers();
}

// The game folder may come from the portal's registry value, which a page
// may write: it lies on a drive, never in a host folder nor above a drive's
// root (empty when refused, so nothing opens).
std::string CInstaller::GameFolderLocal() const { return plat::ResolveOutsidePath(registry_.gameFolder).string(); }

bool CInstaller::TakeLanguage() {
    std::string lang = GetValue("lang", app_.Info().rawCommandLine);
    // The language becomes a folder name.
    if (!IsPlainName(lang)) {
        app_.window().ShowErrorBox(0x170001, 209);
        return false;
    }
    registry_.language = lang;
    registry_.portalKey = kPortalKeyBase + lang;
    return true;
}

bool CInstaller::ReadHomeFolder() {
    if (!KeyExists(plat::reg::kCurrentUser, registry_.portalKey)) return true;
    auto home = ReadText(registry_.portalKey, "Home");
    if (!home) {
        registry_.homeRoot.clear();
        return true;
    }
    registry_.homeRoot = *home;
    if (registry_.language.empty()) {
        app_.window().ShowErrorBox(0xb0003, 209);
        return false;
    }
    const std::string marker = "\\" + registry_.language;
    size_t at = home->find(marker);
    if (at == std::string::npos) {
        size_t last = home->rfind('\\');
        if (last == std::string::npos || Upper(home->substr(last + 1)) != Upper(registry_.language)) {
            app_.window().ShowErrorBox(0xb0004, 195);
            return true;
        }
        at = last;
    }
    if (LocalFolderExists(*home)) registry_.noHome = 0;
    registry_.homeRoot = home->substr(0, at);
    return true;
}

void CInstaller::SetInstallFolder(const std::string& root) {
    registry_.homeRoot = root.empty() ? std::string(kDefaultHomeRoot) : root;
    std::string folder = registry_.homeRoot;
    if (folder.empty() || folder.back() != '\\') folder += '\\';
    registry_.gameFolder = folder + registry_.language;
}

int CInstaller::CheckPortalVersion() {
    if (!KeyExists(plat::reg::kCurrentUser, registry_.portalKey)) return 0;
    auto home = ReadText(registry_.portalKey, "Home");
    if (!home) return 0;
    registry_.gameFolder = *home;
    if (home->find("Pelmora") != std::string::npos) {
        registry_.gameFolder = "C:\\ozzo\\ENGLISH";
        return 0;
    }
    auto version = ReadText(registry_.portalKey, "NVersion");
    if (!version) return 1;
    if (std::strtod(version->c_str(), nullptr) < app_.Info().portalVersion) return 1;
    if (LocalFolderExists(registry_.homeRoot) && LocalFolderExists(registry_.homeRoot + "\\" + registry_.language))
        return 2;
    return 0;
}

int CInstaller::CheckGameVersion() {
    const std::string key = registry_.portalKey + "\\" + app_.Info().gameCode;
    if (!KeyExists(plat::reg::kCurrentUser, key)) return 0;
    auto version = ReadText(key, "Version");
    if (!version) return 0;
    return std::strtod(version->c_str(), nullptr) < app_.Info().gameVersion ? 1 : 2;
}

void CInstaller::EnsureDefaultHomeSet() {
    if (!plat::reg::GetString(plat::reg::kCurrentUser, registry_.portalKey, "DefaultHomeSet"))
        plat::reg::SetString(plat::reg::kCurrentUser, registry_.portalKey, "DefaultHomeSet", "1");
}

void CInstaller::PressStart() {
    SetInstallFolder(registry_.noHome ? std::string(kDefaultHomeRoot) : registry_.homeRoot);
    app_.PressStart();
}

// ---- update lists ---------------------------------------------------------------

bool CInstaller::DownloadUpdateList(ozzo::CQivReader& reader, const std::string& name, std::string* listUrl,
                                    int kind) {
    std::string folderProblem;
    const std::string folder = ozzo::GetQivFolder(&folderProblem);
    if (folder.empty()) {
        NoteFailureCause("no folder for the update lists: " + folderProblem);
        return false;
    }
    const bool arcade = kind == 3;
    const std::string file = name + (arcade ? "_launcher.qiv" : ".qiv");
    const std::string local = (fs::path(folder) / file).string();
    std::error_code ec;
    fs::remove(local, ec);
    auto session = ozzo::OpenInternetSession();
    if (!session) {
        app_.window().ShowLastErrorBox(0x30003);
        return false;
    }
    session->SetReceiveTimeout(30000);
    const std::string url = app_.Info().updateListUrl + "/newqiv/" + file;
    std::string why;
    if (ozzo::Util::DownloadFile(*session, ozzo::UpdatePolicy(), local, url, nullptr, 0, plat::inet::kSmallFileCap) != 1 &&
        (app_.Stopped() || !SecondDownload(url, local, &why))) {
        if (!app_.Stopped()) NoteFailureCause("cannot fetch the update list " + url + ": " + why);
        return false;
    }
    reader.Clear();
    if (reader.Load(local) == 0) {
        // The reader's reason is the box's text (no error number tells it),
        // and the box that ends the start says it again.
        const std::string cause = "the update list " + url + " is no list: " + reader.LoadError();
        NoteFailureCause(cause);
        plat::SetLastError(0);
        app_.window().ShowLastErrorBox(kind == 0 || kind == 2 ? 223 : 224);
        NoteFailureCause(cause);
        return false;
    }
    *listUrl = reader.downloadUrl.substr(0, kAddressMax);
    ItemList& list = kind == 0 || kind == 2 ? base_ : game_;
    for (const auto& f : reader.fullFolders) {
        for (const auto& e : f.entries) {
            DownloadItem item;
            item.needed = 1;
            item.kind = kind;
            item.size = e.size;
            item.archiveSize = e.archiveSize;
            item.digest = e.digest;
            item.time = e.time;
            ozzo::ApplyTimeZoneBias(reader.daylightSaving == 1, &item.time);
            item.folder = f.text;
            item.macro = f.macro;
            item.name = e.name;
            list.items.push_back(std::move(item));
        }
    }
    return true;
}

bool CInstaller::LoadUpdateLists() {
    CGameInfo info = app_.Info();
    std::string baseUrl, gameUrl;
    if (!info.arcade) {
        const bool newer = info.newerRuntime;
        if (!DownloadUpdateList(baseReader_, newer ? "base2005" : "newbase", &baseUrl, newer ? 2 : 0)) return false;
    }
    if (!DownloadUpdateList(gameReader_, info.gameCode, &gameUrl, info.arcade ? 3 : 1)) return false;
    app_.Update([&](CGameInfo& record) {
        record.baseListUrl = baseUrl;
        record.gameListUrl = gameUrl;
    });
    // The lists name where the archives come from: only allowed hosts.
    const plat::fetch::Policy policy = ozzo::UpdatePolicy();
    for (const std::string& url : {baseUrl, gameUrl, info.baseDownloadUrl}) {
        std::string why;
        if (url.size() >= 2 && !plat::fetch::Allowed(policy, url + "/", &why)) {
            NoteFailureCause("the update list names the download folder " + url + ", which is refused: " + why);
            return false;
        }
    }
    return true;
}

bool CInstaller::DownloadGameKind() {
    const std::string folder = ozzo::GetQivFolder();
    if (folder.empty()) return false;
    const std::string local = (fs::path(folder) / "gamekind.ini").string();
    std::error_code ec;
    fs::remove(local, ec);
    auto session = ozzo::OpenInternetSession();
    if (!session) return false;
    session->SetReceiveTimeout(30000);
    const std::string url = app_.Info().updateListUrl + "/newqiv/gamekind.ini";
    if (ozzo::Util::DownloadFile(*session, ozzo::UpdatePolicy(), local, url, nullptr, 0, plat::inet::kSmallFileCap) != 1 && !app_.Stopped())
        SecondDownload(url, local);
    return fs::exists(local, ec);
}

std::string CInstaller::RelativeName(const std::string& folder, const std::string& name) {
    if (folder.find(':') != std::string::npos || folder.find('<') != std::string::npos) return {};
    size_t start = folder.find_first_not_of("\\/");
    std::string rel = start == std::string::npos ? std::string() : folder.substr(start);
    while (!rel.empty() && (rel.back() == '\\' || rel.back() == '/')) rel.pop_back();
    std::string out = rel.empty() ? name : rel + "\\" + name;
    std::vector<std::string> parts;
    if (plat::confined::SplitName(out, &parts) != plat::confined::NameError::kNone) return {};
    return out;
}

bool CInstaller::Locate(const DownloadItem& item, bool create, plat::confined::Folder* base, std::string* rel) const {
    if (item.macro) {
        auto anchored = plat::confined::AnchorWindowsPath(item.folder, plat::confined::MacroFolders());
        if (!anchored) return false;
        *base = plat::confined::Folder::OpenSpecial(anchored->folder);
        *rel = RelativeName(anchored->rest, item.name);
    } else {
        *base = plat::confined::Folder::Open(GameFolderLocal(), create);
        *rel = RelativeName(item.folder, item.name);
    }
    return *base && !rel->empty();
}

bool CInstaller::FileChanged(const DownloadItem& item, bool forced) const {
    plat::confined::Folder folder;
    std::string rel;
    if (!Locate(item, false, &folder, &rel)) return true;
    auto info = folder.Stat(rel);
    if (!info || !info->isFile) return true;
    if (forced) return false;
    auto path = folder.PathOf(rel);
    const auto written = static_cast<ozzo::TimeValue>(info->writeTime / 1000000000);
    ozzo::SystemTime onDisk, listed;
    if (!ozzo::TimeValueToSystemTime(written, &onDisk) ||
        !ozzo::TimeValueToSystemTime(item.time, &listed) || !ozzo::CompareSystemTimeToMinute(onDisk, listed))
        return true;
    if (info->size != item.size) return true;
    int kind = ozzo::GetFileKind(item.name);
    if ((kind == 1 || kind == 2) && ozzo::CalcFileChecksum(path->string()) != item.digest) return true;
    return false;
}

uint32_t CInstaller::MarkChangedItems(ItemList& list) {
    const int32_t developer = app_.Info().developer;
    const bool folderExists = LocalFolderExists(registry_.gameFolder);
    uint32_t sum = 0;
    for (auto& item : list.items) {
        const bool forced = developer != 0 || item.folder.find("MFGS") != std::string::npos;
        if (!folderExists || FileChanged(item, forced)) {
            item.needed = 1;
            sum += item.archiveSize;
        } else {
            item.needed = 0;
            AddCheckedFile(item.name);
        }
    }
    list.sum = sum;
    return sum;
}

bool CInstaller::DownloadOne(const DownloadItem& item, const std::string& baseUrl, const std::string& listFolder) {
    plat::confined::Folder game;
    std::string rel;
    if (!Locate(item, true, &game, &rel)) return false;
    if (!stage_) stage_ = plat::WorkFolder::Make(plat::TempDir() / "ozzo", "starter-");
    plat::confined::Folder stage = stage_ ? plat::confined::Folder::Open(stage_.path()) : plat::confined::Folder();
    if (!stage) return false;
    const std::string archive = "archive.zip";
    auto session = ozzo::OpenInternetSession();
    if (!session) return false;
    session->SetReceiveTimeout(30000);
    WindowProgress progress(app_.window());
    const std::string url = baseUrl + "/" + listFolder + "/" + item.name + ".zip";
    if (ozzo::Util::DownloadFile(*session, ozzo::UpdatePolicy(), stage, archive, url, &progress) != 1) {
        stage.Remove(archive);
        return false;
    }
    const size_t slash = rel.rfind('\\');
    plat::confined::Folder target =
        slash == std::string::npos ? plat::confined::Folder::Open(game.path()) : game.OpenFolder(rel.substr(0, slash), true);
    auto archivePath = stage.PathOf(archive);
    // Unpacked over the old file: a failed unpack keeps it.
    bool ok = target && archivePath &&
              ozzo::UnzipArchive(archivePath->string(), item.name, target) == plat::zip::Error::kNone;
    stage.Remove(archive);
    if (!ok) return false;
    AddCheckedFile(item.name);
    if (auto path = game.PathOf(rel)) ozzo::SetFileTimeFromEntry(path->string(), item.time);
    return true;
}

int CInstaller::DownloadItems(ItemList& list) {
    CGameInfo info = app_.Info();
    plat::confined::Folder game = plat::confined::Folder::Open(GameFolderLocal(), true);
    if (!game) {
        app_.window().ShowLastErrorBox(0x160002);
        return 0;
    }
    for (const auto& item : list.items) {
        plat::confined::Folder base;
        std::string rel;
        if (Locate(item, true, &base, &rel)) {
            const size_t slash = rel.rfind('\\');
            if (slash != std::string::npos) base.MakeFolders(rel.substr(0, slash));
        }
        if (item.needed) {
            std::string listFolder = item.kind == 0 ? "newbase" : item.kind == 2 ? "base2005" : info.gameCode;
            std::string baseUrl = item.kind == 0 ? info.baseListUrl : info.gameListUrl;
            if (item.kind == 2 || baseUrl.size() < 2) baseUrl = info.baseDownloadUrl;
            app_.window().StartCounter(false, item.archiveSize);
            bool done = false;
            for (int attempt = 0; attempt < 3 && !done && !app_.Stopped(); ++attempt)
                done = DownloadOne(item, baseUrl, listFolder);
            // A stopped download is no success.
            if (app_.Stopped()) return 0;
            if (!done) {
                ozzo::WriteLog("[FILE %s] download failed \n", item.name.c_str());
                return -1;
            }
        }
        if (app_.Stopped()) return 0;
    }
    return 1;
}

bool CInstaller::HasDiskSpace() const {
    const std::string& folder = registry_.gameFolder;
    size_t drive = folder.find(":\\");
    if (drive == std::string::npos) return true;  // a share: counted as enough
    // The drive of a folder from the registry: a drive folder or nothing.
    const fs::path root = plat::ResolveOutsidePath(folder.substr(0, drive + 2));
    if (root.empty()) return true;  // refused here, and again when the folder is opened
    auto space = plat::GetDiskSpace(root);
    if (!space) return true;
    return (space->available >> 10) >= ((static_cast<uint64_t>(base_.sum) + game_.sum) >> 10);
}

bool CInstaller::HasTempSpace() const {
    auto space = plat::GetDiskSpace(plat::TempDir());
    if (!space) return true;
    return (space->available >> 10) >= (static_cast<uint64_t>(game_.sum) >> 10);
}

void CInstaller::AddCheckedFile(const std::string& name) {
    int kind = ozzo::GetFileKind(name);
    if (kind != 1 && kind != 2) return;
    plat::confined::Folder game = plat::confined::Folder::Open(GameFolderLocal());
    if (!game) return;
    auto stat = game.Stat(name);
    auto path = game.PathOf(name);
    if (!stat || !stat->isFile || !path) return;
    DownloadItem item;
    item.name = name;
    item.size = static_cast<uint32_t>(stat->size);
    item.digest = ozzo::CalcFileChecksum(path->string());
    item.path = path->string();
    check_.items.push_back(std::move(item));
}

bool CInstaller::VerifyCheckedFiles() const {
    for (const auto& item : check_.items) {
        std::error_code ec;
        auto size = fs::file_size(item.path, ec);
        if (ec || size != item.size || ozzo::CalcFileChecksum(item.path) != item.digest) return false;
    }
    return true;
}

void CInstaller::RemoveListedFiles(const ozzo::CQivReader& reader) {
    plat::confined::Folder game = plat::confined::Folder::Open(GameFolderLocal());
    if (!game) return;
    for (const auto& folder : reader.nameFolders) {
        if (folder.macro) continue;  // only beneath the game folder
        for (const auto& entry : folder.entries) {
            std::string rel = RelativeName(folder.text, entry.name);
            if (!rel.empty()) game.Remove(rel);
        }
    }
}

bool CInstaller::ValidateLocalList(const std::string& name, const std::string& key, const std::string& subKey) {
    plat::confined::Folder game = plat::confined::Folder::Open(GameFolderLocal());
    const std::string file = name + ".qiv";
    if (!game) {
        app_.window().ShowErrorBox(0x110005, 195);
    } else {
        auto stat = game.Stat(file);
        if (!stat || !stat->isFile) return true;
        ozzo::CQivReader reader;
        if (reader.Load(game.PathOf(file)->string()) == 0) {
            app_.window().ShowTextBox(0x110001, LoadString(195));
        } else {
            bool failed = false;
            for (const auto& folder : reader.fullFolders) {
                for (const auto& entry : folder.entries) {
                    const std::string rel = RelativeName(folder.text, entry.name);
                    if (rel.empty() || folder.macro) continue;
                    auto info = game.Stat(rel);
                    if (!info || !info->isFile) continue;
                    ozzo::TimeValue t = entry.time;
                    ozzo::ApplyTimeZoneBias(reader.daylightSaving == 1, &t);
                    if (!ozzo::SetFileTimeFromEntry(game.PathOf(rel)->string(), t)) failed = true;
                }
            }
            if (failed) app_.window().ShowErrorBox(0x140001, 255);
            game.Remove(file);
            return true;
        }
    }
    DeleteNamedKey(plat::reg::kCurrentUser, key + "\\" + subKey);
    if (game) game.Remove(file);
    return false;
}

// ---- registration and the game start ---------------------------------------------

bool CInstaller::RegisterInstall() {
    CGameInfo info = app_.Info();
    const std::string code = Upper(info.gameCode);
    app_.Update([&](CGameInfo& record) { record.gameCode = code; });
    const auto hkcu = plat::reg::kCurrentUser;
    const std::string& key = registry_.portalKey;
    uint32_t rc = 0;
    rc |= plat::reg::SetString(hkcu, key, "Home", registry_.gameFolder);
    rc |= plat::reg::SetString(hkcu, key, "NVersion", Format2(info.portalVersion));
    rc |= plat::reg::SetString(hkcu, key, "Version", Format2(info.portalVersion));
    rc |= plat::reg::SetString(hkcu, key, "ozzoPreNotifyDir",
                               plat::WindowsFolderName(plat::SpecialFolder::kWindows) + "\\Downloaded Program Files");
    rc |= plat::reg::SetString(hkcu, key + "\\" + code, "Name", info.gameName);
    rc |= plat::reg::SetString(hkcu, key + "\\" + code, "Version", Format2(info.gameVersion));
    rc |= plat::reg::SetString(hkcu, kUninstallKey, "DisplayName", "ozzo");
    rc |= plat::reg::SetString(hkcu, kUninstallKey, "DisplayIcon", registry_.gameFolder + "\\ozzoUninstall.exe");
    rc |= plat::reg::SetString(hkcu, kUninstallKey, "UninstallString", registry_.gameFolder + "\\ozzoUninstall.exe");
    if (rc != 0) {
        plat::SetLastError(rc);
        app_.window().ShowLastErrorBox(0x13000e);
        return false;
    }
    return true;
}

bool CInstaller::CreateDesktopShortcut() {
    CGameInfo info = app_.Info();
    // The browser: the registry's http command, else the desktop's opener.
    std::string browser;
    if (auto command = plat::reg::GetString(plat::reg::kClassesRoot, "http\\Shell\\Open\\Command", "")) {
        std::string lower = Lower(command->substr(0, 260));
        size_t first = lower.find_first_of("abcdefghijklmnopqrstuvwxyz");
        size_t exe = lower.find(".exe");
        if (first != std::string::npos && exe != std::string::npos && exe > first)
            browser = lower.substr(first, exe + 4 - first);
    }
    if (browser.empty()) browser = "/usr/bin/xdg-open";
    const std::string desktop = plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
    for (const std::string& old : {desktop + "\\" + info.displayName + ".url", desktop + "\\ozzo.lnk"}) {
        fs::path local = plat::shortcut::LocalFile(old);
        std::error_code ec;
        if (!local.empty()) fs::remove(local, ec);
    }
    const std::string icon = registry_.gameFolder + "\\common\\Images\\" + info.shortCode + "2008.ico";
    // Beneath the game folder from the registry: on the drives only.
    std::string why;
    const fs::path iconFile = plat::ResolveOutsidePath(icon, {}, &why);
    std::error_code ec;
    if (iconFile.empty()) {
        ozzo::WriteLog("[WARNING] shortcut icon refused: %s\n", why.c_str());
    } else if (fs::exists(iconFile, ec)) {
        plat::shortcut::SaveShellLink(desktop + "\\ozzo.lnk", browser, app_.settings().homePage, "c:\\",
                                      iconFile.string(), "ozzo");
    }
    return true;
}

bool CInstaller::RunGame() {
    CGameInfo info = app_.Info();
    StarterWindow& window = app_.window();
    std::string code = Upper(info.gameCode);
    std::string exe;
    if (code.starts_with("BILLIARD") || code.starts_with("POCKET")) {
        exe = info.gameType.starts_with("EXT10") ? "pmpool3djr.exe" : "pmpool3d.exe";
    } else {
        exe = info.gameCode + ".exe";
    }
    std::string arguments;
    if (info.arcade) {
        arguments = info.rawCommandLine;
    } else {
        size_t at = info.gameString.find("pelmora://");
        if (at == std::string::npos) {
            window.ShowErrorBox(0xa0001, 174);
            return false;
        }
        arguments = info.gameString.substr(at + 10);
    }
    // Found as the start finds it: "X" serves for a missing "X.exe".
    const fs::path program = ProgramBeneath(registry_.gameFolder, exe);
    if (program.empty()) {
        window.ShowTextBox(0x180007, FormatString(238, {info.displayName, info.gameName}));
        return false;
    }
    if (!VerifyCheckedFiles()) {
        window.ShowErrorBox(0x18000e, 282);
        return false;
    }
    app_.SendPositionLog(210);
    if (!ProgramBeneath(registry_.gameFolder, "PmSoundOut.exe").empty())
        EasyCreateProcess(registry_.gameFolder, "PmSoundOut.exe", info.gameCode, false);
    game_process_ = EasyCreateProcess(registry_.gameFolder, program.filename().string(),
                                      plat::QuoteArgument(arguments), false);
    if (!game_process_) {
        window.ShowErrorBox(0x180007, 219);
        return false;
    }
    return true;
}

bool CInstaller::WaitGame(uint32_t timeoutMs) {
    return game_process_ && game_process_->Wait(timeoutMs) == plat::wait::kObject0;
}

void CInstaller::FinishInstall() {
    StarterWindow& window = app_.window();
    window.SetLayout(2, 245);
    CGameInfo info = app_.Info();
    if (ValidateLocalList("newbase", registry_.portalKey, info.gameCode))
        ValidateLocalList(info.gameCode, "Software\\Pelmora.Com", registry_.language);
    if (!IsPartnerChannel(info.rawCommandLine)) CreateDesktopShortcut();
    window.SetLayout(2, 246);
    // The Windows build copies its C run-time libraries here and marks the
    // game for the compatibility layer; neither exists on this system.
    window.SetLayout(2, 247);
    if (info.startAfterInstall) RunGame();
}

void CInstaller::MigrateMachineKeys() {
    const std::string& key = registry_.portalKey;
    if (KeyExists(plat::reg::kLocalMachine, key)) {
        const std::pair<const char*, const char*> values[] = {
            {"Home", "C:\\ozzo\\ENGLISH"}, {"NVersion", "1.00"}, {"Version", "1.00"}, {"DefaultHomeSet", "1"}};
        plat::reg::Key machine, user;
        if (plat::reg::OpenKey(plat::reg::kLocalMachine, key.c_str(), &machine) == 0) {
            if (plat::reg::CreateKey(plat::reg::kCurrentUser, key.c_str(), &user) == 0) {
                for (const auto& [name, fallback] : values) {
                    uint8_t data[1024];
                    uint32_t type = 0, size = sizeof data;
                    if (plat::reg::QueryValue(machine, name, &type, data, &size) == 0) {
                        plat::reg::SetValue(user, name, type, data, size);
                    } else {
                        plat::reg::SetString(plat::reg::kCurrentUser, key, name, fallback);
                    }
                }
                plat::reg::CloseKey(user);
            }
            plat::reg::CloseKey(machine);
        }
    }
    plat::reg::DeleteTree(plat::reg::kLocalMachine, kUninstallKey);
}

void CInstaller::MigrateGameKey() {
    const std::string code = GetValue("k22e", app_.Info().gameString);
    if (code.empty() || plat::EqualsNoCase(code, "U_BRASKO") || plat::EqualsNoCase(code, "U_VESKA")) return;
    const std::string sub = registry_.portalKey + "\\" + code;
    if (!KeyExists(plat::reg::kLocalMachine, sub)) return;
    if (!DeleteNamedKey(plat::reg::kCurrentUser, sub)) return;
    plat::reg::Key user;
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, sub.c_str(), &user) != 0) return;
    bool copied = plat::reg::CopyTree(plat::reg::kLocalMachine, sub.c_str(), user) == 0;
    plat::reg::CloseKey(user);
    if (copied) DeleteNamedKey(plat::reg::kLocalMachine, sub);
}

void CInstaller::RunPlugins(int kind) {
    using Execute = void (*)(const char* commandLine, uint32_t window);
    const char* stem = kind == 0 ? "ozzoLauncher_PrePluginDll" : "ozzoLauncher_PostPluginDll";
    const fs::path folder = plat::ResolvePath("C:\\ozzo\\ENGLISH");
    for (int n = 1; n <= 20; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%02d.dll", stem, n);
        fs::path file = plat::FindModuleFile(name, {folder});
        if (file.empty()) continue;
        plat::Module* module = plat::LoadModule(file.string());  // by its full path
        if (!module) continue;
        if (auto execute = reinterpret_cast<Execute>(plat::GetExport(module, "ozzoPlugin_Execute")))
            execute(app_.processCommandLine.c_str(), app_.windowHandle);
        plat::FreeModule(module);
    }
}

bool CInstaller::StartLauncherLibrary() {
    using Start = void (*)(uint32_t window, intptr_t zero);
    fs::path file = plat::FindModuleFile("PmLauncher.dll", {fs::path(GameFolderLocal())});
    if (file.empty()) return false;
    plat::Module* module = plat::LoadModule(file.string());
    if (!module) return false;
    if (auto start = reinterpret_cast<Start>(plat::GetExport(module, "StartLauncher"))) {
        start(app_.windowHandle, 0);
        app_.launcherStarted.store(1);
    }
    plat::FreeModule(module);
    return true;
}

// ---- the worker ---------------------------------------------------------------------

namespace {

std::string Duration(uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool CInstaller::AskToStart() {
    StarterWindow& window = app_.window();
    window.SetLayout(0, 143);
    if (window.Seen()) return app_.WaitForStart();
    // No one sees the page, and Start installs and runs a game: it is
    // pressed only by a caller that answers for the user, else cancelled.
    const std::string program = plat::ProgramPath().filename().string();
    const CGameInfo info = app_.Info();
    const std::string game = info.gameName.empty() ? info.gameCode : info.gameName;
    if (plat::ScriptedAnswerWaiting()) {
        const int answer =
            plat::AskSafely(app_.windowHandle, LoadString(143), FormatString(132, {info.gameName}),
                            plat::mb::kOkCancel | plat::mb::kIconQuestion, plat::id::kCancel);
        if (answer == plat::id::kOk || answer == plat::id::kYes) {
            PressStart();
            return app_.WaitForStart();
        }
        NoteStartFailure("the start page of " + game +
                         " was answered as scripted, not with Start: nothing was installed");
        app_.Cancel();
        return false;
    }
    const uint32_t waitMs = app_.settings().startPageWaitMs;
    std::fprintf(
        stderr,
        "%s: the start page asks to install %s; without a display it waits %s for Start (Enter sent to "
        "window %u of class PMSTART, or PELMORA_DIALOG_ANSWERS=1), then cancels (the safe choice)\n",
        program.c_str(), game.c_str(), Duration(waitMs).c_str(), app_.windowHandle);
    std::fflush(stderr);
    if (const std::optional<bool> started = app_.WaitForStart(waitMs)) return *started;
    const std::string what = "no Start at the start page of " + game + " within " + Duration(waitMs) +
                             " without a display: the install was cancelled (the safe choice)";
    std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
    std::fflush(stderr);
    NoteStartFailure(what);
    app_.Cancel();
    return false;
}

void CInstaller::EndSteps() {
    base_.items.clear();
    game_.items.clear();
    check_.items.clear();
    app_.quitting.store(1);
    app_.logs().WaitAll();
    if (!app_.launcherStarted.load()) app_.window().Close();
}

int CInstaller::InstallThread() {
    int result = 1;
    StarterWindow& window = app_.window();
    auto body = [&]() {
        RunPlugins(0);
        window.SetLayout(2, 166);
        if (!NormalizeCommandLine(app_)) return;
        MigrateGameKey();
        app_.SendPositionLog(205);
        if (app_.Stopped()) return;
        CGameInfo info = app_.Info();
        if (char kind = ExternalKind(info.rawCommandLine)) {
            external_ = std::make_unique<ExternalStarter>(app_);
            external_->runPostPlugins = [this] { RunPlugins(1); };
            if (!external_->Run(kind)) result = 0;
            return;
        }
        if (app_.Stopped()) return;
        window.SetLayout(2, 168);
        bool read = false;
        app_.Update([&](CGameInfo& record) { read = ReadGameString(record, nullptr); });
        if (!read) {
            window.ShowErrorBox(0x110004, 268);
            return;
        }
        info = app_.Info();
        if (!info.identifier.empty()) RefreshLogin(app_);
        window.SetTitle(FormatString(132, {info.gameName}));
        if (app_.Stopped()) return;

        window.SetLayout(2, 166);
        registry_.portalStatus = CheckPortalVersion();
        registry_.gameStatus = CheckGameVersion();
        if (app_.Stopped()) return;
        if (registry_.portalStatus == 3 || registry_.gameStatus == 3) return;
        if (registry_.gameFolder.empty()) SetInstallFolder(registry_.homeRoot);

        DownloadGameKind();
        if (!LoadUpdateLists()) {
            window.ShowErrorBox(0x18000c, 189);
            return;
        }
        if (app_.Stopped()) return;
        window.SetLayout(2, 244);
        uint32_t baseSum = MarkChangedItems(base_);
        uint32_t gameSum = MarkChangedItems(game_);
        if (registry_.portalStatus == 2 && baseSum > 0) registry_.portalStatus = 1;
        if (registry_.gameStatus == 2 && gameSum > 0) registry_.gameStatus = 1;
        if (app_.Stopped()) return;

        // A game another publisher installs: installed, it needs no start
        // page; not installed, it always gets one.
        const int outside = CheckOutsidePublisherGame(info.gameCode);
        if (registry_.portalStatus == 2 && registry_.gameStatus == 2 && outside != 1) {
            app_.SendPositionLog(206);
        } else {
            bool startPage = false;
            if (outside == 0) {
                EnsureDefaultHomeSet();
                SetInstallFolder("C:\\ozzo\\");
            } else if (outside == 1 || registry_.noHome || registry_.gameStatus == 0) {
                EnsureDefaultHomeSet();
                if (!AskToStart()) return;
                startPage = true;
            }
            if (outside == 0 || startPage) {
                // The folder may have changed: compare again.
                baseSum = MarkChangedItems(base_);
                gameSum = MarkChangedItems(game_);
            }
            if (app_.Stopped()) return;
            if (!HasDiskSpace()) {
                window.ShowErrorBox(0x18000a, 270);
                return;
            }
            app_.SendPositionLog(206);
            if (baseSum + gameSum > 0) {
                window.SetLayout(1, 168);
                window.StartCounter(true, static_cast<uint64_t>(baseSum) + gameSum);
                int r = 1;
                if (baseSum > 0) r = DownloadItems(base_);
                if (r == 1 && gameSum > 0) r = DownloadItems(game_);
                if (r != 1) {
                    if (r == -1) window.ShowErrorBox(0x18000a, 248);
                    return;
                }
            }
            window.SetLayout(-1, 0);
            RemoveListedFiles(baseReader_);
            RemoveListedFiles(gameReader_);
            RunPlugins(1);
            if (!RegisterInstall()) return;
        }
        if (app_.Info().rawCommandLine.find("k205e") == std::string::npos) FinishInstall();
    };
    try {
        body();
    } catch (const std::exception&) {
        window.ShowLastErrorBox(225);
        result = 0;
    }
    EndSteps();
    return result;
}

}  // namespace pmstart
