// The launch service's logger, shared by every source file of the library.
#pragma once

#include "mesilo/ZxLogger.h"

namespace sx {
inline constexpr const char* kLoggerName = "exlauncher";
}  // namespace sx
