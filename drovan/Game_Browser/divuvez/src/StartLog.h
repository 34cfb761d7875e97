// The start-up log "divuvez.log" in the user's temporary folder: one line
// per step ("START:" and the step's name, CR LF), appended, so a user's
// report shows how far each start came. Without a display the progress
// window's lines land here too.
#pragma once

#include <string>
#include <string_view>

#include "plat/appendfile.h"

namespace divuvez {

inline constexpr char kStartLogName[] = "divuvez.log";

class StartLog {
public:
    StartLog() = default;
    StartLog(const StartLog&) = delete;
    StartLog& operator=(const StartLog&) = delete;

    // Appends "START:<step>\r\n".
    void Step(std::string_view step) { Line("START:" + std::string(step)); }
    // Appends the text and CR LF. A log that cannot be written is skipped:
    // it never stops a start.
    void Line(std::string_view text);
    // Closes the file (before the program replaces its image).
    void Close() { file_.Close(); }

private:
    plat::AppendFile file_;
    bool tried_ = false;
};

}  // namespace divuvez
