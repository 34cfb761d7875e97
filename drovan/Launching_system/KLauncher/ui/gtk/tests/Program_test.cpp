// The KLauncher program with its GTK frame on a private X server: editor
// mode shows the centred window with its skin and the editor, and the
// terminate message ends the program normally.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "XvfbDisplay.h"
#include "httpstub.h"
#include "klapp/IFrame.h"
#include "klui/Picture.h"
#include "plat/window.h"
#include "testsupport.h"

#ifndef KLGTK_LAUNCHER
#define KLGTK_LAUNCHER ""
#endif
#ifndef KLGTK_PORTAL
#define KLGTK_PORTAL ""
#define KLGTK_PATCH_DEMO ""
#endif

namespace {

using klui::PixelAt;
using klui::Px;

template <typename F>
bool WaitFor(F done, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A program of the road with its output in files. The leak checker's own
// tracer trips over the web engine's threads at exit; memory errors are
// still checked.
httpstub::ChildOptions Outputs(const std::string& out, const std::string& err) {
    httpstub::ChildOptions options;
    options.stdoutFile = out;
    options.stderrFile = err;
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    return options;
}

void UseDisplay(const kltest::XvfbDisplay& xvfb) {
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");
}

// The whole screen as the X server shows it.
klui::Surface ScreenShot() {
    GdkWindow* root = gdk_get_default_root_window();
    int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    klui::Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h)) {
        cairo_t* cr = cairo_create(s.get());
        gdk_cairo_set_source_pixbuf(cr, shot, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        g_object_unref(shot);
    }
    return s;
}

TEST(Program, EditorModeShowsTheCentredWindowAndEndsOnTerminate) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_LAUNCHER).empty()) GTEST_SKIP() << "no launcher program in this build";
    pelmora::test::ScopedStateRoot root;
    UseDisplay(xvfb);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::string errors = (root.path() / "stderr.txt").string();
    httpstub::Child launcher;
    ASSERT_TRUE(launcher.Start({KLGTK_LAUNCHER, "-u"}, Outputs("/dev/null", errors)));

    plat::Hwnd frame = 0;
    ASSERT_TRUE(WaitFor([&] { return (frame = plat::FindWindow(kl::kFrameWindowClass, "KLauncher")) != 0; }));
    // The window: 511 x 446 at the screen's centre, bars empty, Start disabled.
    const int x = (1024 - 511) / 2, y = (768 - 446) / 2;
    klui::Surface shot;
    EXPECT_TRUE(WaitFor([&] {
        shot = ScreenShot();
        return PixelAt(shot.get(), x + 20 + 5, y + 262 + 4) == Px(214, 220, 230);
    })) << "bar 1 at its place";
    EXPECT_EQ(PixelAt(shot.get(), x + 20 + 5, y + 302 + 4), Px(214, 220, 230));
    EXPECT_EQ(PixelAt(shot.get(), x + 195 + 10, y + 350 + 10), Px(170, 170, 170)) << "Start disabled";
    EXPECT_EQ(PixelAt(shot.get(), x + 12, y + 11), Px(214, 96, 40)) << "nation 1 logo";
    EXPECT_EQ(PixelAt(shot.get(), x + 10, y + 405), Px(200, 200, 200));

    // The terminate message ends the loop; the program exits with 0.
    ASSERT_TRUE(plat::PostMessage(frame, kl::kMsgTerminate));
    std::optional<int> status = launcher.Wait(60000);
    std::string said = ReadText(errors);
    ASSERT_TRUE(status) << "still running " << said.substr(0, 4000);
    ASSERT_TRUE(WIFEXITED(*status)) << *status << said.substr(0, 4000);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << said.substr(0, 4000);
}

// The launcher's road against the demo portal with the window: the
// centred frame shows the portal's banner in pane A while it installs,
// updates and starts the game.
TEST(Program, PortalRoadShowsTheBannerInPaneA) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_PORTAL).empty()) GTEST_SKIP() << "no demo portal in this build";
    pelmora::test::ScopedStateRoot root;
    UseDisplay(xvfb);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::string dir = root.path().string();
    std::string bin = std::filesystem::path(KLGTK_PORTAL).parent_path().string();
    // The portal ends when its input closes.
    httpstub::ChildOptions portalOptions = Outputs(dir + "/portal.out", dir + "/portal.err");
    portalOptions.pipeStdin = true;
    httpstub::Child portal;
    ASSERT_TRUE(portal.Start({KLGTK_PORTAL, bin, KLGTK_PATCH_DEMO}, portalOptions));
    std::string argument;
    ASSERT_TRUE(WaitFor([&] {
        std::string out = ReadText(dir + "/portal.out");
        if (out.find("portal ready") == std::string::npos) return false;
        size_t at = out.find("argument g ");
        size_t end = out.find('\n', at);
        argument = out.substr(at + 11, end - at - 11);
        return true;
    }, 60000)) << ReadText(dir + "/portal.err");

    httpstub::Child launcher;
    ASSERT_TRUE(launcher.Start({KLGTK_LAUNCHER, argument}, Outputs(dir + "/kl.out", dir + "/kl.err")));
    const int x = (1024 - 511) / 2, y = (768 - 446) / 2;
    // Pane A at (12, 35), 486 x 184: the banner's text is drawn in it.
    bool bar = false, banner = false;
    WaitFor([&] {
        klui::Surface shot = ScreenShot();
        bar = bar || PixelAt(shot.get(), x + 20 + 5, y + 262 + 4) == Px(214, 220, 230) ||
              PixelAt(shot.get(), x + 20 + 5, y + 262 + 4) == Px(56, 132, 216);
        int dark = 0;
        for (int yy = y + 35; yy < y + 35 + 40; ++yy) {
            for (int xx = x + 12; xx < x + 12 + 200; ++xx) {
                uint32_t p = PixelAt(shot.get(), xx, yy);
                dark += ((p >> 16) & 0xFF) < 80 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80;
            }
        }
        banner = banner || dark > 20;
        return (bar && banner) || !launcher.Running();
    }, 120000);
    EXPECT_TRUE(bar) << "the centred frame with its bars";
    EXPECT_TRUE(banner) << "the banner's text in pane A";
    launcher.Stop();
    portal.CloseStdin();
    EXPECT_TRUE(portal.Wait(30000)) << "the portal ends when its input closes";
}

// The private display, the demo portal and the servers the portal starts
// end with the test process, also when it is killed (as by a time-out).
TEST(Program, DisplayPortalAndItsServersEndWhenTheTestIsKilled) {
    if (pelmora::test::HolderMode()) {
        kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
        std::string dir = ::testing::TempDir();
        httpstub::ChildOptions options = Outputs(dir + "/portal.out", dir + "/portal.err");
        options.pipeStdin = true;
        static httpstub::Child portal;
        std::vector<pid_t> servers{xvfb.pid()};
        std::string bin = std::filesystem::path(KLGTK_PORTAL).parent_path().string();
        if (portal.Start({KLGTK_PORTAL, bin, KLGTK_PATCH_DEMO}, options) &&
            WaitFor([&] { return ReadText(dir + "/portal.out").find("portal ready") != std::string::npos; }, 60000)) {
            servers.push_back(portal.pid());
            // Its children (nginx): every thread's list.
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(portal.pid()) + "/task")) {
                std::ifstream children(task.path() / "children");
                for (int child = 0; children >> child;) servers.push_back(child);
            }
        }
        pelmora::test::HoldServers(servers);
    }
    if (access(KLGTK_XVFB, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_PORTAL).empty()) GTEST_SKIP() << "no demo portal in this build";
    auto outcome = pelmora::test::KillHolder("Program.DisplayPortalAndItsServersEndWhenTheTestIsKilled", 120000);
    ASSERT_EQ(outcome.error, "");
    EXPECT_GE(outcome.servers.size(), 3u) << "the display, the portal and its nginx";
    EXPECT_TRUE(outcome.stillRunning.empty()) << outcome.stillRunning.size() << " outlived the test";
}

}  // namespace
