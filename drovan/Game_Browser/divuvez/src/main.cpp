// divuvez: keeps the game-browser framework current and starts its runtime
// host (see Divuvez.h). Always exits with 0; failures are shown to the user.
#include <cstdio>
#include <string>
#include <vector>

#include "Divuvez.h"
#include "StartLog.h"
#include "plat/paths.h"
#include "plat/process.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Only "--help" alone: every other command line goes on as given.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("usage: divuvez [-updatetype:same|newer|none] [-updateurl:FOLDER_URL] [-updatexml:FILE]\n"
                    "                [RUNTIME ARGUMENTS...]\n"
                    "Brings the game-browser framework up to date from \"solvaneupdate.xml\" at\n"
                    "FOLDER_URL (default: the settings file's \"updateurl\"; its host must be on the\n"
                    "allow-list HKCU Software\\PelDrovan\\Solvane \"UpdateHosts\"), then starts the\n"
                    "runtime host with the whole command line. -updatexml names the settings file\n"
                    "(default \"Solvane.xml\" beside the program).\n"
                    "Start-up log: %s\n"
                    "Exit code: always 0; failures are shown in a message box.\n",
                    (plat::TempDir() / divuvez::kStartLogName).string().c_str());
        return 0;
    }
    return divuvez::DivuvezMain(plat::JoinCommandLine(args));
}
