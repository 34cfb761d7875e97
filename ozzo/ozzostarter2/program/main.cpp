// ozzostarter2: the game starter a portal page reaches through the
// pre-starter. Its raw command line is the first argument (the pre-starter
// passes the page's text as one item); more items are joined by blanks.
// With a display the install window is drawn (GTK); without one, or with
// PELMORA_HEADLESS=1, the program runs its headless window.
#include <string>

#include "ozzostarter2/StarterMain.h"
#ifdef PMSTART_DRAWN_WINDOW
#include "ozzostarter2/gtk/MainWindowUSA.h"
#endif

int main(int argc, char** argv) {
    std::string raw, whole = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (i > 1) raw += ' ';
        raw += argv[i];
        whole += ' ';
        whole += argv[i];
    }
#ifdef PMSTART_DRAWN_WINDOW
    if (pmstart::DrawnWindowAvailable()) return pmstart::RunDrawnStarter(raw, whole);
#endif
    return pmstart::RunStarter(raw, whole);
}
