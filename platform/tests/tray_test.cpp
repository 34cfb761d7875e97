#include "plat/tray.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport.h"

namespace {

using namespace plat;

constexpr uint32_t kTrayMessage = 1224;
constexpr uint32_t kDoubleClickCommand = 50001;

// An owner that answers its tray icon as the UI service's main window does:
// a double click sends the double-click command, a right-button release
// opens the menu with its first item as the default.
class TrayOwner {
public:
    TrayOwner() {
        CreateParams p;
        p.className = "traytestowner";
        p.title = "owner";
        p.proc = [this](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
            if (msg == kTrayMessage && w == 0) {
                if (l == tray::kLButtonDoubleClick) SendMessage(h, tray::kCommand, kDoubleClickCommand, 0);
                if (l == tray::kRButtonUp) {
                    tray::TrackMenu(h, {{50001, "Open"}, {0, ""}, {50003, "Help"}, {50006, "Exit"}}, 0);
                }
                return 1;
            }
            if (msg == tray::kCommand) {
                commands.push_back(static_cast<uint32_t>(w & 0xFFFF));
                return 0;
            }
            return DefWindowProc(h, msg, w, l);
        };
        hwnd = CreateWindow(p);
    }
    ~TrayOwner() { DestroyWindow(hwnd); }
    void Pump() {
        Msg m;
        while (PeekMessage(&m, hwnd, 0, 0, kPmRemove)) DispatchMessage(m);
    }
    Hwnd hwnd = 0;
    std::vector<uint32_t> commands;
};

TEST(Tray, ActionsReachTheOwnerAsCallbackAndCommands) {
    pelmora::test::ScopedStateRoot root;
    TrayOwner owner;
    ASSERT_NE(owner.hwnd, 0u);
    tray::Icon icon{owner.hwnd, 0, kTrayMessage, std::string(200, 't'), {}};
    ASSERT_TRUE(tray::Add(icon));
    EXPECT_FALSE(tray::Add(icon));  // already there
    auto shown = tray::recorder::Find(owner.hwnd, 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->tip.size(), tray::kMaxTip);
    icon.tip = "ozzo DIVUVEZ";
    EXPECT_TRUE(tray::Modify(icon));
    EXPECT_EQ(tray::recorder::Find(owner.hwnd, 0)->tip, "ozzo DIVUVEZ");

    EXPECT_TRUE(tray::recorder::DoubleClick(owner.hwnd, 0));
    EXPECT_EQ(owner.commands, std::vector<uint32_t>{kDoubleClickCommand});

    EXPECT_TRUE(tray::recorder::RightClick(owner.hwnd, 0));
    auto menu = tray::recorder::CurrentMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->owner, owner.hwnd);
    EXPECT_EQ(menu->defaultPosition, 0);
    EXPECT_EQ(menu->items.size(), 4u);
    EXPECT_FALSE(tray::recorder::Choose(0));      // the separator
    EXPECT_FALSE(tray::recorder::Choose(12345));  // not on the menu
    EXPECT_TRUE(tray::recorder::Choose(50003));
    EXPECT_FALSE(tray::recorder::CurrentMenu());
    owner.Pump();  // the choice is posted
    EXPECT_EQ(owner.commands, (std::vector<uint32_t>{kDoubleClickCommand, 50003}));

    EXPECT_FALSE(tray::recorder::DoubleClick(owner.hwnd, 7));  // no such icon
    EXPECT_TRUE(tray::Remove(owner.hwnd, 0));
    EXPECT_FALSE(tray::Remove(owner.hwnd, 0));
    EXPECT_FALSE(tray::recorder::Find(owner.hwnd, 0));
}

// An Xvfb server of our own that picks a free display itself (-displayfd)
// and ends with the test process.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (!std::filesystem::exists("/usr/bin/Xvfb") || ::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                    "640x480x24", "-extension", "GLX", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The display number arrives once the server takes connections; end
        // of file means it has ended.
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(Tray, DesktopIconShowsAndReportsMouseActions) {
    pelmora::test::ScopedStateRoot root;
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELMORA_HEADLESS");

    TrayOwner owner;
    ASSERT_NE(owner.hwnd, 0u);
    picture::Image image{16, 12, std::vector<uint32_t>(16 * 12, 0xFF2080C0u)};
    ASSERT_TRUE(tray::Add({owner.hwnd, 0, kTrayMessage, std::string(200, 'd'), image}));
    auto shown = tray::desktop::Find(owner.hwnd, 0);
    ASSERT_TRUE(shown) << "no status icon with a display";
    EXPECT_EQ(shown->tip, std::string(tray::kMaxTip, 'd'));
    EXPECT_EQ(shown->imageWidth, 16);
    EXPECT_TRUE(shown->visible);

    ASSERT_TRUE(tray::Modify({owner.hwnd, 0, kTrayMessage, "ozzo DIVUVEZ", {}}));
    shown = tray::desktop::Find(owner.hwnd, 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->tip, "ozzo DIVUVEZ");
    EXPECT_EQ(shown->imageWidth, 0);  // no picture: the stock icon

    // The owner's TrayOwner proc turns the callback message into commands
    // and a menu, so what it records shows what the icon delivered.
    ASSERT_TRUE(tray::desktop::Button(owner.hwnd, 0, tray::desktop::ButtonEvent::kLeftDoublePress));
    EXPECT_EQ(owner.commands, std::vector<uint32_t>{kDoubleClickCommand});
    ASSERT_TRUE(tray::desktop::Button(owner.hwnd, 0, tray::desktop::ButtonEvent::kRightRelease));
    EXPECT_EQ(tray::desktop::MenuDefault(), "Open");
    EXPECT_FALSE(tray::desktop::ChooseFromMenu(0));  // the separator
    ASSERT_TRUE(tray::desktop::ChooseFromMenu(50006));
    owner.Pump();  // the choice is posted
    EXPECT_EQ(owner.commands, (std::vector<uint32_t>{kDoubleClickCommand, 50006}));
    tray::recorder::Dismiss();

    EXPECT_TRUE(tray::Remove(owner.hwnd, 0));
    EXPECT_FALSE(tray::desktop::Find(owner.hwnd, 0));
    EXPECT_FALSE(tray::desktop::Button(owner.hwnd, 0, tray::desktop::ButtonEvent::kLeftDoublePress));
    EXPECT_EQ(owner.commands.size(), 2u);
    unsetenv("DISPLAY");
}

}  // namespace
