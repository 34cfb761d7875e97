// host: the Windows-style per-thread last error and facts about the machine.
#pragma once

#include <cstdint>

#include "plat/errors.h"

namespace plat {

// The calling thread's last error (a plat::err value); 0 until something sets it.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// Processors the process may run on, at least 1.
uint32_t ProcessorCount();

// True when PELMORA_LEGACY_OS=1: callers then take the older code paths.
// Read once per process.
bool IsLegacyOs();

// Milliseconds from a monotonic clock (wraps like a 32-bit tick count).
uint32_t TickCount();
uint64_t TickCount64();

}  // namespace plat
