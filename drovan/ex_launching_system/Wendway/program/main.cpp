// Wendway: the standalone patcher (see wendway/Patcher.h).
#include <string>

#include "wendway/Patcher.h"

int main(int argc, char** argv) {
    // The patcher reads its command line as one text, as it was written:
    // arguments holding a blank (the game folder) come back quoted.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 1) line += ' ';
        if (arg.empty() || arg.find(' ') != std::string::npos)
            line += '"' + arg + '"';
        else
            line += arg;
    }
    return wendway::RunPatcher(line);
}
