// tray: the notification-area icon, as Shell_NotifyIcon and TrackPopupMenu
// give it on Windows.
//
// An icon belongs to an owner window and an identifier. Mouse actions on it
// reach the owner as its callback message, wParam the identifier and lParam
// the mouse message (kLButtonDoubleClick for a double click, kRButtonUp when
// the right button is released); a command chosen from a menu tracked for
// the owner reaches it as a posted WM_COMMAND with the command number.
//
// With a display (and PELMORA_HEADLESS not 1) each icon is a GtkStatusIcon
// and menus are GTK pop-up menus, from the GTK helper library; its events
// are handled whenever GTK's events are pumped on the calling thread. The
// recorder below keeps every icon and menu as well; without a display it is
// all there is: tests read what is shown and act as the user would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/picture.h"
#include "plat/window.h"

namespace plat::tray {

// Mouse messages and WM_COMMAND (Windows values).
inline constexpr uint32_t kCommand = 0x0111;
inline constexpr uint32_t kLButtonDoubleClick = 0x0203;
inline constexpr uint32_t kRButtonUp = 0x0205;

// Longest tip, as NOTIFYICONDATA holds it (characters without the end).
inline constexpr size_t kMaxTip = 127;

struct Icon {
    Hwnd owner = 0;
    uint32_t id = 0;
    uint32_t callbackMessage = 0;
    std::string tip;       // cut to kMaxTip bytes
    picture::Image image;  // may be empty
};

// NIM_ADD, NIM_MODIFY, NIM_DELETE. Add fails when the owner is not a window
// or the icon exists; Modify and Remove when it does not.
bool Add(const Icon& icon);
bool Modify(const Icon& icon);
bool Remove(Hwnd owner, uint32_t id);

struct MenuItem {
    uint32_t command = 0;
    std::string text;  // empty: a separator
};

// Shows a pop-up menu for `owner` (at the pointer); `defaultPosition` is the
// item drawn as the default (-1: none). The choice, if any, is posted to the
// owner as WM_COMMAND. A new menu replaces one still open.
bool TrackMenu(Hwnd owner, const std::vector<MenuItem>& items, int defaultPosition);

namespace recorder {

struct Shown {
    std::string tip;
    uint32_t callbackMessage = 0;
    int imageWidth = 0;
};
std::optional<Shown> Find(Hwnd owner, uint32_t id);

// The user's actions on an icon: the callback message is sent to the owner
// (from the calling thread, as SendMessage does); false for an unknown icon.
bool DoubleClick(Hwnd owner, uint32_t id);
bool RightClick(Hwnd owner, uint32_t id);

struct OpenMenu {
    Hwnd owner = 0;
    std::vector<MenuItem> items;
    int defaultPosition = -1;
};
std::optional<OpenMenu> CurrentMenu();
// Picks a command of the open menu (closing it); false when no menu is open
// or it has no such item.
bool Choose(uint32_t command);
// Closes the open menu without a choice.
void Dismiss();

}  // namespace recorder

// Test hooks on the desktop icons; empty/false without a display.
namespace desktop {

struct Shown {
    std::string tip;
    int imageWidth = 0;  // 0: the stock icon
    bool visible = false;
};
std::optional<Shown> Find(Hwnd owner, uint32_t id);

enum class ButtonEvent { kLeftDoublePress, kRightRelease };
// Hands the icon a button event as the tray would; false for an unknown icon.
bool Button(Hwnd owner, uint32_t id, ButtonEvent event);

// The open GTK menu's bold (default) item text, empty when none; nullopt
// when no menu is open.
std::optional<std::string> MenuDefault();
// Activates the open GTK menu's item as a click would (the choice is posted
// to the owner); false when no menu is open or it has no such item.
bool ChooseFromMenu(uint32_t command);

}  // namespace desktop

}  // namespace plat::tray
