// ShowWindow over the window service: the show state travels as the
// messages Windows sends for it, so the frame that draws a window (GTK, a
// test's recorder) acts on them in its own process and thread.
#include "plat/host.h"
#include "plat/window.h"

namespace plat {

bool ShowWindow(Hwnd hwnd, int command) {
    if (!IsWindow(hwnd)) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    switch (command) {
        case sw::kMinimize:
            SendMessage(hwnd, wm::kSize, sw::kSizeMinimized, 0);
            break;
        case sw::kRestore:
        case sw::kShowNormal:
            SendMessage(hwnd, wm::kSize, sw::kSizeRestored, 0);
            break;
        case sw::kHide:
            SendMessage(hwnd, wm::kShowWindow, 0, 0);
            break;
        default:
            break;
    }
    return true;
}

}  // namespace plat
