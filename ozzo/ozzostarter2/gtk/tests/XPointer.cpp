#include "XPointer.h"

#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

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

}  // namespace pmstart::test
