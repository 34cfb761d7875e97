#include "Linkmaker/Linkmaker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "drovan/xml/XmlDocument.h"
#include "plat/dialogs.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/shortcut.h"

namespace drovan::linkmaker {
namespace {

constexpr size_t kMaxList = 4095;
constexpr size_t kListPiece = 8192;
constexpr size_t kMaxText = 259;
constexpr size_t kMaxIdLength = 15;
constexpr size_t kMaxReturnedName = 63;
constexpr int kStatusNot200 = -12147;

using drovan::xml::Document;
using drovan::xml::Element;

std::string ChildText(const Element& parent, std::string_view name) {
    Element child = parent.Child(name, 0, true);
    if (!child) return {};
    return child.Text().value_or("");
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The list session is opened once and kept, as on Windows.
const plat::inet::Session& ListSession() {
    static plat::inet::Session session("Drovan", plat::inet::Access::kPreconfigured);
    return session;
}

// Process-wide: the list loaded last and the name handed out last.
std::optional<ShortcutList> g_list;
std::string g_nameBuffer;

bool FetchAndLoad(const char* baseAddress) {
    g_list.reset();
    if (baseAddress == nullptr) return false;
    std::string text;
    if (FetchList(baseAddress, &text) != 0) return false;
    g_list = ParseShortcutList(text);
    return g_list.has_value();
}

int FetchIcon(const std::string& url, const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    plat::inet::Session session("Drovan", plat::inet::Access::kPreconfigured);
    // An icon is a small file: taken only whole, under a working name, and
    // stopped at the cap for such files; a failed one leaves nothing.
    plat::inet::DownloadOptions options;
    options.sizeCap = plat::inet::kSmallFileCap;
    plat::inet::DownloadResult result = plat::inet::DownloadWhole(session, url, path, options);
    if (result.ok) return 0;
    return result.status != 0 && result.status != 200 ? kStatusNot200 : static_cast<int>(result.error);
}

}  // namespace

bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxText || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == '\\' || c == '/' || c == ':') return false;
    return true;
}

bool IsValidGameId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
    });
}

std::optional<ShortcutList> ParseShortcutList(std::string_view text) {
    Document doc;
    if (!doc.LoadBuffer(text.data(), text.size())) return std::nullopt;
    Element root = doc.Root();
    if (!root || !Document::SameNameNoCase(root.Name(), "solvane")) return std::nullopt;
    ShortcutList list;
    Element gameList = root.Child("gamelist", 0, true);
    if (!gameList) return list;
    list.hasGameList = true;
    const size_t count = gameList.CountChildren("game", true);
    for (size_t i = 0; i < count; ++i) {
        Element game = gameList.Child("game", i, true);
        Game entry;
        entry.id = game.Attribute("id", 0, true).value_or("");
        entry.deleteLink = ChildText(game, "deletelnk");
        entry.createLink = ChildText(game, "createlnk");
        entry.description = ChildText(game, "description");
        entry.redirect = ChildText(game, "redirect");
        list.games.push_back(std::move(entry));
    }
    return list;
}

int FetchList(std::string_view baseAddress, std::string* text) {
    text->clear();
    std::string url = std::string(baseAddress) + "/solvanelink.xml";
    if (url.size() > kMaxText) return static_cast<int>(plat::inet::err::kInvalidUrl);
    plat::inet::Request request(ListSession(), url, "GET", plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
    if (!request.Send()) return static_cast<int>(request.Error());
    if (request.Status() != 200) return kStatusNot200;
    auto piece = std::make_unique<char[]>(kListPiece);
    for (;;) {
        size_t count = 0;
        if (!request.Read(piece.get(), kListPiece, &count) || count == 0) break;
        if (text->size() + count > kMaxList) break;
        text->append(piece.get(), count);
    }
    return 0;
}

std::string IconPath(std::string_view lowerId) {
    return plat::WindowsFolderName(plat::SpecialFolder::kAppData) + "\\Drovan\\icons\\" + std::string(lowerId) + ".ico";
}

}  // namespace drovan::linkmaker

using namespace drovan::linkmaker;

extern "C" __attribute__((visibility("default"))) int Linkmaker(const char* gameId, const char* baseAddress,
                                                                const char* replaceFlag) {
    const bool replaceOnly = replaceFlag != nullptr && std::strcmp(replaceFlag, "true") == 0;
    if (gameId == nullptr || !FetchAndLoad(baseAddress) || !g_list->hasGameList) return 0;
    if (!IsValidGameId(gameId)) return 0;
    const std::string id = Lower(gameId);
    const auto& games = g_list->games;
    auto game = std::find_if(games.begin(), games.end(), [&](const Game& g) { return g.id == id; });
    if (game == games.end()) return 0;
    if (!IsPlainName(game->deleteLink) || !IsPlainName(game->createLink)) return 0;
    if (game->description.size() > kMaxText || game->redirect.size() + 9 > kMaxText) return 0;

    bool existed = false;
    for (auto folder : {plat::SpecialFolder::kDesktop, plat::SpecialFolder::kCommonDesktop}) {
        const std::string old = plat::WindowsFolderName(folder) + "\\" + game->deleteLink;
        if (plat::shortcut::Exists(old)) existed = true;
        plat::shortcut::Delete(old);
    }
    if (replaceOnly && !existed) return 0;

    const std::string iconUrl = std::string(baseAddress) + "/ico/" + id + ".ico";
    // The user's own folder and an id with no separator or leading dot: a
    // host path that cannot leave the icon folder.
    const std::string iconPath = IconPath(id);
    if (FetchIcon(iconUrl, plat::ResolvePath(iconPath).string()) != 0) return 0;

    std::error_code ec;
    const std::string current = std::filesystem::current_path(ec).string();
    const std::string link = plat::WindowsFolderName(plat::SpecialFolder::kCommonDesktop) + "\\" + game->createLink;
    // The redirect is one argument: on Windows the line was split by its
    // rules, so a served list could add options of its own to the program.
    if (!plat::shortcut::SaveShellLinkArgv(link, plat::ProgramPath().string(), {"redirect:" + game->redirect}, current,
                                           plat::ResolvePath(iconPath).string(), game->description)) {
        plat::MessageBox(0, "IPersistFile->Save() Error", "Error", plat::mb::kOk);
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int GetShortCutCount(const char* baseAddress) {
    if (!FetchAndLoad(baseAddress) || !g_list->hasGameList) return 0;
    return static_cast<int>(g_list->games.size());
}

extern "C" __attribute__((visibility("default"))) const char* GetShortCutFileName(int index) {
    if (!g_list || !g_list->hasGameList) return nullptr;
    g_nameBuffer.clear();
    if (index >= 0 && static_cast<size_t>(index) < g_list->games.size()) {
        g_nameBuffer = g_list->games[index].createLink.substr(0, kMaxReturnedName);
    }
    return g_nameBuffer.c_str();
}
