// SetupLog: the setup manager's own text log, "ozzoSetup.log" beside the
// program, written only where an administrator switched it on.
//
// Levels: 0 the start line, 1 failures, 2 progress and details. A line is
// written when the log is on and its level (low byte) is not above the
// configured level. Each line is "[ozzoSetup]" and the message, CR LF; the
// file is opened and closed for every line, and starts over once it has
// reached kLogResetSize bytes.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pelmgr {

inline constexpr uint64_t kLogResetSize = 3145728;
inline constexpr char kLogFileName[] = "ozzoSetup.log";
// HKLM value that switches the log on; its low byte is the level.
inline constexpr char kLogSettingsKey[] = "Software\\Pelmora.Com\\ENGLISH\\";
inline constexpr char kLogValue[] = "ozzoSetUpLog";

// Starts the log in `folder` (the program's folder for the setup manager):
// level is its low byte; echo also copies lines to standard error (the
// debugger output on Windows). Writes the start line.
void LogStart(bool echo, uint32_t level, const std::filesystem::path& folder);
// The setup manager's start: when the DWORD kLogValue exists, the log starts
// beside the program with echo on. True when it started.
bool LogStartFromSettings(const std::filesystem::path& folder);
// Switches the log off again (tests).
void LogStop();

// Writes one formatted line (printf directives; at most 1024 characters).
void WriteLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pelmgr
