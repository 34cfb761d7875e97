// Stand-in for a game or setup the starter runs. Appends to the file named
// by PMSTART_FIXTURE_LOG one line per argument ("arg <text>"), its folder
// ("cwd <path>") and, for an "/ENC=<arg>" argument, the name its atom
// stands for ("atom <name>") and that file's bytes in hexadecimal
// ("file <hex>").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "plat/atom.h"

int main(int argc, char** argv) {
    const char* log = std::getenv("PMSTART_FIXTURE_LOG");
    if (!log) return 2;
    std::ofstream out(log, std::ios::app);
    char cwd[4096];
    out << "cwd " << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        out << "arg " << arg << "\n";
        if (arg.rfind("/ENC=", 0) != 0 || arg.size() < 5 + 5) continue;
        // "%.3d%c%c%d": three digits, character, slot letter, atom number.
        unsigned long number = std::strtoul(arg.c_str() + 5 + 5, nullptr, 10);
        auto name = plat::atom::GlobalGetAtomName(static_cast<plat::atom::Atom>(number));
        if (!name) continue;
        out << "atom " << *name << "\n";
        std::ifstream file(*name, std::ios::binary);
        std::string hex;
        char c;
        while (file.get(c)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
            hex += two;
        }
        out << "file " << hex << "\n";
    }
    return 0;
}
