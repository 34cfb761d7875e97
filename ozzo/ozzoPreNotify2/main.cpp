// ozzoPreNotify2: applies the notifier copy an earlier run downloaded,
// starts the notifier with its command line and fetches the next copy.
#include <string>

#include "ozzoprestart/PreStart.h"

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (line.empty()) return 0;
    return prestart::PreStarter(prestart::PreNotifierTarget(), line).Run();
}
