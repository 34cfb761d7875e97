// The patch front end: lets the advance-patch library finish or stop,
// relaying its progress to the launcher window, then runs the patch job on a
// worker thread. Its window ("ozzoDrovanWendwayer", never shown) is the
// sender of every record and receives the option notice (1057) and its own
// "advance patch done" message (1124).
#pragma once

#include <string>

#include "plat/window.h"

namespace ozzo {

inline constexpr uint32_t kUwmDrovanOption = 1057;
inline constexpr uint32_t kUwmAnteloadDone = 1124;
inline constexpr uintptr_t kTimerAnteload = 1001;  // TID_DISPLAY_ANTELOAD_PROC
inline constexpr char kWindowName[] = "ozzoDrovanWendwayer";
inline constexpr char kMutexName[] = "usa_drovan_wendway";
// The advance-patch library, loaded from the program's own folder only.
inline constexpr char kAnteloadLibrary[] = "ozzoAnteload_r.dll";

// The whole program: 1 after a run, and when its lock or window cannot
// be made (PatchFailure says why); 0 when it ended early (second instance,
// no command line, missing game-string values).
int RunWendway(const std::string& commandLine);

// What stopped the last run's patch, or its start ("what failed: why"), or
// "" when it went through, was skipped or did not run.
std::string PatchFailure();

}  // namespace ozzo
