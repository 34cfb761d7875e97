// FrameText: the launcher's string table and the texts of the frame's
// lines, shared by the patcher records and the launcher's own downloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "klapp/IFrame.h"

namespace kl {

// The English string table; an unknown id gives "".
const char* LoadString(int id);

// "%s : %s" with label 1106; a result longer than 42 characters keeps its
// first 42 and gets "...".
std::string CurrentFileLine(std::string_view name);
// "%s : %d / %d" with label 1105 (both unsigned).
std::string FilesLine(uint32_t done, uint32_t total);
// Speed in bytes per millisecond (= KB/sec): below 1000 "%s : %d KB/sec",
// else "%s : %d.%03d MB/sec"; label 1104.
std::string SpeedLine(uint32_t bytesPerMs);
// "%s : %d %s": seconds with unit 1101 below 60, else seconds / 60 + 1
// with unit 1102; label 1103.
std::string TimeLeftLine(uint32_t milliseconds);
// "%s : %d%s (%d/%d%s)": the time as above without the blank before the
// unit, then done and total in KB (total <= 1000000) or MB.
std::string TimeLeftWithSizesLine(uint32_t milliseconds, uint64_t done, uint64_t total);
// The figure lines (current file, files, speed, time left) a state of the
// frame sets, for both frames: when the installer or the update starts none
// of them is known yet (blank until its figure comes; the installer's speed
// or a "0 sec" would not be true of the update); when the game is ready
// nothing is left ("Time left : 0 sec") and no file or transfer is in
// progress (the other three blank).
struct FigureLine {
    FrameLine line;
    std::string text;
};
std::vector<FigureLine> FiguresAtStart();
std::vector<FigureLine> FiguresWhenReady();

// A bar value taken as unsigned; anything above 100 is 100.
uint32_t BarPercent(int32_t value);
// The percent rule of the downloaders: 0 when total or done is 0, 100 when
// done reaches total, else done * 100 / total cut.
uint32_t TransferPercent(uint64_t total, uint64_t done);

}  // namespace kl
