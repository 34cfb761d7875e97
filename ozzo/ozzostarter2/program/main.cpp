// ozzostarter2: the game starter a portal page reaches through the
// pre-starter. Its raw command line is the first argument (the pre-starter
// passes the page's text as one item); more items are joined by blanks.
// With a display the install window is drawn (GTK); without one, or with
// PELMORA_HEADLESS=1, the program runs its headless window. Without a
// command line it shows its "No commandline" box as on Windows, and then
// says so on standard error and exits 2.
#include <string>

#include "ozzostarter2/StarterMain.h"
#include "ozzostarter2/StarterWindow.h"
#include "toolargs/ToolArgs.h"
#ifdef PMSTART_DRAWN_WINDOW
#include "ozzostarter2/gtk/MainWindowUSA.h"
#endif

namespace {

constexpr toolargs::Tool kTool = {
    "ozzostarter2",
    "usage: ozzostarter2 GAME_LINK\n"
    "The game starter: GAME_LINK is the portal page's text, a pelmora:// address\n"
    "from which the game string is fetched, or a realsingle:// pair list from which\n"
    "one is built (its items include k22e, the game code, and lang). The starter\n"
    "installs or updates the game, or runs an external game's setup, and starts it.\n"
    "Without a display, or with PELMORA_HEADLESS=1, its window is not drawn and box\n"
    "texts go to standard error; its start page, whose Start installs and runs the\n"
    "game, takes a scripted answer (PELMORA_DIALOG_ANSWERS=1 starts, 2 cancels) or\n"
    "Enter sent to its window within the wait it states, and is cancelled otherwise.\n"
    "Exit code: 0 the game started, 1 the start failed or was cancelled (its box's\n"
    "text and code, or the reason, on standard error), 2 without GAME_LINK or with an\n"
    "option.\n"};

int Run(const std::string& raw, const std::string& whole) {
#ifdef PMSTART_DRAWN_WINDOW
    if (pmstart::DrawnWindowAvailable()) return pmstart::RunDrawnStarter(raw, whole);
#endif
    return pmstart::RunStarter(raw, whole);
}

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    // The page never gives an option: "--bogus" is a mistyped command line,
    // which the starter would otherwise take for its game link.
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-') return toolargs::UnknownOption(kTool, argv[1]);
    std::string raw, whole = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (i > 1) raw += ' ';
        raw += argv[i];
        whole += ' ';
        whole += argv[i];
    }
    const int code = Run(raw, whole);
    if (raw.empty()) return toolargs::UsageError(kTool, "needs the GAME_LINK the portal page gives");
    // The run's own result is the Windows build's (0 whatever happened); a
    // box that reported a failure makes the start a failed one.
    if (const std::string box = pmstart::FirstErrorBox(); !box.empty()) {
        return toolargs::Fail(kTool, "the start failed: " + box);
    }
    return code;
}
