// A stand-in for the program a pre-starter starts: appends its arguments,
// one line each, to the file PRESTART_STUB_LOG names.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* log = std::getenv("PRESTART_STUB_LOG");
    if (!log) return 0;
    FILE* f = std::fopen(log, "a");
    if (!f) return 1;
    std::fprintf(f, "run %s\n", argv[0]);
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
    std::fclose(f);
    return 0;
}
