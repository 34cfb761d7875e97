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
    "Exit code: 1 when the steps ran, 2 without COMMAND_LINE.\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (line.empty()) return toolargs::UsageError(kTool, "needs the COMMAND_LINE to hand to the notifier");
    return prestart::PreStarter(prestart::PreNotifierTarget(), line).Run();
}
