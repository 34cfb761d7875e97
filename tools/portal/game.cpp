// klportal_game: the demo portal's game. Writes its arguments, one a line,
// to "started.txt" in its working folder and prints them.
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    std::ofstream out("started.txt", std::ios::trunc);
    for (int i = 1; i < argc; ++i) {
        out << argv[i] << "\n";
        std::printf("game argument %d: %s\n", i, argv[i]);
    }
    return 0;
}
