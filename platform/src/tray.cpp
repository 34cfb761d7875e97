#include "plat/tray.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "plat/dialogs.h"
#include "plat/module.h"

namespace plat::tray {

namespace {

using NotifyFn = void (*)(uintptr_t, uint32_t, uintptr_t, intptr_t, int);
using SetNotifyFn = void (*)(NotifyFn);
using ShowFn = int (*)(uintptr_t, uint32_t, uint32_t, const char*, const uint32_t*, int, int);
using RemoveFn = int (*)(uintptr_t, uint32_t);
using MenuFn = int (*)(uintptr_t, const uint32_t*, const char* const*, int, int);
using ProbeFn = int (*)(uintptr_t, uint32_t, char*, int, int*, int*);
using ButtonFn = int (*)(uintptr_t, uint32_t, int, int, int);
using MenuProbeFn = int (*)(uint32_t, int, char*, int);

struct Helper {
    ShowFn add = nullptr;
    ShowFn modify = nullptr;
    RemoveFn remove = nullptr;
    MenuFn menu = nullptr;
    ProbeFn probe = nullptr;
    ButtonFn button = nullptr;
    MenuProbeFn menuProbe = nullptr;
};

// Mouse actions and menu choices from the GTK half, as Windows delivers them.
void FromDesktop(uintptr_t owner, uint32_t message, uintptr_t w, intptr_t l, int post) {
    if (post != 0) {
        PostMessage(owner, message, w, l);
    } else {
        SendMessage(owner, message, w, l);
    }
}

// The GTK half of the tray when a display is present (and not headless);
// null otherwise, and the recorder alone serves.
const Helper* Desktop() {
    if (!DialogsHaveDisplay()) return nullptr;
    static std::once_flag once;
    static Helper helper;
    static bool loaded = false;
    std::call_once(once, [] {
        auto self = ModulePathFromAddress(reinterpret_cast<const void*>(&Desktop));
        void* dl = dlopen((self.parent_path() / "libplatform_gtk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) return;
        auto setNotify = reinterpret_cast<SetNotifyFn>(dlsym(dl, "plat_gtk_tray_set_notify"));
        helper.add = reinterpret_cast<ShowFn>(dlsym(dl, "plat_gtk_tray_add"));
        helper.modify = reinterpret_cast<ShowFn>(dlsym(dl, "plat_gtk_tray_modify"));
        helper.remove = reinterpret_cast<RemoveFn>(dlsym(dl, "plat_gtk_tray_remove"));
        helper.menu = reinterpret_cast<MenuFn>(dlsym(dl, "plat_gtk_tray_menu"));
        helper.probe = reinterpret_cast<ProbeFn>(dlsym(dl, "plat_gtk_tray_probe"));
        helper.button = reinterpret_cast<ButtonFn>(dlsym(dl, "plat_gtk_tray_button"));
        helper.menuProbe = reinterpret_cast<MenuProbeFn>(dlsym(dl, "plat_gtk_tray_menu_probe"));
        loaded = setNotify != nullptr && helper.add != nullptr && helper.modify != nullptr &&
                 helper.remove != nullptr && helper.menu != nullptr && helper.probe != nullptr &&
                 helper.button != nullptr && helper.menuProbe != nullptr;
        if (loaded) setNotify(&FromDesktop);
    });
    return loaded ? &helper : nullptr;
}

bool Pictured(const picture::Image& image) {
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() == static_cast<size_t>(image.width) * image.height;
}

void ShowOnDesktop(ShowFn show, const Icon& icon) {
    bool pictured = Pictured(icon.image);
    show(icon.owner, icon.id, icon.callbackMessage, icon.tip.c_str(), pictured ? icon.image.pixels.data() : nullptr,
         pictured ? icon.image.width : 0, pictured ? icon.image.height : 0);
}

struct State {
    std::mutex mu;
    std::vector<Icon> icons;
    std::optional<recorder::OpenMenu> menu;
};

State& TheState() {
    static auto* state = new State;  // never destroyed: owners may remove icons during exit
    return *state;
}

std::vector<Icon>::iterator FindIcon(State& s, Hwnd owner, uint32_t id) {
    return std::find_if(s.icons.begin(), s.icons.end(),
                        [&](const Icon& i) { return i.owner == owner && i.id == id; });
}

Icon Trimmed(const Icon& icon) {
    Icon copy = icon;
    if (copy.tip.size() > kMaxTip) copy.tip.resize(kMaxTip);
    return copy;
}

bool Notify(Hwnd owner, uint32_t id, uint32_t mouseMessage) {
    uint32_t callback = 0;
    {
        State& s = TheState();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = FindIcon(s, owner, id);
        if (it == s.icons.end()) return false;
        callback = it->callbackMessage;
    }
    SendMessage(owner, callback, id, static_cast<intptr_t>(mouseMessage));
    return true;
}

}  // namespace

bool Add(const Icon& icon) {
    if (!IsWindow(icon.owner)) return false;
    State& s = TheState();
    Icon shown = Trimmed(icon);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (FindIcon(s, icon.owner, icon.id) != s.icons.end()) return false;
        s.icons.push_back(shown);
    }
    // Outside the lock: GTK's pump may deliver a click whose owner calls back in.
    if (const Helper* desktop = Desktop()) ShowOnDesktop(desktop->add, shown);
    return true;
}

bool Modify(const Icon& icon) {
    State& s = TheState();
    Icon shown = Trimmed(icon);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = FindIcon(s, icon.owner, icon.id);
        if (it == s.icons.end()) return false;
        *it = shown;
    }
    if (const Helper* desktop = Desktop()) ShowOnDesktop(desktop->modify, shown);
    return true;
}

bool Remove(Hwnd owner, uint32_t id) {
    State& s = TheState();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = FindIcon(s, owner, id);
        if (it == s.icons.end()) return false;
        s.icons.erase(it);
    }
    if (const Helper* desktop = Desktop()) desktop->remove(owner, id);
    return true;
}

bool TrackMenu(Hwnd owner, const std::vector<MenuItem>& items, int defaultPosition) {
    if (!IsWindow(owner) || items.empty()) return false;
    State& s = TheState();
    int position = defaultPosition >= 0 && defaultPosition < static_cast<int>(items.size()) ? defaultPosition : -1;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.menu = recorder::OpenMenu{owner, items, position};
    }
    if (const Helper* desktop = Desktop()) {
        std::vector<uint32_t> commands;
        std::vector<const char*> texts;
        for (const auto& item : items) {
            commands.push_back(item.command);
            texts.push_back(item.text.c_str());
        }
        desktop->menu(owner, commands.data(), texts.data(), static_cast<int>(items.size()), position);
    }
    return true;
}

namespace recorder {

std::optional<Shown> Find(Hwnd owner, uint32_t id) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = FindIcon(s, owner, id);
    if (it == s.icons.end()) return std::nullopt;
    return Shown{it->tip, it->callbackMessage, it->image.width};
}

bool DoubleClick(Hwnd owner, uint32_t id) { return Notify(owner, id, kLButtonDoubleClick); }

bool RightClick(Hwnd owner, uint32_t id) { return Notify(owner, id, kRButtonUp); }

std::optional<OpenMenu> CurrentMenu() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.menu;
}

bool Choose(uint32_t command) {
    Hwnd owner = 0;
    {
        State& s = TheState();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.menu) return false;
        const auto& items = s.menu->items;
        bool found = std::any_of(items.begin(), items.end(),
                                 [&](const MenuItem& i) { return !i.text.empty() && i.command == command; });
        if (!found) return false;
        owner = s.menu->owner;
        s.menu.reset();
    }
    return PostMessage(owner, kCommand, command, 0);
}

void Dismiss() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    s.menu.reset();
}

}  // namespace recorder

namespace desktop {

std::optional<Shown> Find(Hwnd owner, uint32_t id) {
    const Helper* helper = Desktop();
    if (helper == nullptr) return std::nullopt;
    char tip[kMaxTip + 1] = {};
    int width = 0, visible = 0;
    if (helper->probe(owner, id, tip, static_cast<int>(sizeof tip), &width, &visible) == 0) return std::nullopt;
    return Shown{tip, width, visible != 0};
}

bool Button(Hwnd owner, uint32_t id, ButtonEvent event) {
    const Helper* helper = Desktop();
    if (helper == nullptr) return false;
    switch (event) {
        case ButtonEvent::kLeftDoublePress:
            return helper->button(owner, id, 1, 0, 1) != 0;
        case ButtonEvent::kRightRelease:
            return helper->button(owner, id, 0, 1, 3) != 0;
    }
    return false;
}

std::optional<std::string> MenuDefault() {
    const Helper* helper = Desktop();
    char text[256] = {};
    if (helper == nullptr || helper->menuProbe(0, 0, text, static_cast<int>(sizeof text)) == 0) return std::nullopt;
    return std::string(text);
}

bool ChooseFromMenu(uint32_t command) {
    const Helper* helper = Desktop();
    char text[256] = {};
    return helper != nullptr && helper->menuProbe(command, 1, text, static_cast<int>(sizeof text)) != 0;
}

}  // namespace desktop

}  // namespace plat::tray
