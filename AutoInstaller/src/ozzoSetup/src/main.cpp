// ozzoSetup: started by a browser component with -x <argument> -w <window>,
// or -u for the uninstall run (see CommandLine.h). A command line it cannot
// use (an -x argument without its list address or mode) still runs as on
// Windows (error counter 1201, the "launched improperly" box), and then
// says what is wrong on standard error and exits 2.
#include <string>
#include <vector>

#include "ozzosetup/CommandLine.h"
#include "ozzosetup/SetupApp.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "ozzoSetup",
    "usage: ozzoSetup [-x ARGUMENT] [-w WINDOW] [-u]\n"
    "The setup manager: downloads, installs and registers the components of an\n"
    "update list, or with -u shows the uninstall dialog of what it installed.\n"
    "  -x ARGUMENT  <PARAM><SOURCE>list address</SOURCE><MODE>install mode</MODE>\n"
    "               <FORCEDELETE>0|1</FORCEDELETE><SHOWDLG>0|1</SHOWDLG></PARAM>\n"
    "  -w WINDOW    the caller's window (decimal) for the progress messages\n"
    "  -u           the uninstall run\n"
    "Without any argument the default list is set up in the mode \"gamestart\".\n"
    "Tokens count by their first two characters, without regard to case; others\n"
    "are ignored. Needs administrator rights (root) unless there is no system root.\n"
    "Without a display the dialogs run undrawn and box texts go to standard error.\n"
    "Exit code: 0 the run ended, 1 no rights, 2 an -x ARGUMENT it cannot use,\n"
    "3 installed, but a restart is needed to finish (not started: no display to\n"
    "ask, or the user said No).\n"};

// What is wrong with the command line, or "" when the setup can use it.
std::string Unusable(const std::vector<std::string>& argv) {
    ozzosetup::RunSettings settings;
    if (ozzosetup::ScanCommandLine(argv, &settings)) return {};
    if (settings.sourceURL.empty()) return "the -x argument gives no <SOURCE> (the update list's address)";
    return "the -x argument gives no <MODE> (the install mode)";
}

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    const std::string wrong = Unusable(args);
    const int code = ozzosetup::RunSetupApp(args);
    if (!wrong.empty()) return toolargs::UsageError(kTool, wrong);
    return code;
}
