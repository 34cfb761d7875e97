// ozzoRekindler NAME: restarts the program NAME (for example firefox.exe).
// The whole text after the program name is the name. The exit code is 0
// whether or not the restart worked (a failure shows its box); a start
// without a name restarts nothing and is a usage error (2).
#include <string>

#include "Rekindler.h"
#include "plat/dialogs.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "ozzoRekindler",
    "usage: ozzoRekindler NAME\n"
    "Ends the running program whose file is called NAME (compared without regard to\n"
    "case, for example firefox.exe) and starts it again from the same file. The whole\n"
    "text after the program's own name is NAME. A restart that fails shows the box\n"
    "\"Failure to Restart NAME\" (without a display its text goes to standard error).\n"
    "Exit code: 0, or 2 without NAME.\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    std::string name;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) name += ' ';
        name += argv[i];
    }
    if (name.empty()) return toolargs::UsageError(kTool, "needs the NAME of the program to restart");
    if (!rekindler::RestartProcessByName(name)) {
        plat::MessageBox(0, rekindler::FailureText(name), "ozzo", plat::mb::kOk);
    }
    return 0;
}
