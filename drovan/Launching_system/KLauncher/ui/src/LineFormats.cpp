#include "klui/LineFormats.h"

#include <cstdio>

namespace klui {

namespace {

std::string Format(const char* format, auto... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

// The number and the unit of a time left.
void TimeParts(const FrameLabels& l, uint32_t ms, int* value, const std::string** unit) {
    uint32_t seconds = ms / 1000;
    if (seconds < 60) {
        *value = static_cast<int>(seconds);
        *unit = &l.seconds;
    } else {
        *value = static_cast<int>(seconds / 60 + 1);
        *unit = &l.minutes;
    }
}

}  // namespace

std::string FormatCurrentFile(const FrameLabels& l, const std::string& name) {
    std::string text = Format("%s : %s", l.currentFile.c_str(), name.c_str());
    if (text.size() > 42) text = text.substr(0, 42) + "...";
    return text;
}

std::string FormatFiles(const FrameLabels& l, int done, int total) {
    return Format("%s : %d / %d", l.files.c_str(), done, total);
}

std::string FormatSpeed(const FrameLabels& l, uint32_t value) {
    if (value < 1000) return Format("%s : %d KB/sec", l.speed.c_str(), static_cast<int>(value));
    return Format("%s : %d.%03d MB/sec", l.speed.c_str(), static_cast<int>(value / 1000),
                  static_cast<int>(value % 1000));
}

std::string FormatTimeLeft(const FrameLabels& l, uint32_t ms) {
    int value = 0;
    const std::string* unit = nullptr;
    TimeParts(l, ms, &value, &unit);
    return Format("%s : %d %s", l.timeLeft.c_str(), value, unit->c_str());
}

std::string FormatTimeLeftWithSizes(const FrameLabels& l, uint32_t ms, uint32_t done, uint32_t total) {
    int value = 0;
    const std::string* unit = nullptr;
    TimeParts(l, ms, &value, &unit);
    std::string time = Format("%s : %d%s", l.timeLeft.c_str(), value, unit->c_str());
    std::string sizes = total <= 1000000
                            ? Format("(%d/%d%s)", static_cast<int>(done / 1000), static_cast<int>(total / 1000), "KB")
                            : Format("(%d/%d%s)", static_cast<int>(done / 1000000),
                                     static_cast<int>(total / 1000000), "MB");
    return time + " " + sizes;
}

}  // namespace klui
