// An add-on library for the launch service's tests: text arguments in, an
// int out, as the add-on call contract says.
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_secretCalls{0};
}

#define SX_EXPORT extern "C" __attribute__((visibility("default")))

SX_EXPORT int Sum2(const char* a, const char* b) { return std::atoi(a) + std::atoi(b); }
SX_EXPORT int Zero() { return 0; }
SX_EXPORT int Length(const char* a) { return static_cast<int>(std::strlen(a)); }
SX_EXPORT int Count7(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                     const char* g) {
    int n = 0;
    for (const char* p : {a, b, c, d, e, f, g}) n = n * 10 + std::atoi(p);
    return n;
}
// Not on any allow-list: a test checks it is never reached.
SX_EXPORT int Secret() { return ++g_secretCalls; }
SX_EXPORT int SecretCalls() { return g_secretCalls; }
