// The KLauncher program with its GTK frame on a private X server: editor
// mode shows the centred window with its skin and the editor, and the
// terminate message ends the program normally.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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
#include "klcore/KLSettings.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "testsupport.h"

// Last: the X headers' macros would clash with the test framework's names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

Display* X() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A key pressed and released through the X server with the pointer at
// (x, y): without a window manager the focus follows the pointer.
void PressKey(KeySym sym, int x, int y) {
    XTestFakeMotionEvent(X(), -1, x, y, CurrentTime);
    const KeyCode code = XKeysymToKeycode(X(), sym);
    XTestFakeKeyEvent(X(), code, True, CurrentTime);
    XTestFakeKeyEvent(X(), code, False, CurrentTime);
    XSync(X(), False);
}

struct ScreenWindow {
    int x = 0, y = 0, width = 0, height = 0;
};

// The mapped top-level windows with this title (the X server's view).
std::vector<ScreenWindow> WindowsTitled(const std::string& title) {
    std::vector<ScreenWindow> found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(X(), DefaultRootWindow(X()), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(X(), children[i], &a) || a.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(X(), children[i], &name) && name != nullptr) {
            if (title == name) found.push_back({a.x, a.y, a.width, a.height});
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The shot as PNG into the screenshot folder, when one is named.
void SaveShot(const klui::Surface& shot, const std::string& name) {
    const std::string& folder = kltest::ScreenshotFolder();
    if (!folder.empty()) {
        cairo_surface_write_to_png(shot.get(), (std::filesystem::path(folder) / (name + ".png")).c_str());
    }
}

// Distinct colours in a rectangle of a shot (a blank area has one).
int ColoursIn(const klui::Surface& shot, int x, int y, int w, int h) {
    std::vector<uint32_t> seen;
    for (int yy = y; yy < y + h; ++yy) {
        for (int xx = x; xx < x + w; ++xx) {
            uint32_t p = PixelAt(shot.get(), xx, yy);
            if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
            if (seen.size() > 16) return static_cast<int>(seen.size());
        }
    }
    return static_cast<int>(seen.size());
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

// A launch whose script host cannot be reached fails before the window
// exists: with a display the failure stands in a box of its own, with the
// reason line, until the user answers it (Enter); the cause also goes to
// standard error and the exit code is 1.
TEST(Program, UnreachableScriptHostShowsTheFailureInABox) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_LAUNCHER).empty()) GTEST_SKIP() << "no launcher program in this build";
    pelmora::test::ScopedStateRoot root;
    UseDisplay(xvfb);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, "127.0.0.1");

    // A port nothing listens on: bound, never listened to, kept until the end.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{closed};
    const std::string argument = "pelmora://x?k22e=GAME&k3e=me&klii=https://127.0.0.1:" +
                                 std::to_string(ntohs(address.sin_port)) + "/s&pub10e=514";
    std::string errors = (root.path() / "stderr.txt").string();
    httpstub::Child launcher;
    ASSERT_TRUE(launcher.Start({KLGTK_LAUNCHER, argument}, Outputs("/dev/null", errors)));

    std::vector<ScreenWindow> boxes;
    ASSERT_TRUE(WaitFor([&] { return !(boxes = WindowsTitled("KLauncher")).empty() || !launcher.Running(); }))
        << "no box";
    ASSERT_TRUE(launcher.Running()) << "ended without a box: " << ReadText(errors);
    ASSERT_EQ(boxes.size(), 1u) << "the box alone, no launcher window";
    const ScreenWindow box = boxes[0];
    klui::Surface shot;
    EXPECT_TRUE(WaitFor([&] {
        shot = ScreenShot();
        return ColoursIn(shot, box.x, box.y, box.width, box.height) > 4;
    })) << "the box is drawn (its text and button)";
    SaveShot(shot, "klauncher-failure-box");
    EXPECT_GE(box.height, 100) << "the code line and the reason line";

    PressKey(XK_Return, box.x + box.width / 2, box.y + box.height / 2);
    std::optional<int> status = launcher.Wait(60000);
    std::string said = ReadText(errors);
    ASSERT_TRUE(status) << "still running after Enter " << said.substr(0, 4000);
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << said.substr(0, 4000);
    EXPECT_NE(said.find("KLauncher: "), std::string::npos) << said.substr(0, 4000);
}

// Escape on the frame is its Cancel button: the question comes, and its
// Yes (Enter) ends the launcher as a cancel (exit code 0).
TEST(Program, EscapeAsksTheCancelQuestion) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_LAUNCHER).empty()) GTEST_SKIP() << "no launcher program in this build";
    pelmora::test::ScopedStateRoot root;
    UseDisplay(xvfb);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::string errors = (root.path() / "stderr.txt").string();
    httpstub::Child launcher;
    ASSERT_TRUE(launcher.Start({KLGTK_LAUNCHER, "-u"}, Outputs("/dev/null", errors)));
    const int x = (1024 - 511) / 2, y = (768 - 446) / 2;
    ASSERT_TRUE(WaitFor([&] {
        return PixelAt(ScreenShot().get(), x + 20 + 5, y + 262 + 4) == Px(214, 220, 230);
    })) << "the frame";
    auto question = [] {
        for (const ScreenWindow& w : WindowsTitled("KLauncher")) {
            if (w.width != 511 || w.height != 446) return true;
        }
        return false;
    };
    EXPECT_FALSE(question());
    PressKey(XK_Escape, x + 250, y + 120);
    ASSERT_TRUE(WaitFor(question)) << "Escape brings the question";
    ASSERT_TRUE(launcher.Running());
    // The question drawn (its face is light, the bare screen black) before
    // its picture is kept.
    for (const ScreenWindow& w : WindowsTitled("KLauncher")) {
        if (w.width != 511 || w.height != 446) {
            EXPECT_TRUE(WaitFor([&] { return PixelAt(ScreenShot().get(), w.x + w.width / 2, w.y + 8) != Px(0, 0, 0); }));
        }
    }
    SaveShot(ScreenShot(), "klauncher-cancel-question");
    for (const ScreenWindow& w : WindowsTitled("KLauncher")) {
        if (w.width != 511 || w.height != 446) PressKey(XK_Return, w.x + w.width / 2, w.y + w.height / 2);
    }
    std::optional<int> status = launcher.Wait(60000);
    ASSERT_TRUE(status) << "still running after Yes";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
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

// The road against the demo portal watched frame by frame: once shown, the
// window stays on screen through install, setup, update and patching until
// the launcher ends (no frame without it), its banner pane never goes
// blank once the banner was drawn, its right edge has no notch, and the
// speed and time lines never say 0 while it works.
TEST(Program, PortalRoadKeepsTheWindowAndItsBannerOnScreen) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_PORTAL).empty()) GTEST_SKIP() << "no demo portal in this build";
    pelmora::test::ScopedStateRoot root;
    UseDisplay(xvfb);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::string dir = root.path().string();
    std::string bin = std::filesystem::path(KLGTK_PORTAL).parent_path().string();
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
    auto frameShown = [&](const klui::Surface& shot) {
        return PixelAt(shot.get(), x + 10, y + 405) == Px(200, 200, 200) &&
               PixelAt(shot.get(), x + 499, y + 406) == Px(255, 255, 255);
    };
    int shots = 0, seen = 0, missing = 0, bannerShots = 0, blank = 0, notched = 0;
    WaitFor([&] {
        klui::Surface shot = ScreenShot();
        const bool running = launcher.Running();
        ++shots;
        if (frameShown(shot)) {
            if (++seen == 1) SaveShot(shot, "klauncher-first");
            // The last column continues its neighbour through the status line's rows.
            for (int yy = y + 225; yy < y + 252; ++yy) {
                notched += PixelAt(shot.get(), x + 510, yy) != PixelAt(shot.get(), x + 509, yy);
            }
            const bool banner = ColoursIn(shot, x + 12, y + 35, 486, 184) > 1;
            if (banner) {
                ++bannerShots;
                if (bannerShots == 1) SaveShot(shot, "klauncher-banner");
            } else if (bannerShots > 0) {
                ++blank;
                if (blank == 1) SaveShot(shot, "klauncher-blank-pane");
            }
            SaveShot(shot, "klauncher-last");
        } else if (seen > 0 && running) {
            if (++missing == 1) SaveShot(shot, "klauncher-missing");
        }
        return !running;
    }, 180000);
    EXPECT_FALSE(launcher.Running()) << "the road ends (the game starts)";
    EXPECT_GT(seen, 3) << shots << " shots";
    EXPECT_EQ(missing, 0) << "shots without the window while the launcher ran, of " << shots;
    EXPECT_GT(bannerShots, 0);
    EXPECT_EQ(blank, 0) << "shots with a blank banner pane after the banner, of " << seen;
    EXPECT_EQ(notched, 0) << "the right edge";
    launcher.Stop();
    portal.CloseStdin();
    EXPECT_TRUE(portal.Wait(30000));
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
