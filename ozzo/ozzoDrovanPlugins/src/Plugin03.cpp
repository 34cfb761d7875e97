// ozzoDrovanPlugin03: offers the drift-racing game's players the companion
// program Raptr, once per user, and reports the answer (1000 declined or
// not installed, 1001 installed) to the portal's report server.
//
// The installer comes only from the launcher's allowed script hosts
// (ScriptHosts; https unless AllowPlainHttp), is run by full path, and only
// after a complete download; on Windows it was fetched and run unchecked.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "PluginCommon.h"
#include "klcore/KLSettings.h"
#include "plat/checkedfetch.h"
#include "plat/dialogs.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"

namespace {

constexpr char kRaptrKey[] = "SOFTWARE\\Raptr";
constexpr char kOnceKey[] = "SOFTWARE\\Pelmora.Com\\ENGLISH\\U_OSTREL";
constexpr char kInstaller[] = "raptr_installer.exe";

bool RaptrInstalled() {
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kLocalMachine, kRaptrKey, &key) != 0) return false;
    plat::reg::CloseKey(key);
    return true;
}

// True when this is the first time: the flag is set now.
bool FirstOffer() {
    plat::reg::Key key{};
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, kOnceKey, &key) != 0) return false;
    uint32_t type = 0;
    uint8_t data[260];
    uint32_t size = sizeof(data);
    const uint32_t status = plat::reg::QueryValue(key, "R_CHECK", &type, data, &size);
    const bool seen = status == 0 || status == 234;  // present (234: longer than the buffer)
    if (!seen) plat::reg::SetValue(key, "R_CHECK", plat::reg::kString, reinterpret_cast<const uint8_t*>("1"), 1);
    plat::reg::CloseKey(key);
    return !seen;
}

// A value of the report's query, percent-encoded but for the unreserved
// characters: a "#", "&" or blank in it no longer cuts or bends the record.
std::string QueryValue(const std::string& value) { return plat::inet::EscapeUrl(value, "-._~", true); }

// The values come from the game string; CR, LF or another control byte in
// one would bend the report's request, so such a call is refused whole.
bool Reportable(std::string_view project, std::string_view member) {
    for (std::string_view text : {project, member}) {
        for (unsigned char c : text) {
            if (c < 0x20 || c == 0x7f) return false;
        }
    }
    return true;
}

void Report(bool alpha, std::string project, const std::string& member, int value) {
    std::transform(project.begin(), project.end(), project.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string path = "/kelvo/post.php?project=" + QueryValue(project) +
                             "&subject=raptr_install_count&id=" + QueryValue(member) +
                             "&value=" + std::to_string(value);
    plat::inet::Session::Options options;
    options.agent = "KelvoLog";
    options.access = plat::inet::Access::kDirect;
    options.timeouts.receiveMs = 10000;
    plat::inet::Session session(options);
    plat::inet::Request request(session, ozzo::plugin::Setting(alpha ? "AlphaReportBase" : "ReportBase") + path, "GET");
    request.Send();
}

// Only a clean, complete download is ever run.
bool FetchInstaller(const std::string& url, const std::filesystem::path& target) {
    plat::inet::Session::Options options;
    options.agent = "ozzoDrovanPlugin";
    options.timeouts.receiveMs = 3000;
    plat::inet::Session session(options);
    return plat::fetch::DownloadProgram(session, kl::ScriptPolicy(), url, target.string());
}

// The caller's window stays minimised while the offer runs (the question,
// and the installer when accepted) and is restored on every way out.
class MinimisedWhileOffering {
public:
    explicit MinimisedWhileOffering(plat::Hwnd window) : window_(window) {
        plat::ShowWindow(window_, plat::sw::kMinimize);
    }
    ~MinimisedWhileOffering() { plat::ShowWindow(window_, plat::sw::kRestore); }
    MinimisedWhileOffering(const MinimisedWhileOffering&) = delete;
    MinimisedWhileOffering& operator=(const MinimisedWhileOffering&) = delete;

private:
    plat::Hwnd window_;
};

void Run(const char* gameString, const char* window) {
    if (gameString == nullptr || RaptrInstalled()) return;
    using namespace ozzo::plugin;
    const std::string game = GameValue(gameString, "k22e");
    const std::string member = GameValue(gameString, "k3e");
    // Checked before the once-only mark: a call that could not report
    // leaves the offer to the next one.
    if (!Reportable(game, member) || !FirstOffer()) return;
    const bool alpha = IsAlpha(gameString);
    const uint32_t owner = static_cast<uint32_t>(std::strtoul(window != nullptr ? window : "0", nullptr, 10));
    const std::string folder = std::string(PortalHomeFolder()) + "\\Raptr";
    const MinimisedWhileOffering minimised(owner);
    // OK downloads and runs an installer: unseen, the offer is declined.
    const int answer = plat::AskSafely(
        owner,
        "Raptr connects the players of the drift-racing game U_OSTREL. Do you want to install Raptr now?",
        "ozzo", plat::mb::kOkCancel, plat::id::kCancel);
    if (answer != plat::id::kOk) {
        Report(alpha, game, member, 1000);
        return;
    }
    if (!CreateFolder(folder)) return;
    const auto target = plat::ResolvePath(folder) / kInstaller;  // the portal's own folder: a host path
    if (!FetchInstaller(Setting("CdnBase") + "/tarvikusa/games/arcade/U_OSTREL/setup/" + kInstaller, target)) return;
    plat::StartInfo info;
    info.application = target.string();
    info.commandLine = plat::JoinCommandLine({target.string()});
    info.workingDir = target.parent_path().string();
    if (!plat::RunAndWait(info)) return;
    Report(alpha, game, member, RaptrInstalled() ? 1001 : 1000);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ozzoDrovanPlugin_Execute(const char* gameString,
                                                                                const char* window) {
    try {
        Run(gameString, window);
    } catch (...) {
    }
    return true;
}
