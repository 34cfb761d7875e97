// Stand-in for the sign-in library: records its calls in the file named by
// KLCORE_STUB_LOG; KLCORE_STUB_AUTH_FAIL names an export that answers -5.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void Record(const char* what, const char* text) {
    const char* path = std::getenv("KLCORE_STUB_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s|%s\n", what, text != nullptr ? text : "(null)");
        std::fclose(f);
    }
}
int Result(const char* what) {
    const char* fail = std::getenv("KLCORE_STUB_AUTH_FAIL");
    return fail != nullptr && std::strcmp(fail, what) == 0 ? -5 : 0;
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int PelAuthInitGameString(const char* gameString) {
    Record("PelAuthInitGameString", gameString);
    return Result("PelAuthInitGameString");
}
__attribute__((visibility("default"))) int PelAuthForClientGameString(const char* gameString) {
    Record("PelAuthForClientGameString", gameString);
    return Result("PelAuthForClientGameString");
}
__attribute__((visibility("default"))) int PelAuthRefresh(const char* memberId) {
    Record("PelAuthRefresh", memberId);
    return Result("PelAuthRefresh");
}
__attribute__((visibility("default"))) int UpdateGameString(const char* gameString, char* buffer, int size) {
    Record("UpdateGameString", gameString);
    if (buffer == nullptr || size <= 0) return -1;
    std::snprintf(buffer, static_cast<size_t>(size), "updated:%s", gameString);
    return 0;
}
}
