// The X server's test extension for pointer input (kept apart: the X
// headers' macros clash with other headers).
#pragma once

#include <functional>
#include <string>

namespace pmstart::test {

// Moves the pointer to screen coordinates, presses or releases button 1;
// each is flushed to the server of GDK's default display.
void FakeMotion(int x, int y);
void FakeButton(bool down);

// A user at the keyboard, on a connection of its own (any thread).
class KeyUser {
public:
    KeyUser();
    ~KeyUser();
    KeyUser(const KeyUser&) = delete;
    KeyUser& operator=(const KeyUser&) = delete;

    // Types a key (a GDK key value, the same numbers as X key symbols).
    void Key(unsigned keyval);
    // Waits until the window with the keyboard satisfies `ok`.
    bool WaitForFocus(const std::function<bool(unsigned long)>& ok);
    // The top-level window that takes the keyboard from `from`: its title
    // and where it is on the screen (window 0 when none did).
    struct Box {
        unsigned long window = 0;
        std::string title;
        int x = 0, y = 0, width = 0, height = 0;
    };
    Box WaitForOtherFocus(unsigned long from);

private:
    void* display_;
};

}  // namespace pmstart::test
