// ozzoPreStarter2: applies the starter copy an earlier run downloaded,
// starts the starter with the page's text and fetches the next copy.
#include <string>

#include "ozzoprestart/PreStart.h"

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (line.empty()) return 0;
    return prestart::PreStarter(prestart::PreStarterTarget(), line).Run();
}
