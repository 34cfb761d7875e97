#include "ExLauncherPortal.h"

#include <fstream>
#include <iterator>

#include "plat/checkedfetch.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/zip.h"
#include "PortalFiles.h"

namespace fs = std::filesystem;

namespace klportal {

namespace {

// The launch service's settings key (HKCU), where its KL2 server is named.
constexpr char kServiceKey[] = "Software\\PelDrovan\\Solvane";
constexpr char kKL2ServerValue[] = "KL2CdnServer";

struct Game {
    std::string id;
    std::string name;
    std::string setup;   // setup.txt beyond target, unzip and program
    std::string update;  // the KL2's update element
    bool autoStart;
    bool stalls;         // installer on the pages server's stalling answer
};

std::string GameKL2(const Game& game, const ExLauncherSite& site) {
    const std::string folder = site.files + "/ex/" + game.id + "/";
    const std::string check = std::string(kExLauncherGameKey) + "\\" + game.id;
    std::string install = "<install type=\"exe\">";
    if (game.stalls) {
        install += "<url>" + site.pages + kExLauncherStallPath + "</url>";
    } else {
        for (const char* file : {"klportal_setup", "xgame.zip", "setup.txt"}) install += "<url>" + folder + file + "</url>";
    }
    install += "<exe>klportal_setup</exe></install>";
    return "<?xml version=\"1.0\"?>\n<drovan><name>" + game.name + "</name><banner>" + site.pages +
           "/banner.html</banner><setting><start>" + (game.autoStart ? "auto" : "manual") +
           "</start><p2p>off</p2p></setting>" + install + "<check key=\"HKLM\" subkey=\"" + check +
           "\"><folder>Folder</folder><file>File</file></check>"
           "<invoke><executable>klportal_game</executable><argument>-s $(gamestring)</argument></invoke>" +
           game.update + "</drovan>";
}

}  // namespace

std::string ExLauncherGameFolder(const std::string& id) { return "C:\\Games\\Ex" + id; }

httpstub::Reply ExLauncherStallingReply() {
    httpstub::Reply reply;
    reply.generatedSize = 4 * 1024 * 1024;
    reply.stallAfterBytes = 64 * 1024;
    reply.lastModified = "Tue, 15 Dec 2026 07:00:00 GMT";
    return reply;
}

bool PublishExLauncher(const fs::path& www, const ExLauncherSite& site, std::string* error) {
    const std::string droArguments = site.droList + " " + site.droBase + " 127.0.0.1:9000 HKLM " +
                                     std::string(kExLauncherGameKey) + "\\xa CHECKSUM 1";
    const Game games[] = {
        {"xa", "Ex Demo", "window_ms=1000\n",
         "<update type=\"wendway\"><source>Wendway</source><base>" + droArguments + "</base></update>", true, false},
        {"xb", "Ex Demo Handover", "relaunch=1\nwindow_ms=9000\n", "<update type=\"skip\"/>", false, false},
        {"xs", "Ex Demo Stalling", "", "<update type=\"skip\"/>", true, true},
    };
    const fs::path kl2 = www / fs::path(std::string(kExLauncherKL2Path).substr(1));
    std::string list;
    for (const Game& game : games) list += "<game id=\"" + game.id + "\"/>";
    if (!Write(kl2 / "exlauncher_real.xml",
               "<?xml version=\"1.0\"?>\n<solvane><gateway>" + site.pages + "/banner.html</gateway><gamelist>" + list +
                   "</gamelist></solvane>",
               error)) {
        return false;
    }
    const std::string program = ReadAll(site.bin / "klportal_game");
    for (const Game& game : games) {
        if (!Write(kl2 / game.id / (game.id + "_m.xml"), GameKL2(game, site), error)) return false;
        const fs::path folder = www / "ex" / game.id;
        const std::string target = plat::ResolvePath(ExLauncherGameFolder(game.id)).string();
        if (!game.stalls) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            fs::copy_file(site.bin / "klportal_setup", folder / "klportal_setup", fs::copy_options::overwrite_existing,
                          ec);
            if (ec) {
                *error = "cannot copy the installer: " + ec.message();
                return false;
            }
            auto zip = plat::zip::Writer::Create(folder / "xgame.zip");
            if (!zip || !zip->Add("klportal_game", program, {}) || !zip->Close()) {
                *error = "cannot pack " + (folder / "xgame.zip").string();
                return false;
            }
            if (!Write(folder / "setup.txt", "target=" + target + "\nunzip=xgame.zip\nprogram=klportal_game\n" + game.setup,
                       error)) {
                return false;
            }
        }
        const std::string key = std::string(kExLauncherGameKey) + "\\" + game.id;
        plat::reg::SetString(plat::reg::kLocalMachine, key, "Folder", ExLauncherGameFolder(game.id));
        plat::reg::SetString(plat::reg::kLocalMachine, key, "File", "klportal_game");
        // The version the installer ships; the DRO list brings 1.0.1 and 1.0.2.
        plat::reg::SetString(plat::reg::kLocalMachine, key, "DroVersion", "1.0.0");
    }
    plat::reg::SetString(plat::reg::kCurrentUser, kServiceKey, kKL2ServerValue, site.files);
    return true;
}

}  // namespace klportal
