#include "plat/tray.h"

#include <algorithm>
#include <mutex>

namespace plat::tray {

namespace {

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
    std::lock_guard<std::mutex> lock(s.mu);
    if (FindIcon(s, icon.owner, icon.id) != s.icons.end()) return false;
    s.icons.push_back(Trimmed(icon));
    return true;
}

bool Modify(const Icon& icon) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = FindIcon(s, icon.owner, icon.id);
    if (it == s.icons.end()) return false;
    *it = Trimmed(icon);
    return true;
}

bool Remove(Hwnd owner, uint32_t id) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = FindIcon(s, owner, id);
    if (it == s.icons.end()) return false;
    s.icons.erase(it);
    return true;
}

bool TrackMenu(Hwnd owner, const std::vector<MenuItem>& items, int defaultPosition) {
    if (!IsWindow(owner) || items.empty()) return false;
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mu);
    int position = defaultPosition >= 0 && defaultPosition < static_cast<int>(items.size()) ? defaultPosition : -1;
    s.menu = recorder::OpenMenu{owner, items, position};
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

}  // namespace plat::tray
