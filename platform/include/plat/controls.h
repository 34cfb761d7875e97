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
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/window.h"

namespace plat::controls {

// The chosen folder (as typed or scripted); nullopt when cancelled or empty.
std::optional<std::string> ChooseFolder(Hwnd owner, const std::string& title, const std::string& initial = {});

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
    void AddCheck(const std::string& name, const std::string& label, uint32_t command, bool checked);
    bool Checked(const std::string& name) const;

    // --- the user's (a test's) side
    std::optional<std::string> Text(const std::string& name) const;
    std::optional<std::pair<int, int>> Bar(const std::string& name) const;  // position, range
    // Names of the check-box rows, in the order they were added.
    std::vector<std::string> CheckRows() const;
    // False for an unknown or disabled button.
    bool Click(const std::string& name);
    // Sets a check box; posts its command when the state changes.
    bool Tick(const std::string& name, bool checked);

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
    };

    Hwnd owner_;
    std::string title_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, std::pair<int, int>> bars_;
    std::map<std::string, Button> buttons_;
    std::vector<std::pair<std::string, Check>> checks_;
};

}  // namespace plat::controls
