// A small library for the module tests: exports by name and by number.
#include "plat/module.h"

extern "C" __attribute__((visibility("default"))) int testmod_add(int a, int b) { return a + b; }

extern "C" __attribute__((visibility("default"))) const char* testmod_name() { return "testmod"; }

namespace {
// Reachable by number only.
int Hidden(int x) { return x * 3; }
}  // namespace

PLAT_EXPORT_TABLE({1, "testmod_add", nullptr},
                  {2, nullptr, reinterpret_cast<void*>(&Hidden)},
                  {7, "testmod_name", reinterpret_cast<void*>(&testmod_name)});
