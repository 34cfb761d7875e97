// Stub report library: exports no "ExecuteService", so the runtime loads it
// and runs nothing.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t InitReport() { return 0; }
extern "C" __attribute__((visibility("default"))) int32_t SendReport() { return 0; }
