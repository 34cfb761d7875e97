#include "plat/tray.h"

#include <gtest/gtest.h>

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

}  // namespace
