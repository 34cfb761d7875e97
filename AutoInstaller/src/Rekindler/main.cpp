// ozzoRekindler NAME: restarts the program NAME (for example firefox.exe).
// The whole text after the program name is the name. A restart that fails
// shows its box as on Windows and exits 1; a start without a name, or with
// an option, restarts nothing and is a usage error (2).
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
    "Exit code: 0 restarted (or nothing of that name runs), 1 the restart failed,\n"
    "2 without NAME or with an option.\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    std::string name;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) name += ' ';
        name += argv[i];
    }
    if (name.empty()) return toolargs::UsageError(kTool, "needs the NAME of the program to restart");
    // Program files are named like "firefox.exe": "--x" is a mistyped option.
    if (toolargs::IsOption(argv[1]) && argc == 2) return toolargs::UnknownOption(kTool, argv[1]);
    std::string why;
    if (!rekindler::RestartProcessByName(name, &why)) {
        plat::MessageBox(0, rekindler::FailureText(name), "ozzo", plat::mb::kOk);
        return toolargs::Fail(kTool, "cannot restart " + name + ": " + why);
    }
    return toolargs::kOk;
}
