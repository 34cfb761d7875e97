// The notifier road on a private X server: the demo portal publishes its
// notifier and leaves the browser's copy where a first visit would; the
// page starts the pre-notifier with a notice, which starts that copy; its
// window shows the notice at the bottom right and closes on Escape, a key
// pressed through the X server as a user's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "XvfbDisplay.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "testsupport.h"

// Last: the X headers' macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;

template <typename F>
bool WaitFor(F done, int timeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The screen of the private display, key presses and its picture as PNG
// (into the screenshot folder, when one is named).
class Screen {
public:
    explicit Screen(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
    ~Screen() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    uint32_t At(int x, int y) {
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0xFFFFFFFF;
        const uint32_t p = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }
    void Key(KeySym sym, int x, int y) {
        // The pointer over the window: without a window manager the focus
        // follows it.
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }
    void Save(const std::string& name) { kltest::SaveScreen(DisplayString(d_), name); }

private:
    Display* d_;
};

constexpr uint32_t Rgb(int r, int g, int b) { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b); }

TEST(PortalNotifier, PreNotifierShowsThePortalsNotifierWhichEscapeCloses) {
    kltest::XvfbDisplay& xvfb = kltest::SharedDisplay();
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed";
    pelmora::test::ScopedStateRoot root;
    const std::string dir = root.path().string();
    httpstub::ChildOptions portalOptions;
    portalOptions.stdoutFile = dir + "/portal.out";
    portalOptions.stderrFile = dir + "/portal.err";
    portalOptions.pipeStdin = true;
    httpstub::Child portal;
    ASSERT_TRUE(portal.Start({NOTIFIER_PORTAL, NOTIFIER_BIN, NOTIFIER_PATCH_DEMO}, portalOptions));
    ASSERT_TRUE(WaitFor([&] { return ReadText(dir + "/portal.out").find("portal ready") != std::string::npos; },
                        120000))
        << ReadText(dir + "/portal.err");
    const std::string out = ReadText(dir + "/portal.out");
    ASSERT_NE(out.find("prenotifier fallback "), std::string::npos) << "the portal leaves the browser's copy";

    Screen screen(xvfb.display());
    ASSERT_TRUE(screen.ok());
    // The notifier's place: 320 x 120 at 16 pixels from the bottom right.
    const int x = 1024 - 16 - 320, y = 768 - 16 - 120;
    ASSERT_EQ(screen.At(x + 100, y + 60), 0u) << "nothing there before";

    httpstub::ChildOptions options;
    options.stdoutFile = dir + "/prenotify.out";
    options.stderrFile = dir + "/prenotify.err";
    options.environment = {"DISPLAY=" + xvfb.display(), "ASAN_OPTIONS=detect_leaks=0"};
    httpstub::Child prenotify;
    ASSERT_TRUE(prenotify.Start({NOTIFIER_PRENOTIFY, "You have 2 new messages"}, options));
    std::optional<int> status = prenotify.Wait(60000);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    // Every step went through: 0 (the Windows build returns 1 whatever happened).
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "the steps ran" << ReadText(dir + "/prenotify.err");

    // Its window: the title strip, the body and the frame.
    EXPECT_TRUE(WaitFor([&] { return screen.At(x + 200, y + 10) == Rgb(30, 90, 168); }))
        << "the notifier's title strip";
    EXPECT_TRUE(WaitFor([&] { return screen.At(x + 300, y + 100) == Rgb(16, 40, 74); })) << "its body";
    EXPECT_EQ(screen.At(x, y + 60), Rgb(47, 116, 204)) << "its frame";
    int notice = 0;  // the notice's text in the body
    for (int yy = y + 36; yy < y + 60; ++yy) {
        for (int xx = x + 10; xx < x + 200; ++xx) notice += screen.At(xx, yy) != Rgb(16, 40, 74);
    }
    EXPECT_GT(notice, 30) << "the notice's text";
    screen.Save("notifier");

    // The portal's copy came down for the next run.
    EXPECT_TRUE(WaitFor([] {
        return fs::exists(plat::Folder(plat::SpecialFolder::kInternetCache) / "ozzonotify2");
    })) << "the portal's notifier fetched";

    // Escape closes it.
    screen.Key(XK_Escape, x + 100, y + 60);
    EXPECT_TRUE(WaitFor([&] { return screen.At(x + 200, y + 10) == 0u; })) << "the window closed on Escape";
    portal.CloseStdin();
    EXPECT_TRUE(portal.Wait(30000));
}

}  // namespace
