#include "plat/shapedwindow.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "plat/dialogs.h"
#include "testsupport.h"

#ifdef PLAT_HAVE_XSHAPE
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#endif

namespace {

using namespace plat;

TEST(ShapedWindow, NoneWithoutADisplay) {
    setenv("PELMORA_HEADLESS", "1", 1);
    picture::Image image{2, 2, std::vector<uint32_t>(4, 0xFF000000u)};
    EXPECT_EQ(ShapedWindow::Open(image, picture::RoundedRectangle(2, 2), {0, 0, 2, 2}), nullptr);
    unsetenv("PELMORA_HEADLESS");
}

#ifdef PLAT_HAVE_XSHAPE
// An Xvfb server of our own, ended with the test process. Other programs
// on the machine run X servers too: a display number is taken from a wide
// range by process id, and another is tried when the server there does not
// take connections.
class Xvfb {
public:
    Xvfb() {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
        for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
            std::string display = ":" + std::to_string(300 + (::getpid() * 7 + attempt * 131) % 3000);
            Stop();
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                        "-extension", "GLX", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Ready once it takes connections; a server that has ended never will.
            for (int i = 0; i < 300; ++i) {
                if (Display* probe = XOpenDisplay(display.c_str())) {
                    XCloseDisplay(probe);
                    display_ = display;
                    break;
                }
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                ::usleep(100000);
            }
        }
    }
    ~Xvfb() { Stop(); }
    const std::string& display() const { return display_; }

private:
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
    std::string display_;
};

TEST(ShapedWindow, XShapeRectanglesCoverTheMaskRegion) {
    pelmora::test::ScopedStateRoot root;
    Xvfb server;
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(server.display().empty()) << "no Xvfb took connections";
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");

    auto mask = picture::LoadFile(std::filesystem::path(PLAT_TEST_DATA) / "mask247x86.bmp");
    ASSERT_TRUE(mask);
    picture::Region region = picture::RegionOutside(*mask, 0xFF00FF);
    auto window = ShapedWindow::Open(picture::KeyToAlpha(*mask, 0xFF00FF), region, {0, 0, 247, 20});
    ASSERT_NE(window, nullptr);
    unsigned long xid = 0;
    for (int i = 0; i < 1000 && xid == 0; ++i) xid = window->NativeId();
    ASSERT_NE(xid, 0u);

    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
    std::set<std::pair<int, int>> shaped;
    for (int i = 0; i < count; ++i) {
        for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y) {
            for (int x = rects[i].x; x < rects[i].x + rects[i].width; ++x) shaped.insert({x, y});
        }
    }
    if (rects != nullptr) XFree(rects);
    XCloseDisplay(display);

    std::set<std::pair<int, int>> expected;
    for (const auto& r : region) {
        for (int x = r.x; x < r.x + r.width; ++x) expected.insert({x, r.y});
    }
    EXPECT_EQ(shaped.size(), expected.size());
    EXPECT_TRUE(shaped == expected);
    window.reset();
}
#endif

}  // namespace

