// divuvez: keeps the game-browser framework current and starts its runtime
// host (see Divuvez.h). Always exits with 0; failures are shown to the user.
#include <string>
#include <vector>

#include "Divuvez.h"
#include "plat/process.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return divuvez::DivuvezMain(plat::JoinCommandLine(args));
}
