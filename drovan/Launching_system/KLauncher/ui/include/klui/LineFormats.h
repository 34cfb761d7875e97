// The texts of the frame's five lines, the same for the patcher's records
// and the launcher's own downloads.
#pragma once

#include <cstdint>
#include <string>

namespace klui {

// Labels and units of the lines (the string table's English texts by default).
struct FrameLabels {
    std::string timeLeft = "Time left";          // 1103
    std::string seconds = "sec";                 // 1101
    std::string minutes = "min";                 // 1102
    std::string speed = "Transfer speed";        // 1104
    std::string files = "Remaining files(s)";    // 1105
    std::string currentFile = "Current file";    // 1106
    std::string start = "Start Game";            // 1001
    std::string cancel = "Cancel";               // 1002
    std::string initializing = "Initializing\xE2\x80\xA6";  // 1111
};

// "%s : %s"; a result longer than 42 characters keeps 42 and gets "...".
std::string FormatCurrentFile(const FrameLabels& l, const std::string& name);
// "%s : %d / %d"
std::string FormatFiles(const FrameLabels& l, int done, int total);
// Bytes per millisecond: below 1000 "%s : %d KB/sec", else "%s : %d.%03d MB/sec".
std::string FormatSpeed(const FrameLabels& l, uint32_t value);
// "%s : %d %s": seconds below 60, else minutes (seconds / 60 + 1).
std::string FormatTimeLeft(const FrameLabels& l, uint32_t ms);
// "%s : %d%s (%d/%d%s)": sizes in KB while total <= 1000000, else in MB.
std::string FormatTimeLeftWithSizes(const FrameLabels& l, uint32_t ms, uint32_t done, uint32_t total);

}  // namespace klui
