#include "plat/shapedwindow.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/dialogs.h"
#include "plat/module.h"

namespace plat {

namespace {

using OpenFn = void* (*)(const uint32_t*, int, int, const int*, int, const int*);
using NativeFn = unsigned long (*)(void*);
using CloseFn = void (*)(void*);

struct Helper {
    OpenFn open = nullptr;
    NativeFn native = nullptr;
    CloseFn close = nullptr;
};

// The GTK helper's shaped-window functions, loaded once; null without a display.
const Helper* LoadHelper() {
    static std::once_flag once;
    static Helper helper;
    static bool loaded = false;
    std::call_once(once, [] {
        auto self = ModulePathFromAddress(reinterpret_cast<const void*>(&LoadHelper));
        void* dl = dlopen((self.parent_path() / "libplatform_gtk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) return;
        helper.open = reinterpret_cast<OpenFn>(dlsym(dl, "plat_gtk_shaped_open"));
        helper.native = reinterpret_cast<NativeFn>(dlsym(dl, "plat_gtk_shaped_native"));
        helper.close = reinterpret_cast<CloseFn>(dlsym(dl, "plat_gtk_shaped_close"));
        loaded = helper.open != nullptr && helper.native != nullptr && helper.close != nullptr;
    });
    return loaded ? &helper : nullptr;
}

}  // namespace

std::unique_ptr<ShapedWindow> ShapedWindow::Open(const picture::Image& image, const picture::Region& shape,
                                                 const picture::Rect& dragArea) {
    if (!DialogsHaveDisplay()) return nullptr;
    const Helper* helper = LoadHelper();
    if (helper == nullptr || image.pixels.size() != static_cast<size_t>(image.width) * image.height) return nullptr;
    std::vector<int> rects;
    rects.reserve(shape.size() * 4);
    for (const auto& r : shape) rects.insert(rects.end(), {r.x, r.y, r.width, r.height});
    int drag[4] = {dragArea.x, dragArea.y, dragArea.width, dragArea.height};
    void* handle = helper->open(image.pixels.data(), image.width, image.height, rects.data(),
                                static_cast<int>(shape.size()), drag);
    if (handle == nullptr) return nullptr;
    return std::unique_ptr<ShapedWindow>(new ShapedWindow(handle));
}

ShapedWindow::~ShapedWindow() {
    if (const Helper* helper = LoadHelper()) helper->close(handle_);
}

unsigned long ShapedWindow::NativeId() {
    const Helper* helper = LoadHelper();
    return helper != nullptr ? helper->native(handle_) : 0;
}

}  // namespace plat
