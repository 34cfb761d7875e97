#include "XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef KLGTK_XVFB
#define KLGTK_XVFB ""
#endif

namespace kltest {

XvfbDisplay::XvfbDisplay(const std::string& xvfb) {
    if (xvfb.empty() || access(xvfb.c_str(), X_OK) != 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    httpstub::ChildOptions options;
    options.stderrFile = "/dev/null";
    options.inheritFd = fds[1];
    bool started = server_.Start({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                  "-nolisten", "tcp", "-noreset"},
                                 options);
    close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (started && poll(&p, 1, 30000) == 1) {
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

XvfbDisplay& SharedDisplay() {
    // Stopped at exit, after the last test has closed its windows.
    static XvfbDisplay display(KLGTK_XVFB);
    return display;
}

}  // namespace kltest
