// Message boxes drawn by GTK on a private Xvfb server, used as a user
// would: the test's own connection finds the box, reads where it opened and
// its pixels, and types real keys through the server (XTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "XvfbDisplay.h"
#include "childprocess.h"
#include "testsupport.h"
#include "plat/dialogs.h"
#include "plat/display.h"
#include "plat/paths.h"
#include "plat/window.h"

// Last: Xlib's macros would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The user's side: a connection of its own to the server.
class User {
public:
    explicit User(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~User() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    // The viewable top-level window titled `title`, once it has the keyboard.
    Window WaitForBox(const std::string& title) {
        Window found = 0;
        WaitFor([&] {
            found = Find(title);
            if (found == 0) return false;
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(d_, &focus, &revert);
            return focus == found;
        });
        return found;
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry Where(Window w) {
        Geometry g;
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, w, &a) == 0) return g;
        Window child = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &g.x, &g.y, &child);
        g.width = a.width;
        g.height = a.height;
        return g;
    }

    void Key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }

    // The window's pixels as 0xRRGGBB, row by row.
    std::vector<uint32_t> Shot(Window w) {
        const Geometry g = Where(w);
        std::vector<uint32_t> out;
        XImage* image = XGetImage(d_, w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return out;
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
        XDestroyImage(image);
        return out;
    }

    // A plain window standing in for a program's window.
    Window MakeWindow(int x, int y, int width, int height) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        Window w = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &a);
        XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }
    void DestroyWindow(Window w) {
        XDestroyWindow(d_, w);
        XSync(d_, False);
    }

private:
    Window Find(const std::string& title) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count) == 0) return 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
            char* name = nullptr;
            if (XFetchName(d_, children[i], &name) != 0 && name != nullptr) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    Display* d_;
};

class BoxKeys : public ::testing::Test {
protected:
    void SetUp() override {
        kltest::XvfbDisplay& server = kltest::SharedDisplay();
        if (!server.ok()) GTEST_SKIP() << "no Xvfb";
        setenv("DISPLAY", server.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("PELMORA_HEADLESS");
        user_ = std::make_unique<User>(server.display());
        ASSERT_TRUE(user_->ok());
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::ForceHeadless(false);
        if (!plat::DialogsHaveDisplay()) GTEST_SKIP() << "no GTK helper";
    }

    // Shows a box on this thread while the user's thread does `act` to it;
    // the box's answer.
    int Run(uint32_t owner, const std::string& caption, uint32_t type, const std::function<void(Window)>& act,
            const std::string& text = "Do you want to go on?") {
        std::thread user([&] {
            const Window box = user_->WaitForBox(caption);
            if (box != 0) act(box);
        });
        const int answer = plat::MessageBox(owner, text, caption, type);
        user.join();
        return answer;
    }

    // Shows a Yes/No box with `text`; the user reads where it opened (and
    // saves the screen as `shot`, when one is named) and presses Escape,
    // which answers No.
    User::Geometry WhereAnEscapedBoxOpened(uint32_t owner, const std::string& caption, const std::string& text,
                                           const char* shot) {
        User::Geometry g;
        const int answer = Run(owner, caption, plat::mb::kYesNo, [&](Window box) {
            g = user_->Where(box);
            if (shot != nullptr) kltest::SaveScreen(kltest::SharedDisplay().display(), shot);
            user_->Key(XK_Escape);
        }, text);
        EXPECT_EQ(answer, plat::id::kNo);
        return g;
    }

    // A frame window of this process whose shown window is a program's
    // window, 400x300 at (x, y), as the launcher's frame shows the game's.
    struct Owner {
        plat::Hwnd frame = 0;
        Window program = 0;
    };
    Owner MakeOwner(const char* className, int x, int y) {
        plat::CreateParams params;
        params.className = className;
        params.title = "owner";
        Owner owner;
        owner.frame = plat::CreateWindow(params);
        if (owner.frame == 0) return owner;
        owner.program = user_->MakeWindow(x, y, 400, 300);
        plat::SetShownWindow(owner.frame, owner.program);
        return owner;
    }
    void DestroyOwner(const Owner& owner) {
        user_->DestroyWindow(owner.program);
        plat::SetShownWindow(owner.frame, 0);
        plat::DestroyWindow(owner.frame);
    }

    std::unique_ptr<User> user_;
};

TEST_F(BoxKeys, KeysAnswerAsInAnyDialog) {
    namespace mb = plat::mb;
    namespace id = plat::id;
    const struct {
        const char* what;
        uint32_t type;
        std::vector<KeySym> keys;
        int answer;
    } cases[] = {
        {"Escape on a question is No", mb::kYesNo | mb::kIconQuestion, {XK_Escape}, id::kNo},
        {"Enter presses the default Yes", mb::kYesNo | mb::kIconQuestion, {XK_Return}, id::kYes},
        {"Enter presses the default No", mb::kYesNo | mb::kDefButton2, {XK_Return}, id::kNo},
        {"Tab then Space presses No", mb::kYesNo, {XK_Tab, XK_space}, id::kNo},
        {"Tab then Enter presses the focused No", mb::kYesNo, {XK_Tab, XK_Return}, id::kNo},
        {"Tab twice comes back to Yes", mb::kYesNo, {XK_Tab, XK_Tab, XK_space}, id::kYes},
        {"Escape on OK and Cancel is Cancel", mb::kOkCancel, {XK_Escape}, id::kCancel},
        {"Escape on Yes, No and Cancel is Cancel", mb::kYesNoCancel, {XK_Escape}, id::kCancel},
        {"Escape on Retry and Cancel is Cancel", mb::kRetryCancel | mb::kIconWarning, {XK_Escape}, id::kCancel},
        {"Escape on a notice is OK", mb::kOk | mb::kIconError, {XK_Escape}, id::kOk},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string caption = "Keys " + std::to_string(++serial);
        const int answer = Run(0, caption, c.type, [&](Window) {
            for (KeySym k : c.keys) user_->Key(k);
        });
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_TRUE(plat::DialogRecorder::Records().empty()) << "drawn, not recorded";
}

// Tab moves a focus the user can see: each press changes the look of the
// buttons, the first on the right of the box (No), the second on the left
// (back to Yes).
TEST_F(BoxKeys, TabShowsWhereTheFocusIs) {
    struct Change {
        int left = 0, right = 0;  // changed pixels in the left and right half of the box
    };
    std::vector<Change> changes;
    const int answer = Run(0, "Focus", plat::mb::kYesNo | plat::mb::kIconQuestion, [&](Window box) {
        const User::Geometry g = user_->Where(box);
        std::vector<uint32_t> before = user_->Shot(box);
        for (int press = 0; press < 2; ++press) {
            user_->Key(XK_Tab);
            std::vector<uint32_t> after;
            WaitFor([&] {
                after = user_->Shot(box);
                return after.size() == before.size() && after != before;
            });
            // A repaint may reach the screen in pieces (the old focus goes
            // before the new one shows): judge the look once it has settled.
            for (int settle = 0; settle < 40; ++settle) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::vector<uint32_t> again = user_->Shot(box);
                if (again == after) break;
                after = std::move(again);
            }
            Change c;
            for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
                if (after[i] == before[i]) continue;
                if (static_cast<int>(i % g.width) < g.width / 2) {
                    ++c.left;
                } else {
                    ++c.right;
                }
            }
            changes.push_back(c);
            if (press == 0) kltest::SaveScreen(kltest::SharedDisplay().display(), "box-question-focus-on-no");
            before = after;
        }
        user_->Key(XK_space);
    });
    EXPECT_EQ(answer, plat::id::kYes);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_GT(changes[0].right, 20) << "the focus shows on No";
    EXPECT_GT(changes[1].left, 20) << "and back on Yes";
}

// GTK's scale (GDK_SCALE) of this process: 1 unless the environment says.
int Scale() {
    const char* scale = std::getenv("GDK_SCALE");
    return scale != nullptr && std::atoi(scale) > 1 ? std::atoi(scale) : 1;
}

// A box opens centred over the window that shows its owner (or a parent of
// its owner), else centred on the screen; it stays whole on the screen when
// the owner is near an edge. All in the X server's pixels, whatever GTK's
// scale.
TEST_F(BoxKeys, BoxesOpenCentredOverTheirOwnerOrTheScreen) {
    constexpr int kScreenWidth = 1024, kScreenHeight = 768;
    const int scale = Scale();
    plat::CreateParams params;
    params.className = "BoxOwner";
    params.title = "owner";
    const plat::Hwnd owner = plat::CreateWindow(params);
    ASSERT_NE(owner, 0u);
    params.parent = owner;
    params.title = "child";
    const plat::Hwnd child = plat::CreateWindow(params);
    ASSERT_NE(child, 0u);

    const struct {
        const char* what;
        int x, y, width, height;  // the owner's window; width 0: no owner
        bool byChild;
    } cases[] = {
        {"owned", 60, 80, 400, 300, false},
        {"owned by a child", 60, 80, 400, 300, true},
        {"owner in the middle", 400, 400, 400, 300, false},
        {"owner at the right edge", 900, 100, 400, 300, false},
        {"owner at the bottom right, partly off the screen", 950, 700, 400, 300, false},
        {"owner at the top left, partly off the screen", -300, -250, 400, 300, false},
        {"no owner", 0, 0, 0, 0, false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Window program = 0;
        if (c.width > 0) {
            program = user_->MakeWindow(c.x, c.y, c.width, c.height);
            plat::SetShownWindow(owner, program);
            EXPECT_EQ(plat::ShownWindow(child), program);
        }
        User::Geometry g;
        const std::string caption = "Where " + std::to_string(++serial);
        const int answer = Run(c.width > 0 ? (c.byChild ? child : owner) : 0, caption, plat::mb::kYesNo,
                               [&](Window box) {
            g = user_->Where(box);
            if (serial == 1 || serial == 5) {
                kltest::SaveScreen(kltest::SharedDisplay().display(),
                                   std::string(serial == 1 ? "box-centred-over-owner" : "box-kept-on-the-screen") +
                                       (scale > 1 ? "-scale" + std::to_string(scale) : ""));
            }
            user_->Key(XK_Escape);
        });
        EXPECT_EQ(answer, plat::id::kNo);
        ASSERT_GT(g.width, 0);
        // Whole on the screen: its No button too.
        EXPECT_GE(g.x, 0);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.x + g.width, kScreenWidth);
        EXPECT_LE(g.y + g.height, kScreenHeight);
        // Centred over the owner as far as the screen allows.
        const int wantX = c.width > 0 ? c.x + c.width / 2 : kScreenWidth / 2;
        const int wantY = c.width > 0 ? c.y + c.height / 2 : kScreenHeight / 2;
        EXPECT_NEAR(g.x + g.width / 2, std::clamp(wantX, g.width / 2, kScreenWidth - g.width / 2), scale);
        EXPECT_NEAR(g.y + g.height / 2, std::clamp(wantY, g.height / 2, kScreenHeight - g.height / 2), scale);
        if (program != 0) user_->DestroyWindow(program);
    }
    // A window that is gone: the screen.
    const Window gone = user_->MakeWindow(60, 80, 400, 300);
    plat::SetShownWindow(owner, gone);
    user_->DestroyWindow(gone);
    User::Geometry g;
    Run(owner, "Where gone", plat::mb::kOk, [&](Window box) {
        g = user_->Where(box);
        user_->Key(XK_Escape);
    });
    EXPECT_NEAR(g.x + g.width / 2, kScreenWidth / 2, scale);
    plat::SetShownWindow(owner, 0);
    EXPECT_EQ(plat::ShownWindow(child), 0u);
    plat::DestroyWindow(child);
    plat::DestroyWindow(owner);
}

// Whole on the 1024x768 screen, its buttons included, in the X server's pixels.
void ExpectOnTheScreen(const User::Geometry& g) {
    constexpr int kScreenWidth = 1024, kScreenHeight = 768;
    EXPECT_GT(g.width, 0);
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.width, kScreenWidth);
    EXPECT_LE(g.y + g.height, kScreenHeight);
}

// A box whose text is taller than the screen opens whole on it, its text
// scrolling inside: its buttons stay where the user can reach them.
TEST_F(BoxKeys, ATallBoxStaysOnTheScreenWithItsTextScrolling) {
    std::string text;
    for (int line = 1; line <= 60; ++line) text += "Line " + std::to_string(line) + " of a long report\n";
    const Owner owner = MakeOwner("TallBoxOwner", 300, 500);
    ASSERT_NE(owner.frame, 0u);
    for (const uint32_t by : {uint32_t{0}, owner.frame}) {
        SCOPED_TRACE(by == 0 ? "no owner" : "owned");
        const std::string caption = std::string("Tall ") + (by == 0 ? "alone" : "owned");
        const User::Geometry g =
            WhereAnEscapedBoxOpened(by, caption, text, by == 0 ? "box-tall-text-scrolls" : nullptr);
        ExpectOnTheScreen(g);
        EXPECT_GT(g.height, 200) << "the text keeps most of the screen";
    }
    DestroyOwner(owner);
}

// A word wider than the screen (a token or a file name without a break)
// is broken inside: the box stays whole on the screen, its buttons too.
TEST_F(BoxKeys, ABoxWithAWordWiderThanTheScreenStaysOnIt) {
    const std::string texts[] = {
        std::string(3000, 'W'),
        "The file's checksum " + std::string(400, 'f') + " is not the list's " + std::string(400, '0') + ".",
    };
    int serial = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        ++serial;
        ExpectOnTheScreen(WhereAnEscapedBoxOpened(0, "Wide " + std::to_string(serial), text,
                                                  serial == 1 ? "box-long-word-broken" : nullptr));
    }
}

// GTK opens its folder chooser larger than its natural size (1096x822 at
// this screen's font): placed and cut to the work area, its buttons stay
// on the 1024x768 screen, with an owner and without.
TEST_F(BoxKeys, AFolderChooserOpensWholeOnTheScreen) {
    const Owner owner = MakeOwner("ChooserOwner", 60, 80);
    ASSERT_NE(owner.frame, 0u);
    pelmora::test::TempDir start;
    for (const uint32_t by : {uint32_t{0}, owner.frame}) {
        SCOPED_TRACE(by == 0 ? "no owner" : "owned");
        const std::string title = std::string("Choose ") + (by == 0 ? "alone" : "owned");
        User::Geometry g;
        std::thread user([&] {
            const Window box = user_->WaitForBox(title);
            if (box == 0) return;
            g = user_->Where(box);
            if (by != 0) kltest::SaveScreen(kltest::SharedDisplay().display(), "folder-chooser-on-the-screen");
            user_->Key(XK_Escape);
        });
        const std::optional<std::string> chosen = plat::ChooseFolderBox(by, title, start.path().string());
        user.join();
        EXPECT_FALSE(chosen.has_value());
        ExpectOnTheScreen(g);
    }
    DestroyOwner(owner);
}

// The same at GTK's scale 2, where the X server's pixels are twice GTK's:
// in a process of its own, since the toolkit reads the scale once.
TEST(BoxPlacement, BoxesOpenCentredOverTheirOwnerAtScaleTwo) {
    if (Scale() > 1) GTEST_SKIP() << "this is the scaled run";
    if (kltest::XvfbProgram().empty()) GTEST_SKIP() << "no Xvfb";
    pelmora::test::TempDir folder;
    const pelmora::test::RunResult run = pelmora::test::Run(
        {plat::ProgramPath().string(), "--gtest_filter=BoxKeys.BoxesOpenCentredOverTheirOwnerOrTheScreen"},
        folder.path(), {"GDK_SCALE=2"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
}

// A display that takes the connection but refuses us (a server run with a
// cookie, the program without it, as under sudo or ssh) ends the program at
// its first look at the display, naming the display and the server's words;
// it never runs on unseen. Its own process: the toolkit opens one display
// per process.
TEST(RefusedDisplayDeathTest, DisplayThatRefusesUsEndsTheProgramWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (kltest::XvfbProgram().empty()) GTEST_SKIP() << "no Xvfb";
    const std::string folder = testing::TempDir();
    const std::string cookie = folder + "/refusing.auth", none = folder + "/no-cookie.auth";
    kltest::WriteCookieFile(cookie);
    { std::ofstream empty(none, std::ios::trunc); }
    kltest::XvfbDisplay server(kltest::XvfbProgram(), {"-auth", cookie});
    ASSERT_TRUE(server.ok());
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("XAUTHORITY", none.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");
    // A threadsafe death test runs this body again in its child, with a
    // server of its own: any display number.
    const std::string words = "cannot open the display \":[0-9]+\" \\(DISPLAY\\): the X server refuses this program \\(\"Authorization required, "
                              "but no authorization protocol specified\"; .*\\); PELMORA_HEADLESS=1 runs without a "
                              "display";
    EXPECT_EXIT(plat::display::Use(), testing::ExitedWithCode(1), words);
    EXPECT_EXIT(plat::DialogsHaveDisplay(), testing::ExitedWithCode(1), words);
}

}  // namespace
