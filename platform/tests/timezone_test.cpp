#include "plat/timezone.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

// The time zone at `when` as a child with TZ=`zone` sees it (the variable is
// read once per process by parts of the C library, so each zone gets its own).
plat::TimeZoneInfo InZone(const char* zone, int64_t when) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setenv("TZ", zone, 1);
        plat::TimeZoneInfo info = plat::TimeZoneAt(when);
        int32_t fields[5] = {info.bias, info.standardBias, info.daylightBias, info.daylightNow ? 1 : 0,
                             info.currentBias};
        char names[16] = {};
        info.standardName.copy(names, 7);
        info.daylightName.copy(names + 8, 7);
        bool ok = ::write(fds[1], fields, sizeof(fields)) == sizeof(fields) &&
                  ::write(fds[1], names, sizeof(names)) == sizeof(names);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    int32_t fields[5] = {};
    char names[16] = {};
    bool ok = ::read(fds[0], fields, sizeof(fields)) == sizeof(fields) && ::read(fds[0], names, sizeof(names)) == sizeof(names);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(ok);
    plat::TimeZoneInfo info;
    info.bias = fields[0];
    info.standardBias = fields[1];
    info.daylightBias = fields[2];
    info.daylightNow = fields[3] != 0;
    info.currentBias = fields[4];
    info.standardName = names;
    info.daylightName = names + 8;
    return info;
}

int64_t Utc(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    return static_cast<int64_t>(::timegm(&tm));
}

TEST(TimeZone, BiasAndDaylightShiftFromTzdata) {
    const struct {
        const char* zone;
        int64_t when;
        int32_t bias, daylightBias;
        bool daylightNow;
        int32_t currentBias;
        const char *standardName, *daylightName;
    } cases[] = {
        {"America/New_York", Utc(2024, 1, 15), 300, -60, false, 300, "EST", "EDT"},
        {"America/New_York", Utc(2024, 7, 15), 300, -60, true, 240, "EST", "EDT"},
        {"Australia/Sydney", Utc(2024, 1, 15), -600, -60, true, -660, "AEST", "AEDT"},
        {"Asia/Tokyo", Utc(2024, 7, 15), -540, 0, false, -540, "JST", ""},
        {"UTC", Utc(2024, 7, 15), 0, 0, false, 0, "UTC", ""},
    };
    for (const auto& c : cases) {
        plat::TimeZoneInfo info = InZone(c.zone, c.when);
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(info.bias, c.bias);
        EXPECT_EQ(info.standardBias, 0);
        EXPECT_EQ(info.daylightBias, c.daylightBias);
        EXPECT_EQ(info.daylightNow, c.daylightNow);
        EXPECT_EQ(info.currentBias, c.currentBias);
        EXPECT_EQ(info.standardName, c.standardName);
        EXPECT_EQ(info.daylightName, c.daylightName);
    }
}

}  // namespace
