// ozzoDrovanWendway: the update-list patcher the launcher starts for a game
// (see ozzowendway/FrontEnd.h). Its command line is the launcher's:
// program, launcher window, quoted game folder, game string.
#include "ozzowendway/CommandLine.h"
#include "ozzowendway/FrontEnd.h"

int main(int argc, char** argv) {
    // Only the program's own path: no command line to run with.
    if (argc < 2) return 0;
    return ozzo::RunWendway(ozzo::CommandLineFromArgv(argc, argv));
}
