// The launcher's log file: one text file in the launcher's temp folder, each
// line appended with its own open and close so the file stays complete when
// the process ends abruptly.
#pragma once

#include <string>

namespace kl {

// Names the log in `folder` (a Windows-style or local path) and creates or
// empties it: "drovanlog.txt", or with storeLog a file named after the start
// time that leaves earlier runs' files alone. 0 when the file was made.
int OpenLog(const std::string& folder, bool storeLog);

// Appends "[hh:mm:ss] message\n" (printf rules; a message is cut at 2047
// characters). Lines written before OpenLog are dropped (0). Safe from any
// thread: each call formats into its own buffer and appends under one lock,
// so lines never interleave.
int WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The local path of the log, empty before OpenLog.
std::string LogPath();

// Forgets the log path (lines are dropped again); for tests.
void ResetLog();

}  // namespace kl
