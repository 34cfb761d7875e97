// ozzoDrovanWendway: the update-list patcher the launcher starts for a game
// (see ozzowendway/FrontEnd.h). Its command line is the launcher's:
// program, launcher window, quoted game folder, game string. A line it
// cannot use ends the run as on Windows, and then says what is wrong on
// standard error and exits 2.
#include <string>

#include "ozzowendway/CommandLine.h"
#include "ozzowendway/FrontEnd.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "ozzoDrovanWendway",
    "usage: ozzoDrovanWendway WINDOW \"GAME FOLDER\" GAME_STRING\n"
    "The update-list patcher the launcher starts for a game: lets the advance-patch\n"
    "library finish, then brings the game up to date from its update list, sending\n"
    "its progress records to the launcher's window WINDOW (decimal). GAME_STRING must\n"
    "hold k22e (the game code), k3e (the member id) and klii (the patch server's\n"
    "address); m2e=1 selects the alpha environment.\n"
    "Log: ozzoDrovanWendwayer.txt in the temporary folder's drovan folder.\n"
    "A patch that fails says what failed and why on standard error and in the log.\n"
    "Exit code: 1 when the patch ran or could not start (its lock or window could not\n"
    "be made: the cause on standard error), 0 when another copy runs, 2 a command line\n"
    "it cannot use.\n"};

// What is wrong with the command line, or "" when the patcher can use it.
std::string Unusable(int argc, char** argv) {
    if (argc < 4) return "needs WINDOW, \"GAME FOLDER\" and GAME_STRING (the launcher's command line)";
    std::string gameString;
    for (int i = 3; i < argc; ++i) gameString += (i > 3 ? " " : "") + std::string(argv[i]);
    const struct {
        const char* key;
        const char* meaning;
        size_t limit;
    } needed[] = {{"k22e", "the game code", ozzo::kMaxGameCode},
                  {"k3e", "the member id", ozzo::kMaxMemberId},
                  {"klii", "the patch server's address", ozzo::kMaxPatchUrl}};
    for (const auto& item : needed) {
        std::string value;
        if (!ozzo::FindGameStringValue(gameString, item.key, item.limit, &value)) {
            return "the game string has no " + std::string(item.key) + " (" + item.meaning + ") of at most " +
                   std::to_string(item.limit) + " characters";
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    const std::string wrong = Unusable(argc, argv);
    // Only the program's own path: no command line to run with.
    const int code = argc < 2 ? 0 : ozzo::RunWendway(ozzo::CommandLineFromArgv(argc, argv));
    if (!wrong.empty()) return toolargs::UsageError(kTool, wrong);
    // The exit code stays the Windows build's (1 once the patch ran); what
    // stopped the patch goes to standard error as well as to the log.
    if (const std::string failure = ozzo::PatchFailure(); !failure.empty()) toolargs::Fail(kTool, failure);
    return code;
}
