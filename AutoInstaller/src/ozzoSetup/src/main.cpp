// ozzoSetup: started by a browser component with -x <argument> -w <window>,
// or -u for the uninstall run (see CommandLine.h). A command line it cannot
// use (an -x argument without its list address or mode, an argument it does
// not know) still runs as on Windows (error counter 1201, the "launched
// improperly" box, or a run without a list that fails), and then says what
// is wrong on standard error and exits 2. A run that fails says what failed
// and why on standard error and exits 1; the caller's statuses are those of
// the Windows build.
#include <cctype>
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
    "Without a display the dialogs run undrawn and box texts go to standard error;\n"
    "the uninstall run (-u) then removes nothing and fails.\n"
    "Exit code: 0 the run went through (or was cancelled), 1 it failed (what and\n"
    "why on standard error; also without the rights it needs), 2 a command line\n"
    "it cannot use, 3 installed, but a restart is needed to finish (not started:\n"
    "no display to ask, or the user said No), 4 another setup run is under way\n"
    "(one run at a time for a user: this one changed nothing).\n"};

// Tokens count by their first two characters, without regard to case.
bool IsToken(const std::string& token, char letter) {
    return token.size() >= 2 && token[0] == '-' && std::tolower(static_cast<unsigned char>(token[1])) == letter;
}

// What is wrong with the command line, or "" when the setup can use it.
std::string Unusable(const std::vector<std::string>& argv) {
    // The Windows build passed over what it did not know, and then ran
    // without a list: such a line is named rather than run in silence.
    bool job = argv.size() <= 1;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& token = argv[i];
        const bool x = IsToken(token, 'x'), w = IsToken(token, 'w');
        if (x || w) {
            if (i + 1 >= argv.size()) return token + " needs its " + (x ? "ARGUMENT" : "WINDOW");
            ++i;
            job = job || x;
        } else if (IsToken(token, 'u')) {
            job = true;
        } else {
            return "unknown argument \"" + token + "\"";
        }
    }
    if (!job) return "needs -x ARGUMENT (the update list and mode) or -u";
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
    if (const std::string failure = ozzosetup::SetupFailure(); !failure.empty()) return toolargs::Fail(kTool, failure);
    return code;
}
