// The KLauncher program with its GTK frame on a private X server: editor
// mode shows the centred window with its skin and the editor, and the
// terminate message ends the program normally.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "XvfbDisplay.h"
#include "klapp/IFrame.h"
#include "klui/Picture.h"
#include "plat/window.h"
#include "testsupport.h"

extern char** environ;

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

// Starts a program with the environment plus `extra`, standard input from
// `stdinFd` (or none) and standard output and error into files.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra, int stdinFd,
            const std::string& out, const std::string& err) {
    std::vector<char*> argv;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = extra;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        bool replaced = false;
        for (const std::string& x : extra) replaced |= v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced) env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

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
    kltest::XvfbDisplay xvfb(KLGTK_XVFB);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_LAUNCHER).empty()) GTEST_SKIP() << "no launcher program in this build";
    pelmora::test::ScopedStateRoot root;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::string program = KLGTK_LAUNCHER;
    std::vector<std::string> args = {program, "-u"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    std::string errors = (root.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The leak checker's own tracer trips over the web engine's threads at
    // exit; memory errors are still checked.
    std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    Reaper reaper{pid};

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
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reaper.pid = -1;
    std::ifstream in(errors);
    std::string said((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(WIFEXITED(status)) << status << said.substr(0, 4000);
    EXPECT_EQ(WEXITSTATUS(status), 0) << said.substr(0, 4000);
}

// The launcher's road against the demo portal with the window: the
// centred frame shows the portal's banner in pane A while it installs,
// updates and starts the game.
TEST(Program, PortalRoadShowsTheBannerInPaneA) {
    kltest::XvfbDisplay xvfb(KLGTK_XVFB);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    if (std::string(KLGTK_PORTAL).empty()) GTEST_SKIP() << "no demo portal in this build";
    pelmora::test::ScopedStateRoot root;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::string dir = root.path().string();
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::string bin = std::filesystem::path(KLGTK_PORTAL).parent_path().string();
    pid_t portal = Spawn({KLGTK_PORTAL, bin, KLGTK_PATCH_DEMO}, {"ASAN_OPTIONS=detect_leaks=0"}, in[0],
                         dir + "/portal.out", dir + "/portal.err");
    close(in[0]);
    ASSERT_GT(portal, 0);
    Reaper portalReaper{portal};
    std::string argument;
    ASSERT_TRUE(WaitFor([&] {
        std::string out = ReadText(dir + "/portal.out");
        if (out.find("portal ready") == std::string::npos) return false;
        size_t at = out.find("argument g ");
        size_t end = out.find('\n', at);
        argument = out.substr(at + 11, end - at - 11);
        return true;
    }, 60000)) << ReadText(dir + "/portal.err");

    pid_t launcher = Spawn({KLGTK_LAUNCHER, argument}, {"ASAN_OPTIONS=detect_leaks=0"}, -1, dir + "/kl.out",
                           dir + "/kl.err");
    ASSERT_GT(launcher, 0);
    Reaper launcherReaper{launcher};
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
        return (bar && banner) || waitpid(launcher, nullptr, WNOHANG) != 0;
    }, 120000);
    EXPECT_TRUE(bar) << "the centred frame with its bars";
    EXPECT_TRUE(banner) << "the banner's text in pane A";
    close(in[1]);  // the portal ends when its input closes
}

}  // namespace
