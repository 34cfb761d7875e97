// localtime: calendar time in the machine's time zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace plat {

// Converts `seconds` since 1970-01-01 UTC to local calendar time in `out`.
// False when the time cannot be represented. Thread-safe.
bool LocalTime(int64_t seconds, std::tm* out);

}  // namespace plat
