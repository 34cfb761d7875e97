// timezone: the machine's time zone as GetTimeZoneInformation describes it,
// from the system's tzdata (TZ or /etc/localtime).
//
// Biases are in minutes with Windows' sign: UTC = local time + bias. The
// standard and daylight offsets are those in force in January and July of
// the year of the given time (whichever of the two observes daylight time
// is the daylight one; the same in both means no daylight time).
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct TimeZoneInfo {
    int32_t bias = 0;           // standard time: e.g. 300 for New York
    int32_t standardBias = 0;   // always 0, as on Windows
    int32_t daylightBias = 0;   // added to bias in daylight time: -60, or 0 without daylight time
    std::string standardName;   // tzdata abbreviation, e.g. "EST"
    std::string daylightName;   // e.g. "EDT"; empty without daylight time
    bool daylightNow = false;   // daylight time is in force at the given time
    int32_t currentBias = 0;    // bias in force at the given time
};

// The time zone at `seconds` since 1970-01-01 UTC.
TimeZoneInfo TimeZoneAt(int64_t seconds);
// The time zone now.
TimeZoneInfo CurrentTimeZone();

}  // namespace plat
