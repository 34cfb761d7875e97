// controls: a folder chooser, and a stand-in for windows made of named
// controls that programs without a display show and tests drive.
//
// ChooseFolder is SHBrowseForFolder's use in our programs: a title, a folder
// to start from, the chosen folder or nothing. It asks through the dialogs
// service (plat/dialogs.h ChooseFolderBox): GTK's folder chooser with a
// display, the recorder's scripted answers without one.
//
// A ControlWindow holds the state of a dialog's controls by name: texts, a
// progress bar, buttons and rows of check boxes. The program sets texts and
// the bar; a click on a button or a tick of a check box posts WM_COMMAND
// with the control's command number to the owner window, as the real
// controls would. Tests find a window by its title and click, tick and read.
//
// With a display (plat/dialogs.h DialogsHaveDisplay) a form can also be
// drawn as a GTK window (OpenDisplay): the controls the program placed sit
// at their rectangles, the check rows form a list with a header that
// scrolls when they need more room than it has (a name too long for its
// column ends in an ellipsis and is shown whole in a tooltip), and a
// user's click there acts as Click/ClickRow do, and closing it by the window
// manager posts WM_COMMAND with IDCANCEL (2). The keyboard works as in any
// dialog: Tab moves a visible focus through the buttons, check boxes and
// rows, Space presses the focused button or clicks the focused row, Enter
// presses the default button (Style::kDefault; a focused push button
// itself), and Escape posts IDCANCEL. Boxes owned by the form's owner open
// centred over it. That window lives on the
// program's UI thread: open, show and change the form from that thread, and
// run its messages with MessageLoop so that the window's events are handled
// too. Without a display nothing is drawn and the form works as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/picture.h"
#include "plat/window.h"

namespace plat::controls {

// The chosen folder (as typed or scripted); nullopt when cancelled or empty.
std::optional<std::string> ChooseFolder(Hwnd owner, const std::string& title, const std::string& initial = {});

// The calling thread's message loop: GetMessage and DispatchMessage until
// WM_QUIT (its exit code is returned); while forms are drawn on a display,
// their window events are handled between the messages.
int MessageLoop();

// Colours of a drawn progress bar (0x00RRGGBB): the filled part and the rest.
inline constexpr uint32_t kBarFill = 0x3399FF;
inline constexpr uint32_t kBarTrough = 0xFFFFFF;
// Drawn push buttons fill exactly the rectangle they were placed at, square,
// with a one-pixel edge of this colour (0x00RRGGBB).
inline constexpr uint32_t kButtonEdge = 0x5B6478;

// Layout of the drawn check rows: a header line, then one line per row.
inline constexpr int kListHeaderHeight = 20;
inline constexpr int kListRowHeight = 20;

class ControlWindow {
public:
    // Registers the window under `title` until it is destroyed.
    ControlWindow(Hwnd owner, std::string title);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    // --- the program's side
    void SetText(const std::string& name, const std::string& text);
    void SetBar(const std::string& name, int position, int range);
    void AddButton(const std::string& name, const std::string& label, uint32_t command, bool enabled = true);
    void EnableButton(const std::string& name, bool enabled);
    // Whether the drawn button can be pressed (mouse and keys); Click is
    // unaffected, so that the program's own rule (a box, say) still answers
    // a click that comes by another road.
    void ShowButtonEnabled(const std::string& name, bool enabled);
    // A check row. `label` holds its column texts separated by tabs; a
    // click on the row posts `clickCommand` when it is not 0 (the program
    // decides the tick), else flips the tick.
    void AddCheck(const std::string& name, const std::string& label, uint32_t command, bool checked,
                  uint32_t clickCommand = 0);
    bool Checked(const std::string& name) const;

    // --- the drawn window (with a display only); place controls first.
    // A button drawn as a push button, the dialog's default push button, or
    // an automatic check box.
    enum class Style { kPlain, kDefault, kCheckBox };
    struct Display {
        int width = 0, height = 0;
        bool decorated = true;         // caption and border
        picture::Image background;     // drawn under the controls; empty: none
        picture::Region shape;         // the window's shape; empty: all of it
        // The colour (0x00RRGGBB) of the texts the program placed, for a
        // background on which the theme's would not stand out; none: the theme's.
        std::optional<uint32_t> textColour;
    };
    void Place(const std::string& name, const picture::Rect& rect, Style style = Style::kPlain);
    // Where the check rows go, with the x offsets of their columns (the
    // header's texts are the text "columns", separated by tabs).
    void PlaceRows(const picture::Rect& rect, std::vector<int> columns);
    // Opens the window (hidden); false without a display.
    bool OpenDisplay(const Display& display);
    void ShowDisplay(bool shown);
    bool HasDisplay() const { return display_ != nullptr; }
    // The X11 id of the drawn window once it has been shown, else 0; any
    // thread may ask.
    unsigned long DisplayId() const { return displayId_.load(); }
    // Where a control (or a check row) is drawn, in window coordinates. The
    // rows scroll inside the list when there are more than it has room for:
    // a row's place is the one it has with the list scrolled to its top.
    std::optional<picture::Rect> Placement(const std::string& name) const;

    // --- the user's (a test's) side
    std::optional<std::string> Text(const std::string& name) const;
    std::optional<std::pair<int, int>> Bar(const std::string& name) const;  // position, range
    // Names of the check-box rows, in the order they were added.
    std::vector<std::string> CheckRows() const;
    // False for an unknown or disabled button.
    bool Click(const std::string& name);
    // Sets a check box; posts its command when the state changes.
    bool Tick(const std::string& name, bool checked);
    // A click on a check row (see AddCheck).
    bool ClickRow(const std::string& name);

    const std::string& title() const { return title_; }
    Hwnd owner() const { return owner_; }

    // The live window with this title (the newest); null when none.
    static ControlWindow* Find(const std::string& title);

private:
    struct Button {
        std::string label;
        uint32_t command = 0;
        bool enabled = true;
    };
    struct Check {
        std::string label;
        uint32_t command = 0;
        bool checked = false;
        uint32_t clickCommand = 0;
    };
    struct Placed {
        picture::Rect rect;
        Style style = Style::kPlain;
    };
    // The drawn window's side; on the UI thread.
    void DrawControl(const std::string& name);
    void DrawRow(size_t index);
    static void OnDisplayClick(void* context, const char* name);

    Hwnd owner_;
    std::string title_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, std::pair<int, int>> bars_;
    std::map<std::string, Button> buttons_;
    std::vector<std::pair<std::string, Check>> checks_;
    std::map<std::string, Placed> placed_;
    std::optional<picture::Rect> rows_;
    std::vector<int> columns_;
    void* display_ = nullptr;  // the GTK window, UI thread only
    std::atomic<unsigned long> displayId_{0};
};

}  // namespace plat::controls
