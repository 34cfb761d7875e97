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
    "Exit code: 1 when the steps ran, 2 without GAME_LINK.\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (line.empty()) return toolargs::UsageError(kTool, "needs the GAME_LINK the portal page gives");
    return prestart::PreStarter(prestart::PreStarterTarget(), line).Run();
}
