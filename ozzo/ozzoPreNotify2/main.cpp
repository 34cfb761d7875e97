// ozzoPreNotify2: applies the notifier copy an earlier run downloaded,
// starts the notifier with its command line and fetches the next copy.
// Without a command line there is nothing to start: a usage error (2).
#include <string>

#include "ozzoprestart/PreStart.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "ozzoPreNotify2",
    "usage: ozzoPreNotify2 COMMAND_LINE\n"
    "The notifier's pre-starter: applies the notifier copy an earlier run\n"
    "downloaded, starts the notifier with COMMAND_LINE (the text after \"alpha://\"\n"
    "in the alpha environment), and fetches a newer notifier from the update hosts\n"
    "for the next run.\n"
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
    if (line.empty()) return toolargs::UsageError(kTool, "needs the COMMAND_LINE to hand to the notifier");
    // The page never gives an option: "--bogus" is a mistyped command line,
    // not a text to hand on.
    if (argv[1][0] == '-' && argv[1][1] == '-') return toolargs::UnknownOption(kTool, argv[1]);
    prestart::PreStarter prestarter(prestart::PreNotifierTarget(), line);
    prestarter.Run();
    if (!prestarter.Failure().empty()) return toolargs::Fail(kTool, prestarter.Failure());
    return toolargs::kOk;
}
