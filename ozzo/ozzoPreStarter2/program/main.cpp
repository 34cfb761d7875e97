// ozzoPreStarter2: applies the starter copy an earlier run downloaded,
// starts the starter with the page's text and fetches the next copy.
// Without a command line there is nothing to start: a usage error (2).
#include <string>

#include "ozzoprestart/PreStart.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "ozzoPreStarter2",
    "usage: ozzoPreStarter2 GAME_LINK\n"
    "The game starter's pre-starter: applies the starter copy an earlier run\n"
    "downloaded, starts the starter with the text of GAME_LINK from \"pelmora://\" on,\n"
    "and fetches a newer starter from the update hosts for the next run\n"
    "(\"launcherurl=\" in GAME_LINK names another base, \"&m2e=1\" the alpha one).\n"
    "A step that fails is named on standard error; the others still run.\n"
    "Exit code: 0 every step went through, 1 a step failed, 2 a command line it\n"
    "cannot use (none, or an option).\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (line.empty()) return toolargs::UsageError(kTool, "needs the GAME_LINK the portal page gives");
    // The page never gives an option: "--bogus" is a mistyped command line,
    // not a text to hand on.
    if (argv[1][0] == '-' && argv[1][1] == '-') return toolargs::UnknownOption(kTool, argv[1]);
    // Without "pelmora://" the starter would get no game link and only show
    // its error box.
    if (line.find("pelmora://") == std::string::npos) {
        return toolargs::UsageError(kTool, "the GAME_LINK has no \"pelmora://\" address");
    }
    prestart::PreStarter prestarter(prestart::PreStarterTarget(), line);
    prestarter.Run();
    if (!prestarter.Failure().empty()) return toolargs::Fail(kTool, prestarter.Failure());
    return toolargs::kOk;
}
