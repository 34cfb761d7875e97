#include "XPointer.h"

#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace pmstart::test {
namespace {
Display* X() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

void FakeMotion(int x, int y) {
    XTestFakeMotionEvent(X(), -1, x, y, CurrentTime);
    XFlush(X());
}

void FakeButton(bool down) {
    XTestFakeButtonEvent(X(), 1, down ? True : False, CurrentTime);
    XFlush(X());
}

namespace {
Display* Own(void* d) { return static_cast<Display*>(d); }

bool Poll(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Window Focused(Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus;
}
}  // namespace

KeyUser::KeyUser() : display_(XOpenDisplay(std::getenv("DISPLAY"))) {}

KeyUser::~KeyUser() {
    if (display_ != nullptr) XCloseDisplay(Own(display_));
}

void KeyUser::Key(unsigned keyval) {
    Display* d = Own(display_);
    const KeyCode code = XKeysymToKeycode(d, keyval);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
}

bool KeyUser::WaitForFocus(const std::function<bool(unsigned long)>& ok) {
    return display_ != nullptr && Poll([&] { return ok(Focused(Own(display_))); });
}

KeyUser::Box KeyUser::WaitForOtherFocus(unsigned long from) {
    Box box;
    Display* d = Own(display_);
    if (d == nullptr) return box;
    Window w = 0;
    if (!Poll([&] {
            w = Focused(d);
            return w != from && w > 1;  // 0: none, 1: PointerRoot
        })) {
        return box;
    }
    box.window = w;
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
        box.title = name;
        XFree(name);
    }
    XWindowAttributes a{};
    Window child = 0;
    if (XGetWindowAttributes(d, w, &a) != 0) {
        XTranslateCoordinates(d, w, a.root, 0, 0, &box.x, &box.y, &child);
        box.width = a.width;
        box.height = a.height;
    }
    return box;
}

}  // namespace pmstart::test
