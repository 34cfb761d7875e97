#include "OrbalHost.h"

#include "plat/host.h"

namespace OrbalHost {

namespace {
thread_local uint32_t t_lastError = 0;
}

void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t GetLastError() { return t_lastError; }

bool IsWindows2000() { return !plat::IsLegacyOs(); }

uint32_t GetProcessorCount() { return plat::ProcessorCount(); }

}  // namespace OrbalHost
