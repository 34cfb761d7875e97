// A library whose self-registration the update runs: appends its name to the
// file named by DIVUVEZ_STUB_LOG and returns 0 (STUB_MODE 0) or -1 (1);
// with STUB_MODE 2 it has no DllRegisterServer at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if STUB_MODE != 2
extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
    if (const char* log = std::getenv("DIVUVEZ_STUB_LOG")) {
        if (FILE* out = std::fopen(log, "a")) {
            std::fprintf(out, "%s\n", STUB_NAME);
            std::fclose(out);
        }
    }
    return STUB_MODE == 0 ? 0 : -1;
}
#else
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() { return 0; }
#endif
