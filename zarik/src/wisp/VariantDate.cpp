// Date texts: YYYY[-MM[-DD]][THH:MM[:SS[.fraction]]][Z | +HH:MM | -HH:MM].
// Missing parts default to January, the 1st, 09:00:00 (servers rely on the
// 09:00 of a date given without a time). Without a zone the time is local.
#include <ctime>

#include "wisp/Variant.h"

namespace wisp {

namespace {

class DateText {
public:
    DateText(const char* text, size_t length) : m_text(text), m_length(length) {}

    bool AtEnd() const { return m_pos == m_length; }
    bool Take(char c) {
        if (m_pos < m_length && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    char Peek() const { return m_pos < m_length ? m_text[m_pos] : '\0'; }
    // Exactly `count` digits, at most `limit`.
    bool Number(int count, int limit, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_pos >= m_length || m_text[m_pos] < '0' || m_text[m_pos] > '9') return false;
            value = value * 10 + (m_text[m_pos++] - '0');
        }
        return value <= limit;
    }
    // One to nine digits, as billionths of a second.
    bool Fraction(int& nanoseconds) {
        nanoseconds = 0;
        int digits = 0;
        while (m_pos < m_length && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            if (++digits > 9) return false;
            nanoseconds = nanoseconds * 10 + (m_text[m_pos++] - '0');
        }
        if (digits == 0) return false;
        for (int i = digits; i < 9; ++i) nanoseconds *= 10;
        return true;
    }

private:
    const char* m_text;
    size_t m_length;
    size_t m_pos = 0;
};

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Seconds since 1970 of a local wall-clock time, through the C library's
// idea of the local zone (daylight saving included).
int64_t LocalToUtc(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

}  // namespace

bool ParseDateText(const char* text, size_t length, int64_t& milliseconds) {
    if (text == nullptr || length < 4) return false;
    DateText in(text, length);
    int year = 0, month = 1, day = 1, hour = 9, minute = 0, second = 0, nanoseconds = 0;
    if (!in.Number(4, 9999, year)) return false;
    if (in.Take('-')) {
        if (!in.Number(2, 12, month) || month < 1) return false;
        if (in.Take('-') && !in.Number(2, 31, day)) return false;
    }
    if (in.Take('T')) {
        if (!in.Number(2, 23, hour) || !in.Take(':') || !in.Number(2, 59, minute)) return false;
        if (in.Take(':')) {
            if (!in.Number(2, 60, second)) return false;
            if (in.Take('.') && !in.Fraction(nanoseconds)) return false;
        }
    }
    int64_t seconds = 0;
    char zone = in.Peek();
    if (zone == 'Z' || zone == '+' || zone == '-') {
        in.Take(zone);
        seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
        if (zone != 'Z') {
            int zoneHours = 0, zoneMinutes = 0;
            if (!in.Number(2, 12, zoneHours) || !in.Take(':') || !in.Number(2, 59, zoneMinutes)) return false;
            int offset = zoneHours * 3600 + zoneMinutes * 60;
            seconds += zone == '+' ? -offset : offset;
        }
    } else {
        seconds = LocalToUtc(year, month, day, hour, minute, second);
    }
    if (!in.AtEnd()) return false;
    milliseconds = seconds * 1000 + nanoseconds / 1000000;
    return true;
}

bool Variant::ToDate() {
    switch (m_type) {
    case TYPE_DATE: return true;
    case TYPE_LONG: m_type = TYPE_DATE; return true;
    case TYPE_STRING: {
        int64_t milliseconds = 0;
        if (m_value.bytes.data == nullptr ||
            !ParseDateText(m_value.bytes.data, m_value.bytes.length, milliseconds)) {
            return false;
        }
        SetDate(milliseconds);
        return true;
    }
    default: return false;
    }
}

}  // namespace wisp
