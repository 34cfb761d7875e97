// An earlier run of the game browser, in a process of its own, for the
// tests of what a later run finds: the local user picks the host folder
// argv[1] in the folder dialog (the UI records the pick as its dialog
// does), the page hands it back as the download folder ("setdownloadbase"),
// and the run ends. Exit 0 when both were taken.
#include <cstdio>

#include "plat/paths.h"
#include "sxcore/CxDocument.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s HOST-FOLDER\n", argv[0]);
        return 2;
    }
    if (!plat::RememberChosenFolder(argv[1])) {
        std::fprintf(stderr, "%s: the pick was not recorded\n", argv[0]);
        return 1;
    }
    CxDocument document;
    if (document.SetDownloadBase(argv[1]) != CxDocument::kDone) {
        std::fprintf(stderr, "%s: the download folder was refused\n", argv[0]);
        return 1;
    }
    return 0;
}
