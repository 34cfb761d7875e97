// Stand-in for the partner portal's sign-in library: records its calls in
// the file named by KLCORE_STUB_LOG.
#include <cstdio>
#include <cstdlib>

extern "C" {
__attribute__((visibility("default"))) int PubAuthInit(const char* gameString, const char* program) {
    if (const char* path = std::getenv("KLCORE_STUB_LOG")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "PubAuthInit|%s|%s\n", gameString, program);
            std::fclose(f);
        }
    }
    return -7;  // ignored by the launcher
}
__attribute__((visibility("default"))) int PubGetUpdatedGameInfoString(char* buffer, int size) {
    std::snprintf(buffer, static_cast<size_t>(size), "partner-current");
    return 0;
}
}
