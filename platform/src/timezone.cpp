#include "plat/timezone.h"

#include <ctime>

namespace plat {

namespace {

struct Sample {
    long offset = 0;  // seconds east of UTC
    bool dst = false;
    std::string name;
};

Sample SampleAt(time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return Sample{tm.tm_gmtoff, tm.tm_isdst > 0, tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// Mid-month noon UTC of `month` (0-based) in `year`.
time_t MidMonth(int year, int month) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    return ::timegm(&tm);
}

}  // namespace

TimeZoneInfo TimeZoneAt(int64_t seconds) {
    ::tzset();
    time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    int year = utc.tm_year + 1900;
    Sample january = SampleAt(MidMonth(year, 0));
    Sample july = SampleAt(MidMonth(year, 6));
    Sample now = SampleAt(t);

    // The southern hemisphere keeps daylight time in January.
    const Sample& standard = january.dst && !july.dst ? july : january;
    const Sample& daylight = january.dst && !july.dst ? january : july;
    TimeZoneInfo info;
    info.bias = static_cast<int32_t>(-standard.offset / 60);
    info.standardName = standard.name;
    if (daylight.dst && daylight.offset != standard.offset) {
        info.daylightBias = static_cast<int32_t>(-(daylight.offset - standard.offset) / 60);
        info.daylightName = daylight.name;
    }
    info.daylightNow = now.dst;
    info.currentBias = static_cast<int32_t>(-now.offset / 60);
    return info;
}

TimeZoneInfo CurrentTimeZone() { return TimeZoneAt(static_cast<int64_t>(::time(nullptr))); }

}  // namespace plat
