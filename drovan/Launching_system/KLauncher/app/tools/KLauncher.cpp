// KLauncher: the launcher program. A GUI frame library may register its
// frame factory before main runs (a static registration linked whole);
// without one, or without a display, the headless frame is used.
#include <cstdio>
#include <string>

#include "klapp/App.h"
#include "plat/paths.h"

int main(int argc, char** argv) {
    // Only "--help" alone: every other command line goes on as given.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf(
            "usage: KLauncher [-n] [-u] [-f FILE | -p FILE | -c FILE] LAUNCH_ARGUMENT\n"
            "The launch argument is the portal's game link, for example\n"
            "  \"pelmora://x?k22e=GAME&k3e=MEMBER&klii=https://portal.example/s&pub10e=514&pub1e:1=COOKIE\"\n"
            "(k22e the game code, k3e the member id, klii the launcher script's base, pub10e the\n"
            "service code, pubNe the login cookies). -n skips the common modules, -u is the editor\n"
            "mode, -f reads the launch argument from FILE, -p and -c the launcher script from a\n"
            "plain or cipher FILE. Without a display, or with PELMORA_HEADLESS=1, the launcher\n"
            "uses its headless frame.\n"
            "Log: %s (the previous start's as drovanlog.txt.1)\n",
            (plat::ResolvePath(plat::ExpandEnvironmentStrings("%temp%\\drovan")) / "drovanlog.txt").string().c_str());
        return 0;
    }
    return kl::LauncherMain(argc, argv);
}
