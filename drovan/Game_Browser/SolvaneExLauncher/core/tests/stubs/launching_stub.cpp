// Stand-in for a channelled game's launching library: the three exports,
// each recorded in the file named by SXSTUB_LOG; isGameInstalled answers
// whether SXSTUB_INSTALLED is "1". Built without isGameInstalled too
// (SXSTUB_NO_INSTALLED).
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void Record(const char* what) {
    const char* path = std::getenv("SXSTUB_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}
}  // namespace

#define SXSTUB_EXPORT extern "C" __attribute__((visibility("default")))

SXSTUB_EXPORT int getInterfaceVersion() {
    Record("getInterfaceVersion");
    return 1000;
}
#ifndef SXSTUB_NO_INSTALLED
SXSTUB_EXPORT bool isGameInstalled() {
    Record("isGameInstalled");
    const char* installed = std::getenv("SXSTUB_INSTALLED");
    return installed != nullptr && std::strcmp(installed, "1") == 0;
}
#endif
SXSTUB_EXPORT bool startGame(const char* userId, int userIdLength, const char* authToken, int authTokenLength,
                             const char* param, int paramLength) {
    Record("startGame");
    return userId != nullptr && authToken != nullptr && param != nullptr && userIdLength >= 0 &&
           authTokenLength >= 0 && paramLength >= 0;
}
