// klportal_game: the demo portal's game. Writes its arguments, one a line,
// to "started.txt" in its working folder and prints them with the values
// of login cookies ("pub1e" to "pub9e") masked.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    // Its arguments are whatever the launcher passes: all are kept. It is
    // copied into game folders, so it links none of our libraries.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: klportal_game [ARGUMENT...]\n"
                    "The demo portal's game: writes its arguments, one a line, to \"started.txt\"\n"
                    "in the working folder and prints them with login cookie values masked.\n");
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("klportal_game %s\n", PELMORA_TOOL_VERSION);
        return 0;
    }
    std::ofstream out("started.txt", std::ios::trunc);
    for (int i = 1; i < argc; ++i) {
        out << argv[i] << "\n";
        std::string shown = argv[i];
        for (size_t at = shown.find("pub"); at != std::string::npos; at = shown.find("pub", at + 1)) {
            if (at + 4 >= shown.size() || shown[at + 3] < '1' || shown[at + 3] > '9' || shown[at + 4] != 'e') continue;
            const size_t eq = shown.find('=', at);
            if (eq == std::string::npos) break;
            const size_t end = shown.find('&', eq);
            shown.replace(eq + 1, (end == std::string::npos ? shown.size() : end) - eq - 1, "***");
        }
        std::printf("game argument %d: %s\n", i, shown.c_str());
    }
    return 0;
}
