// A private X server (Xvfb) for window tests: it picks a free display
// number itself (-displayfd), so tests running side by side never collide.
// The server ends with the test process, also when that is killed.
#pragma once

#include <string>
#include <vector>

#include "httpstub.h"

namespace kltest {

class XvfbDisplay {
public:
    // Starts Xvfb (the program `xvfb`, empty: not installed) with one
    // 1024x768x24 screen; ok() tells whether it runs.
    // `extra`: more server options (such as "-auth", FILE).
    explicit XvfbDisplay(const std::string& xvfb, const std::vector<std::string>& extra = {});
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return server_.pid(); }

private:
    httpstub::Child server_;
    std::string display_;
};

// The Xvfb program the build found ("" when none).
std::string XvfbProgram();

// Writes an X authority file with one made-up cookie: a server started with
// "-auth" on it takes connections but refuses every client without that
// cookie, as a display refuses a program run under sudo or ssh.
void WriteCookieFile(const std::string& path);

// The display of this test process, started on first use and kept until
// the process exits. GTK opens its display once per process and ends the
// process (exit 1) when that display goes away, so every test of a
// process draws on the same server.
XvfbDisplay& SharedDisplay();

// The folder PELMORA_SCREENSHOTS named when the process started (empty:
// none), where tests save what a person should look at.
const std::string& ScreenshotFolder();

// The whole screen of `display` as <name>.png in the folder the environment
// variable PELMORA_SCREENSHOTS names, for a person to look at; unset or
// empty: nothing is read or written.
void SaveScreen(const std::string& display, const std::string& name);

}  // namespace kltest
