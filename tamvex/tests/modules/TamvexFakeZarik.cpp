// A stand-in P2P library that the engine loads by name, as it loads the real
// one: the three exports the engine binds, over a FakeNexus, and one more
// export through which the test reads what the engine did.
#include "FakeNexus.h"

namespace {
FakeNexus g_nexus;
std::atomic<int> g_uninits{0};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) IZarikNexus* CreateZarikNexus() { return &g_nexus; }
__attribute__((visibility("default"))) bool Zarik_ModuleUninit() {
    ++g_uninits;
    return true;
}
__attribute__((visibility("default"))) const char* Zarik_GetDefaultGW(IZarikNexus*) { return "192.168.77.1"; }
__attribute__((visibility("default"))) FakeNexus* FakeZarikNexus() { return &g_nexus; }
__attribute__((visibility("default"))) int FakeZarikUninits() { return g_uninits.load(); }
}
