// Stand-in for the companion's installer: records the companion under HKLM.
#include "plat/registry.h"

int main() {
    plat::reg::Key key{};
    if (plat::reg::CreateKey(plat::reg::kLocalMachine, "SOFTWARE\\Raptr", &key) != 0) return 1;
    plat::reg::CloseKey(key);
    return 0;
}
