// The starter's external-game path for a kind 'p' game, as its own program,
// for the test that runs it as another user on a machine-wide install:
//   ozzostarter2_external_probe GAME_FOLDER SETUP_URL
// The game is installed here from GAME_FOLDER onto the user's drive C, as a
// game's installer puts it, and its registry entry made in the user's own
// registry; the
// boxes shown go to standard output, one a line, then "result <0|1>".
#include <cstdio>
#include <filesystem>
#include <string>

#include "ozzostarter2/External.h"
#include "ozzostarter2/StarterApp.h"
#include "ozzostarter2/StarterWindow.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace {

std::string Item(const std::string& key, const std::string& value) {
    return key + ":" + std::to_string(value.size()) + "=" + value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path installed = plat::ResolvePath("C:\\Games\\outside");
    std::error_code ec;
    std::filesystem::create_directories(installed, ec);
    for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
        if (entry.is_regular_file()) {
            std::filesystem::copy_file(entry.path(), installed / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Outside\\Game", "Folder", "C:\\Games\\outside");
    pmstart::Settings settings;
    // Position logs go nowhere: a closed loopback port.
    settings.reportUrl = settings.reportAlphaUrl = settings.loginUrl = "http://127.0.0.1:1";
    settings.handOverMs = 60000;
    pmstart::HeadlessStarterWindow window;
    bool ok = false;
    {
        pmstart::CStarterApp app(window, settings);
        const std::string gameString = "pelmora://EXTGchannel://metp://1.2.3.4:80//go/go;" + Item("k22e", "EXTG") +
                                       "&" + Item("k111e", "secret") + "&" + Item("k3e", "member") + "&" +
                                       Item("k89e", argv[2]) + "&" + Item("regdir", "Software\\Outside\\Game") +
                                       "&" + Item("regkey", "Folder") + "&" + Item("regfile", "outside.exe") + "&" +
                                       Item("rurl", "https://r.example/x");
        app.Update([&](pmstart::CGameInfo& info) {
            info.rawCommandLine = "k22e=EXTG&gtype=PUBGM01";
            info.gameString = gameString;
            info.gameCode = "EXTG";
        });
        pmstart::ExternalStarter external(app);
        ok = external.Run('p');
        external.WaitHandOvers();
    }
    for (const std::string& box : window.Boxes()) std::printf("box %s\n", box.c_str());
    std::printf("result %d\n", ok ? 1 : 0);
    return 0;
}
