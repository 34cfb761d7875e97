// A private X server (Xvfb) for window tests: it picks a free display
// number itself (-displayfd), so tests running side by side never collide.
#pragma once

#include <sys/types.h>

#include <string>

namespace kltest {

class XvfbDisplay {
public:
    // Starts Xvfb (the program `xvfb`, empty: not installed) with one
    // 1024x768x24 screen; ok() tells whether it runs.
    explicit XvfbDisplay(const std::string& xvfb);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kltest
