#include "klapp/FrameText.h"

#include <cstdarg>
#include <cstdio>

namespace kl {

namespace {

struct StringEntry {
    int id;
    const char* text;
};

constexpr StringEntry kStrings[] = {
    {103, "KLauncher"},
    {1001, "Start Game"},
    {1002, "Cancel"},
    {1101, "sec"},
    {1102, "min"},
    {1103, "Time left"},
    {1104, "Transfer speed"},
    {1105, "Remaining files(s)"},
    {1106, "Current file"},
    {1111, "Initializing\xE2\x80\xA6"},
    {1112, "Checking the version information\xE2\x80\xA6"},
    {1113, "Updating to the latest version."},
    {1114, "Installation files are being downloaded."},
    {1115, "You have the latest version."},
    {1116, "The game is being installed\xE2\x80\xA6"},
    {1202, "Initialization has failed.  Please try again."},
    {1301, "Failed to load the launcher modules. If the problem keeps happening, please delete the files in"},
    {1302, "folder."},
    {1401, "Failed to download the installation files.  Please ensure the files are not already being installed or "
           "check if you have enough disk space."},
    {1402, "Failed to download the installation files due to an unknown network problem.  Please try again."},
    {1403, "Failed to install the game.  Please try again.  If the problem persists, please install the game "
           "manually."},
    {1404, "Failed to install the game.  The ozzo Game Launcher will now close."},
    {1405, "The download was refused: its server is not trusted or does not use a secure connection.  Please "
           "contact the game's support."},
    {1501, "Failed to update the game.  Please try again."},
    {1601, "Failed to start the game.  Please see if the game is already running."},
    {1602, "Are you sure you want to close the launcher?"},
    {2000, "Failed to load the graphic resources.  Please try again."},
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

const char* LoadString(int id) {
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id) return entry.text;
    }
    return "";
}

std::string CurrentFileLine(std::string_view name) {
    std::string line = std::string(LoadString(1106)) + " : " + std::string(name);
    if (line.size() > 42) line = line.substr(0, 42) + "...";
    return line;
}

std::string FilesLine(uint32_t done, uint32_t total) {
    return Format("%s : %u / %u", LoadString(1105), done, total);
}

std::string SpeedLine(uint32_t bytesPerMs) {
    if (bytesPerMs < 1000) return Format("%s : %u KB/sec", LoadString(1104), bytesPerMs);
    return Format("%s : %u.%03u MB/sec", LoadString(1104), bytesPerMs / 1000, bytesPerMs % 1000);
}

namespace {
// The amount and unit of a time left.
void TimeParts(uint32_t milliseconds, uint32_t* amount, const char** unit) {
    const uint32_t seconds = milliseconds / 1000;
    if (seconds < 60) {
        *amount = seconds;
        *unit = LoadString(1101);
    } else {
        *amount = seconds / 60 + 1;
        *unit = LoadString(1102);
    }
}
}  // namespace

std::string TimeLeftLine(uint32_t milliseconds) {
    uint32_t amount = 0;
    const char* unit = "";
    TimeParts(milliseconds, &amount, &unit);
    return Format("%s : %u %s", LoadString(1103), amount, unit);
}

std::string TimeLeftWithSizesLine(uint32_t milliseconds, uint64_t done, uint64_t total) {
    uint32_t amount = 0;
    const char* unit = "";
    TimeParts(milliseconds, &amount, &unit);
    const std::string time = Format("%s : %u%s", LoadString(1103), amount, unit);
    const bool kilo = total <= 1000000;
    const uint64_t divisor = kilo ? 1000 : 1000000;
    const std::string sizes = Format("(%llu/%llu%s)", static_cast<unsigned long long>(done / divisor),
                                     static_cast<unsigned long long>(total / divisor), kilo ? "KB" : "MB");
    return time + " " + sizes;
}

std::vector<FigureLine> FiguresAtStart() {
    return {{FrameLine::kCurrentFile, ""},
            {FrameLine::kFiles, ""},
            {FrameLine::kSpeed, ""},
            {FrameLine::kTimeLeft, ""}};
}

std::vector<FigureLine> FiguresWhenReady() {
    return {{FrameLine::kCurrentFile, ""},
            {FrameLine::kFiles, ""},
            {FrameLine::kSpeed, ""},
            {FrameLine::kTimeLeft, TimeLeftLine(0)}};
}

uint32_t BarPercent(int32_t value) {
    const uint32_t percent = static_cast<uint32_t>(value);
    return percent > 100 ? 100 : percent;
}

uint32_t TransferPercent(uint64_t total, uint64_t done) {
    if (total == 0 || done == 0) return 0;
    if (done >= total) return 100;
    return static_cast<uint32_t>((done * 100) / total);
}

}  // namespace kl
