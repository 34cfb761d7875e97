// shapedwindow: an undecorated window that shows a picture in the shape of
// a region (plat/picture.h), moved by dragging its drag area, as skinned
// Windows programs make with SetWindowRgn.
//
// With a display only: the window comes from the GTK helper library
// (libplatform_gtk.so, see plat/dialogs.h) and lives on the calling thread,
// which must be the thread that shows the program's other GTK windows.
// Open gives nullptr without a display (and with PELMORA_HEADLESS=1).
#pragma once

#include <cstdint>
#include <memory>

#include "plat/picture.h"

namespace plat {

class ShapedWindow {
public:
    static std::unique_ptr<ShapedWindow> Open(const picture::Image& image, const picture::Region& shape,
                                              const picture::Rect& dragArea);
    ~ShapedWindow();
    ShapedWindow(const ShapedWindow&) = delete;
    ShapedWindow& operator=(const ShapedWindow&) = delete;

    // The X11 window id once the window is shown (0 on other displays);
    // handles pending events first.
    unsigned long NativeId();

private:
    explicit ShapedWindow(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace plat
