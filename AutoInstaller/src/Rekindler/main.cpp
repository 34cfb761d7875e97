// ozzoRekindler NAME: restarts the program NAME (for example firefox.exe).
// The whole text after the program name is the name; without one it ends
// at once. The exit code is always 0.
#include <string>

#include "Rekindler.h"
#include "plat/dialogs.h"

int main(int argc, char** argv) {
    std::string name;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) name += ' ';
        name += argv[i];
    }
    if (name.empty()) return 0;
    if (!rekindler::RestartProcessByName(name)) {
        plat::MessageBox(0, rekindler::FailureText(name), "ozzo", plat::mb::kOk);
    }
    return 0;
}
