// KLauncher: the launcher program. A GUI frame library may register its
// frame factory before main runs (a static registration linked whole);
// without one, or without a display, the headless frame is used.
#include <string>

#include "klapp/App.h"
#include "plat/display.h"
#include "plat/paths.h"
#include "toolargs/ToolArgs.h"

int main(int argc, char** argv) {
    // Only "--help" or "--version" alone: every other command line goes on
    // as given.
    const std::string usage =
        "usage: KLauncher [-n] [-u] [-f FILE | -p FILE | -c FILE] LAUNCH_ARGUMENT\n"
        "The launch argument is the portal's game link, for example\n"
        "  \"pelmora://x?k22e=GAME&k3e=MEMBER&klii=https://portal.example/s&pub10e=514&pub1e:1=COOKIE\"\n"
        "(k22e the game code, k3e the member id, klii the launcher script's base, pub10e the\n"
        "service code, pubNe the login cookies). -n skips the common modules, -u is the editor\n"
        "mode, -f reads the launch argument from FILE, -p and -c the launcher script from a\n"
        "plain or cipher FILE. Without a display (none named), or with PELMORA_HEADLESS=1,\n"
        "the launcher uses its headless frame; a named display it cannot open is an error.\n"
        "A failure shows its error box and writes its cause on standard error.\n"
        "Exit code: 0 the launch went through (or the user cancelled), 1 it failed,\n"
        "2 a launch argument it cannot use.\n"
        "Log: " +
        (plat::FolderPlace(plat::SpecialFolder::kTemp) / "drovan" / "drovanlog.txt").string() +
        " (the previous start's as drovanlog.txt.1)\n";
    toolargs::HandleStandardAlone({"KLauncher", usage.c_str()}, argc, argv);
    // Before anything is fetched or installed: a display that is named but
    // not there ends the start here, rather than a run no one sees.
    plat::display::Use();
    return kl::LauncherMain(argc, argv);
}
