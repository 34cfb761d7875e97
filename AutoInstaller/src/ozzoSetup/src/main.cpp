// ozzoSetup: started by a browser component with -x <argument> -w <window>,
// or -u for the uninstall run.
#include <string>
#include <vector>

#include "ozzosetup/SetupApp.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return ozzosetup::RunSetupApp(args);
}
