// ozzostarter2: the game starter a portal page reaches through the
// pre-starter. Its raw command line is the first argument (the pre-starter
// passes the page's text as one item); more items are joined by blanks.
#include <string>

#include "ozzostarter2/StarterMain.h"

int main(int argc, char** argv) {
    std::string raw, whole = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (i > 1) raw += ' ';
        raw += argv[i];
        whole += ' ';
        whole += argv[i];
    }
    return pmstart::RunStarter(raw, whole);
}
