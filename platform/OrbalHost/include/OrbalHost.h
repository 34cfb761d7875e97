// OrbalHost: the per-thread last error of the foundation family and two facts
// about the machine. Linked by OrbalCore, mesilo, OrbalWire, Zarik and Tamvex.
#pragma once

#include <cstdint>

namespace OrbalHost {

// Stores `code` for the calling thread. The code crosses library boundaries
// on one thread: what one library stores, the next one reads.
void SetLastError(uint32_t code);

// The last code stored on the calling thread; 0 on a thread that never stored one.
uint32_t GetLastError();

// True unless the environment variable PELMORA_LEGACY_OS is "1", which selects
// the older code paths (emulated completion port, event-select network engine,
// no spin counts, no TryEnter). Read once per process.
bool IsWindows2000();

// The number of processors the process may run on (at least 1).
uint32_t GetProcessorCount();

}  // namespace OrbalHost
