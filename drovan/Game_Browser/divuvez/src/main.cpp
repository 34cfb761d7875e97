// divuvez: keeps the game-browser framework current and starts its runtime
// host (see Divuvez.h). Failures are shown to the user (and, without a
// display, written to standard error); the exit code is 1 after one.
#include <string>
#include <vector>

#include "Divuvez.h"
#include "StartLog.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "toolargs/ToolArgs.h"

int main(int argc, char** argv) {
    // Only "--help" or "--version" alone: every other command line goes on
    // as given.
    const std::string usage =
        "usage: divuvez [-updatetype:same|newer|none] [-updateurl:FOLDER_URL] [-updatexml:FILE]\n"
        "                [RUNTIME ARGUMENTS...]\n"
        "Brings the game-browser framework up to date from \"solvaneupdate.xml\" at\n"
        "FOLDER_URL (default: the settings file's \"updateurl\"; its host must be on the\n"
        "allow-list HKCU Software\\PelDrovan\\Solvane \"UpdateHosts\"), then starts the\n"
        "runtime host with the whole command line. -updatexml names the settings file\n"
        "(default \"Solvane.xml\" beside the program).\n"
        "Start-up log: " +
        (plat::FolderPlace(plat::SpecialFolder::kTemp) / divuvez::kStartLogName).string() +
        "\n"
        "Failures are shown in a message box; without a display its text goes to\n"
        "standard error (and to PELMORA_DIALOG_LOG when set).\n"
        "Exit code: 0 when the framework ran (or a running copy was brought forward),\n"
        "1 when the start failed.\n";
    toolargs::HandleStandardAlone({"divuvez", usage.c_str()}, argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return divuvez::DivuvezMain(plat::JoinCommandLine(args));
}
