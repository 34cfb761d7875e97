#include "XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cairo.h>

// Last: Xlib's macros would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#ifndef KLGTK_XVFB
#define KLGTK_XVFB ""
#endif

namespace kltest {

XvfbDisplay::XvfbDisplay(const std::string& xvfb, const std::vector<std::string>& extra) {
    if (xvfb.empty() || access(xvfb.c_str(), X_OK) != 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    httpstub::ChildOptions options;
    options.stderrFile = "/dev/null";
    options.inheritFd = fds[1];
    // No GLX: nothing here draws with OpenGL, and loading the GL driver was
    // half of each server's start.
    std::vector<std::string> argv = {xvfb,       "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp",        "-noreset",  "-extension", "GLX"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bool started = server_.Start(argv, options);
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

std::string XvfbProgram() { return KLGTK_XVFB; }

void WriteCookieFile(const std::string& path) {
    // One record: family (any address), address, display number, protocol
    // name and cookie, each counted by a big-endian 16-bit length.
    auto counted = [](std::string* out, const std::string& text) {
        out->push_back(static_cast<char>(text.size() >> 8));
        out->push_back(static_cast<char>(text.size() & 0xFF));
        *out += text;
    };
    std::string record = "\xFF\xFF";
    counted(&record, "");
    counted(&record, "0");
    counted(&record, "MIT-MAGIC-COOKIE-1");
    counted(&record, std::string("\x5e\x11\x9c\x42\x0d\x77\xa1\x3b\xc4\x28\x91\x6f\x03\xe2\x55\xb8", 16));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << record;
}

XvfbDisplay& SharedDisplay() {
    // Stopped at exit, after the last test has closed its windows.
    static XvfbDisplay display(KLGTK_XVFB);
    return display;
}

// Read once as the process starts: many fixtures replace the environment
// before their windows are drawn.
const std::string& ScreenshotFolder() {
    static const std::string folder = [] {
        const char* value = std::getenv("PELMORA_SCREENSHOTS");
        return std::string(value != nullptr ? value : "");
    }();
    return folder;
}
namespace {
[[maybe_unused]] const bool kScreenshotFolderRead = !ScreenshotFolder().empty();
}  // namespace

void SaveScreen(const std::string& display, const std::string& name) {
    const std::string& folder = ScreenshotFolder();
    if (folder.empty()) return;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    if (image != nullptr) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
            for (int x = 0; x < w; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        }
        cairo_surface_mark_dirty(s);
        cairo_surface_write_to_png(s, (std::filesystem::path(folder) / (name + ".png")).c_str());
        cairo_surface_destroy(s);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
}

}  // namespace kltest
