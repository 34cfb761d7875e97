// Stand-ins for the two sign-in libraries: each call is appended to the file
// named by SXSTUB_LOG as "name|argument". Built whole, and without
// PelForceAuthRefresh (SXSTUB_NO_FORCE_REFRESH) for the missing-export case.
#include <cstdio>
#include <cstdlib>

namespace {
void Record(const char* what, const char* text) {
    const char* path = std::getenv("SXSTUB_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s|%s\n", what, text != nullptr ? text : "(null)");
        std::fclose(f);
    }
}
}  // namespace

#define SXSTUB_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef SXSTUB_QUARN
SXSTUB_EXPORT int PubAuthInit(const char* gameString, const char* program) {
    Record("PubAuthInit", gameString);
    Record("PubAuthInit.program", program);
    return 0;
}
SXSTUB_EXPORT int PubGetUpdatedGameInfoString(char* buffer, int size) {
    Record("PubGetUpdatedGameInfoString", "");
    std::snprintf(buffer, static_cast<size_t>(size), "quarn-fresh");
    return 0;
}
#else
SXSTUB_EXPORT int PelAuthInitGameString(const char* gameString) {
    Record("PelAuthInitGameString", gameString);
    return 0;
}
SXSTUB_EXPORT int PelAuthForClientGameString(const char* gameString) {
    Record("PelAuthForClientGameString", gameString);
    return 0;
}
#ifndef SXSTUB_NO_FORCE_REFRESH
SXSTUB_EXPORT int PelForceAuthRefresh(const char* memberId) {
    Record("PelForceAuthRefresh", memberId);
    return 0;
}
#endif
SXSTUB_EXPORT int PelAuthRefresh(const char* memberId) {
    Record("PelAuthRefresh", memberId);
    return 0;
}
SXSTUB_EXPORT int UpdateGameString(const char* gameString, char* out, int size) {
    Record("UpdateGameString", gameString);
    std::snprintf(out, static_cast<size_t>(size), "fresh:%s", gameString);
    return 0;
}
SXSTUB_EXPORT int PelAuthStopRefresh() {
    Record("PelAuthStopRefresh", "");
    return 0;
}
#endif
