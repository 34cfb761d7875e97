#include "PluginCommon.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "klcore/KLArgParser.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace ozzo::plugin {

std::string Setting(const char* name) {
    if (auto value = plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, name); value && !value->empty())
        return *value;
    const std::string_view key = name;
    if (key == "CdnBase") return "https://cdn.ozzo.com";
    if (key == "AlphaWebBase") return "https://alpha.ozzo.com";
    if (key == "ReportBase") return "http://kelvo.pelmora.com";
    if (key == "AlphaReportBase") return "http://kelvo-alpha.pelmora.com";
    if (key == "HomePage") return "https://www.ozzo.com/";
    return {};
}

std::string GameValue(std::string_view gameString, std::string_view key) {
    std::string value;
    kl::FindGameStringValue(key, gameString, &value);
    return value;
}

bool IsAlpha(std::string_view gameString) { return std::atoi(GameValue(gameString, "m2e").c_str()) != 0; }

std::string PortalHomeFolder() {
    const std::string windows = plat::WindowsFolderName(plat::SpecialFolder::kWindows);
    const size_t slash = windows.find('\\');
    if (windows.empty() || slash == std::string::npos) return "C:\\ozzo\\ENGLISH";
    return windows.substr(0, slash) + "\\ozzo\\ENGLISH";
}

// Host paths: every caller passes a folder the program derives itself (the
// portal's folder, the user's application data), never one from a page.
bool CreateFolder(const std::string& folder) {
    const auto path = plat::ResolvePath(folder);
    if (path.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

// `path` is a host path, beneath a folder the program derives itself.
bool DownloadFile(const std::string& url, const std::string& path) {
    const auto local = plat::ResolvePath(path);
    if (local.empty()) return false;
    plat::inet::Session::Options options;
    options.agent = "ozzoDrovanPlugin";
    options.timeouts.receiveMs = 3000;
    plat::inet::Session session(options);
    // Icons and cached documents are small files: taken only whole, under
    // a working name, and stopped at the cap for such files.
    plat::inet::DownloadOptions download;
    download.sizeCap = plat::inet::kSmallFileCap;
    return plat::inet::DownloadWhole(session, url, local.string(), download).ok;
}

}  // namespace ozzo::plugin
