// ozzoDrovanPlugin01: the portal's shortcut on the desktop, starting the
// browser on the portal's home page with the portal's icon. The browser is
// the registry's "http\Shell\Open\Command" program, else the desktop's
// opener (xdg-open).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "PluginCommon.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/shortcut.h"

namespace {

constexpr char kShortcutName[] = "ozzo";
constexpr char kDescription[] = "ozzo - play together";

std::string Browser() {
    auto command = plat::reg::GetString(plat::reg::kClassesRoot, "http\\Shell\\Open\\Command", "");
    if (!command || command->empty()) return "xdg-open";
    std::string text = *command;
    const size_t first = text.find_first_not_of("\" ");
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t exe = lower.find(".exe", first);
    if (first == std::string::npos || exe == std::string::npos) return "xdg-open";
    return lower.substr(first, exe + 4 - first);
}

// The user's "Shell Folders" value, which a page may write: taken only on
// the drives, in its drive form so that the shortcut lands where it was
// checked; without the value, the user's desktop. Refused: none.
std::optional<std::string> DesktopFolder() {
    auto value = plat::reg::GetString(plat::reg::kCurrentUser,
                                      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Desktop");
    if (!value) return plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
    if (plat::ResolveOutsidePath(*value).empty()) return std::nullopt;
    if (value->front() == '\\' || value->front() == '/') return "C:" + *value;
    return value;
}

void Run(const char* gameString) {
    using namespace ozzo::plugin;
    const bool alpha = IsAlpha(gameString != nullptr ? gameString : "");
    const std::string browser = Browser();
    const std::optional<std::string> desktopFolder = DesktopFolder();
    if (!desktopFolder) return;
    const std::string& desktop = *desktopFolder;
    const std::string link = desktop + "\\" + kShortcutName + ".lnk";
    plat::shortcut::Delete(link);
    plat::shortcut::Delete(desktop + "\\" + kShortcutName + ".url");
    // The icon lies in the portal's folder on the Windows folder's drive,
    // which the program derives itself.
    const std::string home = PortalHomeFolder();
    CreateFolder(home);
    const std::string icon = home + "\\ozzo.ico";
    std::error_code ec;
    std::filesystem::remove(plat::ResolvePath(icon), ec);
    const std::string url = Setting(alpha ? "AlphaWebBase" : "CdnBase") + "/tarvikusa/games/arcade/drovan/klii/common/ozzo.ico";
    if (!DownloadFile(url, icon)) return;
    if (!std::filesystem::exists(plat::ResolvePath(icon), ec)) return;
    plat::shortcut::Entry entry;
    entry.type = plat::shortcut::Entry::Type::kApplication;
    entry.name = kShortcutName;
    entry.argv = {browser, Setting("HomePage")};
    entry.workingDir = plat::ResolvePath("c:\\").string();
    entry.icon = plat::ResolvePath(icon).string();
    entry.comment = kDescription;
    plat::shortcut::Save(link, entry);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ozzoDrovanPlugin_Execute(const char* gameString) {
    try {
        Run(gameString);
    } catch (...) {
    }
    return true;
}
