#include "plat/localtime.h"

#include <time.h>

namespace plat {

bool LocalTime(int64_t seconds, std::tm* out) {
    if (out == nullptr) return false;
    const time_t t = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(t) != seconds) return false;
    return localtime_r(&t, out) != nullptr;
}

}  // namespace plat
