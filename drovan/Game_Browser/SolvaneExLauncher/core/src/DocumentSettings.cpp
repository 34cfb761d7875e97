// The document's variables and the user's settings.
#include <cstring>
#include <filesystem>
#include <map>

#include "SxLog.h"
#include "klcore/KLUtil.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/version.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"

MESILO_ZXLOGGER(s_documentSettingsLog, sx::kLoggerName);

namespace {

// In the order they are expanded: a value holding a later variable has it
// replaced too, an earlier one is not revisited.
constexpr const char* kVariables[] = {
    "$(xhwnd)",    "$(hwnd)",     "$(downloadbase)", "$(drovanbase)", "$(launcherbase)", "$(gamestring)",
    "$(version)",  "$(gamefile)", "$(gamefolder)",   "$(isp2p)",      "$(isautostart)",  "$(userid)",
    "$(gameid)",   "$(servicecode)", "$(kl2url)",    "$(gamename)",   "$(model)",
};
constexpr size_t kMaxTail = 1023;
constexpr size_t kSettingMaxPath = 259;
constexpr size_t kSettingMaxShort = 31;
constexpr size_t kMaxPlayOrder = 511;
constexpr char kDownloadValue[] = "Folder";
constexpr char kP2PValue[] = "p2p";
constexpr char kFirstPlayValue[] = "isfirstplay";
constexpr char kPlayTimeValue[] = "playtime";

// The local folder of a download base a page may have given or written:
// a folder on the drives, or a host folder the local user picked in the
// folder dialog, in this run or an earlier one (the record of picks,
// plat::ChosenFolder), given exactly as the dialog answered it. A host
// text that no pick made is refused, never read as a path on drive C:
// the user is asked to pick the folder again (*unpicked). A picked folder
// that another user has made or taken over since is refused too: nothing
// lands where someone else could change it before it runs.
std::filesystem::path DownloadFolderOf(const std::string& path, std::string* why, bool* unpicked = nullptr) {
    if (unpicked != nullptr) *unpicked = false;
    if (path.empty() || path[0] != '/') return plat::ResolveOutsidePath(path, {}, why);
    std::string foreign;
    std::filesystem::path chosen = plat::ChosenFolder(path, &foreign);
    if (chosen.empty() && !foreign.empty()) {
        if (why != nullptr) *why = "the picked folder \"" + path + "\" is no longer this user's: " + foreign;
    } else if (chosen.empty()) {
        if (why != nullptr) *why = "\"" + path + "\" is not a folder picked in the folder dialog; pick it again";
        if (unpicked != nullptr) *unpicked = true;
    }
    return chosen;
}

bool FolderExists(const std::string& path) {
    std::error_code ec;
    std::string why;
    std::filesystem::path local = DownloadFolderOf(path, &why);
    if (local.empty()) {
        MESILO_ZXLOG(s_documentSettingsLog, mesilo::Logger::Level::Warn) << "Refused download base: " << why;
    }
    return !local.empty() && std::filesystem::is_directory(local, ec);
}

}  // namespace

std::filesystem::path CxDocument::ResolveDocumentFolder(const char* gameId, const std::string& text, std::string* why) {
    for (std::string_view variable : {"$(launcherbase)", "$(drovanbase)", "$(downloadbase)"}) {
        if (text.compare(0, variable.size(), variable) != 0) continue;
        std::string base;
        if (variable == "$(downloadbase)") {
            // The download folder as installers find it (DownloadFolderOf):
            // a base on the drives makes the whole text a drive path, as
            // below; a host folder the user picked keeps the rest inside it,
            // and a host text no pick made is refused.
            GetDownloadBase(&base);
            if (base.empty() || base[0] != '/') break;
        }
        std::string rest;
        if (ConvertInternalValue(gameId, &rest, text.c_str() + variable.size(), kSettingMaxPath + 1) != 0) {
            *why = "the folder's text cannot be expanded";
            return {};
        }
        rest.erase(0, rest.find_first_not_of("\\/"));
        if (base.empty()) return plat::ResolveBeneath(HostFolder(), rest, why);
        const std::filesystem::path picked = DownloadFolderOf(base, why);
        return picked.empty() ? picked : plat::ResolveBeneath(picked, rest, why);
    }
    std::string folder;
    if (ConvertInternalValue(gameId, &folder, text.c_str(), kSettingMaxPath + 1) != 0) {
        *why = "the folder's text cannot be expanded";
        return {};
    }
    return plat::ResolveOutsidePath(folder, {}, why);
}

std::string CxDocument::HostFolder() {
    HostVersion();
    return hostFolder_;
}

std::string CxDocument::HostVersion() {
    // Add-on calls expand variables on threads of their own.
    std::call_once(hostOnce_, [this] {
        hostFolder_ = plat::ProgramDir().string();
        std::optional<plat::FileVersion> version = plat::ReadFileVersion(plat::ProgramPath().string());
        hostVersion_ = version ? version->ToString() : "Not Available";
        if (hostVersion_.size() > kSettingMaxShort) hostVersion_ = "Not Available";
    });
    return hostVersion_;
}

std::optional<std::string> CxDocument::VariableValue(int index, const CObjectGame* game) {
    auto gameText = [&](const std::string& (CObjectGame::*field)() const) {
        return game != nullptr ? (game->*field)() : std::string();
    };
    switch (index) {
        case 0: return std::to_string(static_cast<int32_t>(patcherWindow_));
        case 1: return std::to_string(static_cast<int32_t>(updateWindow_));
        case 2: {
            std::string base;
            GetDownloadBase(&base);
            return base;
        }
        case 3:
        case 4: return HostFolder();
        case 5: return game != nullptr ? game->GetGameString() : std::string();
        case 6: return HostVersion();
        case 7: return gameText(&CObjectGame::Executable);
        case 8: return gameText(&CObjectGame::GameFolder);
        case 9: return std::string(game != nullptr && game->IsP2P() ? "true" : "false");
        case 10: return std::string(game != nullptr && game->AutoStart() ? "true" : "false");
        case 11: return UserID();
        case 12: return gameText(&CObjectGame::GameID);
        case 13: return std::to_string(serviceCode_);
        case 14: return kl2BaseUrl_;
        case 15: return gameText(&CObjectGame::Name);
        case 16: return std::string(launchMode_ == 0 ? "web" : "desktop");
        default: return std::nullopt;
    }
}

int CxDocument::ConvertInternalValue(const char* gameId, std::string* out, const char* source, size_t outSize) {
    return ConvertInternalValueFor(GetObjectGame(gameId), out, source, outSize);
}

int CxDocument::ConvertInternalValueFor(const CObjectGame* game, std::string* out, const char* source,
                                        size_t outSize) {
    out->clear();
    if (source == nullptr || outSize == 0) return -1;
    std::string text = source;
    if (text.size() >= outSize) return -1;
    for (int i = 0; i < static_cast<int>(std::size(kVariables)); ++i) {
        const std::string_view name = kVariables[i];
        size_t at = text.find(name);
        if (at == std::string::npos) continue;
        if (text.size() - at - name.size() > kMaxTail) {
            MESILO_ZXLOG(s_documentSettingsLog, mesilo::Logger::Level::Warn)
                << "Text behind " << name << " too long";
            return -1;
        }
        std::optional<std::string> value = VariableValue(i, game);
        text.replace(at, name.size(), value.value_or(std::string()));
        if (text.size() >= outSize) {
            MESILO_ZXLOG(s_documentSettingsLog, mesilo::Logger::Level::Warn)
                << "Expanded text too long for " << name;
            return -1;
        }
    }
    *out = std::move(text);
    return 0;
}

void CxDocument::GetDownloadBase(std::string* out) const {
    out->clear();
    std::optional<std::string> stored = plat::reg::GetString(plat::reg::kLocalMachine, kDownloadKey, kDownloadValue);
    if (stored && !stored->empty() && stored->size() <= kSettingMaxPath) {
        *out = *stored;
        return;
    }
    MESILO_ZXLOG(s_documentSettingsLog, mesilo::Logger::Level::Info) << "GetDownloadBase Registry Not Exist";
    if (Site() == 2) {
        *out = plat::ExpandEnvironmentStrings("%appdata%\\ozzogame");
        std::error_code ec;
        // Derived by the program itself (the user's application data folder).
        std::filesystem::create_directories(plat::ResolvePath(*out), ec);
    } else {
        *out = plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\drovan\\shared";
    }
    SetDownloadBase(out->c_str());
}

int CxDocument::SetDownloadBase(const char* path) const {
    if (path == nullptr || std::strlen(path) > kSettingMaxPath || !FolderExists(path)) return kErrNoFolder;
    if (plat::reg::SetString(plat::reg::kLocalMachine, kDownloadKey, kDownloadValue, path) != plat::err::kSuccess) {
        MESILO_ZXLOG(s_documentSettingsLog, mesilo::Logger::Level::Error)
            << "SetDownloadBase Registry Open Error";
    }
    return kDone;
}

std::filesystem::path CxDocument::DownloadBaseFolder(std::string* why, bool* unpicked) const {
    std::string base;
    GetDownloadBase(&base);
    return DownloadFolderOf(base, why, unpicked);
}

int CxDocument::SetP2P(const char* value) {
    if (value == nullptr || (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0)) return kErrNoFolder;
    plat::reg::SetString(plat::reg::kCurrentUser, kSettingsKey, kP2PValue, value);
    return kDone;
}

std::string CxDocument::GetP2P() {
    std::optional<std::string> value = plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, kP2PValue);
    // The Windows build reads it into 8 bytes.
    if (!value || value->size() > 7) return "on";
    return *value;
}

int CxDocument::IsFirstPlay(const char* gameId) {
    if (gameId == nullptr) return 0;
    std::optional<uint32_t> value =
        plat::reg::GetDword(plat::reg::kCurrentUser, std::string(kSettingsKey) + "\\" + gameId, kFirstPlayValue);
    return value && *value == 1 ? 1 : 0;
}

int CxDocument::IsPlayedGame(const char* gameId) const {
    if (gameId == nullptr || std::strlen(gameId) > kSettingMaxShort) return 0;
    const std::string id = kl::ToLower(gameId);
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& played : playedGames_) {
        if (played == id) return 1;
    }
    return 0;
}

void CxDocument::AddPlayedGame(const char* gameId) {
    if (gameId == nullptr || std::strlen(gameId) > kSettingMaxShort) return;
    std::lock_guard<std::mutex> guard(lock_);
    playedGames_.push_back(kl::ToLower(gameId));
}

void CxDocument::GetPlayOrder(std::string* out) {
    out->clear();
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kCurrentUser, kSettingsKey, &key) != plat::err::kSuccess) return;
    std::map<uint64_t, std::string, std::greater<>> order;
    for (uint32_t i = 0;; ++i) {
        char name[plat::reg::kMaxNameLength + 1];
        uint32_t nameSize = sizeof name;
        uint32_t status = plat::reg::EnumKey(key, i, name, &nameSize);
        if (status == plat::err::kNoMoreItems) break;
        if (status != plat::err::kSuccess) continue;
        plat::reg::Key game{};
        if (plat::reg::OpenKey(key, name, &game) != plat::err::kSuccess) continue;
        uint8_t bytes[8] = {};
        uint32_t size = sizeof bytes;
        uint32_t type = 0;
        if (plat::reg::QueryValue(game, kPlayTimeValue, &type, bytes, &size) == plat::err::kSuccess) {
            uint64_t playTime = 0;
            for (int b = 7; b >= 0; --b) playTime = playTime << 8 | bytes[b];
            order.emplace(playTime, name);  // the first of equal times stays
        }
        plat::reg::CloseKey(game);
    }
    plat::reg::CloseKey(key);
    for (const auto& [time, name] : order) {
        if (out->size() + name.size() + 1 > kMaxPlayOrder) break;
        *out += name;
        *out += ';';
    }
}
