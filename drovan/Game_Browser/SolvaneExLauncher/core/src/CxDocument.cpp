#include "sxcore/CxDocument.h"

#include <cstring>
#include <fstream>

#include "SolvaneCommon/SolvaneCommon.h"
#include "SxLog.h"
#include "klcore/KLUtil.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/ExHelpers.h"

MESILO_ZXLOGGER(s_cxDocumentLog, sx::kLoggerName);

namespace {

constexpr size_t kMaxUrl = 259;
constexpr size_t kDocumentMaxShort = 31;
constexpr size_t kMaxCommandLine = 4095;
constexpr size_t kAttributeSize = 16;  // "nation", "servicetype", "site": 15 characters
constexpr char kGamePath[] = "/tarvikusa/games/arcade/drovan/klii";

int SiteFromNation(const std::string& nation) {
    if (nation == "kor") return 1;
    if (nation == "usa") return 2;
    if (nation == "jpn") return 3;
    if (nation == "chn") return 4;
    return 0;
}

int EnvironmentFromName(const std::string& name) {
    if (name == "alpha") return CxDocument::kAlpha;
    if (name == "real") return CxDocument::kReal;
    if (name == "beta") return CxDocument::kBeta;
    if (name == "dev") return CxDocument::kDev;
    return 0;
}

// The text up to the next blank or the end.
std::string UpToBlank(std::string_view text) {
    size_t end = text.find(' ');
    return std::string(text.substr(0, end));
}

}  // namespace

CxDocument::CxDocument() = default;

CxDocument::~CxDocument() {
    games_.clear();
    playedGames_.clear();
}

void CxDocument::SetServiceCode(const char* environment, const char* nation, const char* site) {
    if (nation != nullptr && (serviceCode_ & kSiteMask) == 0) serviceCode_ |= SiteFromNation(nation);
    if (environment != nullptr && (serviceCode_ & kEnvironmentMask) == 0)
        serviceCode_ |= EnvironmentFromName(environment);
    if (site != nullptr && (serviceCode_ & 0xF0000) == 0 && std::strcmp(site, "1st") == 0) serviceCode_ |= kSiteKindFirst;
}

int CxDocument::LoadMainXML(const char* path) {
    if (path == nullptr || !xml_.LoadFile(path)) return kErrMainDocument;
    xml_.Rewind();
    if (!xml_.EnterChild("exlauncher", 0)) return kErrMainDocument;
    char nation[kAttributeSize], environment[kAttributeSize], site[kAttributeSize];
    if (!xml_.GetChildAttribute("sitecode", "nation", 0, nation, sizeof nation) ||
        !xml_.GetChildAttribute("sitecode", "servicetype", 0, environment, sizeof environment) ||
        !xml_.GetChildAttribute("sitecode", "site", 0, site, sizeof site))
        return kErrMainDocument;
    if (xml_.EnterChild("debug", 0)) {
        char override[kMaxUrl + 1];
        if (xml_.GetChildText("kl2formain", 0, override, sizeof override) && override[0] != '\0')
            mainKl2Override_ = override;
        xml_.LeaveChild();
    }
    SetServiceCode(environment, nation, site);
    return kDone;
}

std::string CxDocument::ReadServer(const char* value, const char* fallback) const {
    std::optional<std::string> server = plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, value);
    return server && !server->empty() ? *server : std::string(fallback);
}

void CxDocument::SetKL2BaseURL() {
    const int site = Site();
    const int environment = Environment();
    if (site == 1) {
        if (environment >= kAlpha && environment <= kDev)
            kl2BaseUrl_ = ReadServer(kTestServerValue, kDefaultTestServer) + "/cdn/alpha";
        else
            MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Warn)
                << "No matched service code " << serviceCode_;
        return;
    }
    if (site == 2) {
        if (environment == kAlpha)
            kl2BaseUrl_ = ReadServer(kAlphaServerValue, kDefaultAlphaServer) + kGamePath;
        else if (environment >= kReal && environment <= kDev)
            kl2BaseUrl_ = ReadServer(kCdnServerValue, kDefaultCdnServer) + kGamePath;
        else
            MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Warn)
                << "No matched service code " << serviceCode_;
        return;
    }
    MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Warn) << "No matched Nation code " << site;
}

int CxDocument::LoadPlainKL2ForMain() {
    SetKL2BaseURL();
    std::string url;
    if (!mainKl2Override_.empty()) {
        url = mainKl2Override_;
    } else {
        const char* name = nullptr;
        switch (Environment()) {
            case kAlpha: name = "/exlauncher_alpha.xml"; break;
            case kReal: name = "/exlauncher_real.xml"; break;
            case kBeta: name = "/exlauncher_beta.xml"; break;
            case kDev: name = "/exlauncher_dev.xml"; break;
            default:
                MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error)
                    << "No matched service code " << serviceCode_;
                return kErrNoEnvironment;
        }
        url = kl::ToLower(kl2BaseUrl_ + name);
        if (url.size() > kMaxUrl) {
            MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error) << "KL2 URL too long: " << url;
            return kErrNotFetched;
        }
    }
    std::string text;
    if (sx::DownloadToBuffer(url.c_str(), &text) != 0) {
        // The override may name a local file (a test or a developer's copy);
        // the Windows build's buffer holds less than 8192 bytes of it.
        text.clear();
        bool read = false;
        if (!mainKl2Override_.empty()) {
            // A host path: the override comes from the main document installed
            // with the program in its current folder, never from a page or server.
            std::ifstream in(plat::ResolvePath(url), std::ios::binary);
            if (in) {
                std::string bytes(sx::kDocumentBufferSize, '\0');
                in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                size_t got = static_cast<size_t>(in.gcount());
                if (got < sx::kDocumentBufferSize) {
                    text.assign(bytes.data(), strnlen(bytes.data(), got));
                    read = true;
                }
            }
        }
        if (!read) {
            MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error)
                << "Fail to load main kl2 from " << url;
            return kErrNotFetched;
        }
    }
    return SetKL2ForMain(text.c_str());
}

int CxDocument::SetKL2ForMain(const char* text) {
    if (text == nullptr) return kErrNotParsed;
    std::string plain = sx::Utf8ToAnsi(text);
    if (!xml_.LoadText(plain.c_str(), "solvane")) {
        MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error) << "Fail to parse main kl2";
        return kErrNotParsed;
    }
    char gateway[kMaxUrl + 1];
    if (!xml_.GetChildText("gateway", 0, gateway, sizeof gateway)) return kErrNotParsed;
    std::string url = gateway;
    // The page's language goes into the gateway's query.
    bool hasQuery = url.size() > 1 && url.find('?', 1) != std::string::npos;
    if (!hasQuery)
        url += '?';
    else if (url.back() != '?' && url.back() != '&')
        url += '&';
    url += "lang=";
    url += GetLanguageString();
    if (url.size() > kMaxUrl) {
        MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error) << "Gateway URL too long: " << url;
        return kErrNotParsed;
    }
    gatewayUrl_ = url;
    if (navigateUrl_.empty()) navigateUrl_ = gatewayUrl_;

    if (xml_.EnterChild("gamelist", 0)) {
        const int count = xml_.CountChildren("game");
        for (int i = 0; i < count; ++i) {
            auto game = std::make_unique<CObjectGame>(this);
            char id[kDocumentMaxShort + 1];
            if (xml_.GetChildAttribute("game", "id", i, id, sizeof id)) game->SetGameID(id);
            if (LoadPlainKL2(game.get()) == kDone) games_.push_back(std::move(game));
        }
        xml_.LeaveChild();
    }
    return kKL2Loaded;
}

int CxDocument::LoadPlainKL2(CObjectGame* game) {
    if (game == nullptr) return kErrNotFetched;
    std::string_view base = kl2BaseUrl_;
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view id = game->GameID();
    std::string stem = std::string(base) + "/" + std::string(id.substr(!id.empty() && id.front() == '/' ? 1 : 0));
    const char* suffix = nullptr;
    switch (Environment()) {
        case kAlpha: suffix = "_alpha_m.xml"; break;
        case kReal: suffix = "_m.xml"; break;
        case kBeta: suffix = "_beta_m.xml"; break;
        case kDev: suffix = "_dev_m.xml"; break;
        default:
            MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error)
                << "No matched service code " << serviceCode_;
            return kErrNoEnvironment;
    }
    std::string url = kl::ToLower(stem + "/" + game->GameID() + suffix);
    if (url.size() > kMaxUrl) {
        MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error) << "KL2 URL too long: " << url;
        return kErrNotFetched;
    }
    std::string text;
    int result = sx::DownloadToBuffer(url.c_str(), &text);
    if (result != 0) {
        MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error)
            << "Fail to load kl2 (" << result << ") from " << url;
        return kErrNotFetched;
    }
    if (game->SetKL2(text.c_str()) != CObjectGame::kParsed) {
        MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error)
            << "The answer from " << url << " is no kl2";
        return kErrNotParsed;
    }
    return kDone;
}

int CxDocument::ParseCommandLine(const char* commandLine) {
    if (commandLine == nullptr) return kDone;
    // The Windows build cut the line at 4095 characters, and with it the game
    // string; a cut game string carries other values, so the line is refused.
    if (strnlen(commandLine, kMaxCommandLine + 1) > kMaxCommandLine) {
        MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Error) << "Command line too long; ignored";
        return kDone;
    }
    std::string line(commandLine);
    size_t web = line.find("pelmora://");
    if (web != std::string::npos) {
        launchMode_ = 0;
        firstGameString_ = std::make_unique<std::string>(UpToBlank(std::string_view(line).substr(web)));
    } else {
        launchMode_ = 1;
        size_t redirect = line.find("redirect:");
        if (redirect != std::string::npos) {
            std::string target = UpToBlank(std::string_view(line).substr(redirect + 9));
            if (target.size() <= kMaxUrl) navigateUrl_ = target;
        }
    }
    // A switch counts only when it ends the line: the rest behind its "-"
    // is taken as the environment's name.
    for (const char* option : {"-dev", "-alpha", "-beta", "-real"}) {
        size_t at = line.find(option);
        if (at != std::string::npos) SetServiceCode(line.c_str() + at + 1, nullptr, nullptr);
    }
    return kDone;
}

bool CxDocument::GetFirstGameStringAndDelete(std::string* out) {
    if (!firstGameString_) return false;
    *out = std::move(*firstGameString_);
    firstGameString_.reset();
    return true;
}

CObjectGame* CxDocument::GetObjectGame(const char* gameId) const {
    if (gameId == nullptr || *gameId == '\0') return CurrentGame();
    if (std::strlen(gameId) > kDocumentMaxShort) return nullptr;
    const std::string id = kl::ToLower(gameId);
    for (const auto& game : games_) {
        if (game->GameID() == id) return game.get();
    }
    return nullptr;
}

int CxDocument::SetCurrentGame(const char* gameId) {
    CObjectGame* current = CurrentGame();
    if (current != nullptr && gameId != nullptr && current->GameID() == gameId) return kDone;
    CObjectGame* game = gameId != nullptr && *gameId != '\0' ? GetObjectGame(gameId) : nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    currentGame_ = game;
    return game != nullptr ? kDone : kNoSuchGame;
}

CObjectGame* CxDocument::CurrentGame() const {
    std::lock_guard<std::mutex> guard(lock_);
    return currentGame_;
}

void CxDocument::GetInstalledGames(std::string* out) const {
    out->clear();
    for (const auto& game : games_) {
        if (!game->IsInstalled()) continue;
        if (out->size() + game->GameID().size() + 1 > kMaxUrl) break;
        *out += game->GameID();
        *out += ';';
    }
}

int CxDocument::SetGamestringtoLauncher(const char* argument) {
    std::string gameString;
    sx::ConvertLaunchArgument(argument, &gameString);
    std::string gameId;
    if (!sx::GetGameStringValue("k22e", gameString.c_str(), &gameId)) return kErrNoGameCode;
    if (CObjectGame* game = GetObjectGame(gameId.c_str())) game->SetGameString(gameString.c_str());
    return kDone;
}

void CxDocument::AddGame(std::unique_ptr<CObjectGame> game) { games_.push_back(std::move(game)); }

void CxDocument::SetUserID(const char* userId) {
    if (userId == nullptr || std::strlen(userId) > kDocumentMaxShort) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (userId_ != userId) userId_ = userId;
}

std::string CxDocument::UserID() const {
    std::lock_guard<std::mutex> guard(lock_);
    return userId_;
}

void CxDocument::SetJoinDate(const char* date) {
    if (date == nullptr || std::strlen(date) > kDocumentMaxShort) return;
    std::lock_guard<std::mutex> guard(lock_);
    joinDate_ = date;
}

std::string CxDocument::JoinDate() const {
    std::lock_guard<std::mutex> guard(lock_);
    return joinDate_;
}

void CxDocument::SetStateLauncher(int state) {
    MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Info) << "Launcher state " << state;
    std::lock_guard<std::mutex> guard(lock_);
    state_ = state;
}

int CxDocument::StateLauncher() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

void CxDocument::SetCancel(int flag) {
    MESILO_ZXLOG(s_cxDocumentLog, mesilo::Logger::Level::Info) << "Cancel " << flag;
    std::lock_guard<std::mutex> guard(lock_);
    cancel_ = flag;
}

int CxDocument::Cancel() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cancel_;
}
