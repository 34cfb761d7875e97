#include "plat/controls.h"

#include <algorithm>

#include "plat/dialogs.h"

namespace plat::controls {

namespace {

constexpr uint32_t kCommand = 0x0111;  // WM_COMMAND

std::mutex& RegistryMutex() {
    static std::mutex mu;
    return mu;
}

std::vector<ControlWindow*>& Live() {
    static auto* live = new std::vector<ControlWindow*>;
    return *live;
}

}  // namespace

std::optional<std::string> ChooseFolder(Hwnd owner, const std::string& title, const std::string& initial) {
    auto answer = ChooseFolderBox(owner, title, initial);
    if (!answer || answer->empty()) return std::nullopt;
    return answer;
}

ControlWindow::ControlWindow(Hwnd owner, std::string title) : owner_(owner), title_(std::move(title)) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Live().push_back(this);
}

ControlWindow::~ControlWindow() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& live = Live();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

ControlWindow* ControlWindow::Find(const std::string& title) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& live = Live();
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
        if ((*it)->title_ == title) return *it;
    }
    return nullptr;
}

void ControlWindow::SetText(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_[name] = text;
}

void ControlWindow::SetBar(const std::string& name, int position, int range) {
    std::lock_guard<std::mutex> lock(mu_);
    bars_[name] = {std::clamp(position, 0, std::max(range, 0)), range};
}

void ControlWindow::AddButton(const std::string& name, const std::string& label, uint32_t command, bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    buttons_[name] = Button{label, command, enabled};
}

void ControlWindow::EnableButton(const std::string& name, bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = buttons_.find(name); it != buttons_.end()) it->second.enabled = enabled;
}

void ControlWindow::AddCheck(const std::string& name, const std::string& label, uint32_t command, bool checked) {
    std::lock_guard<std::mutex> lock(mu_);
    checks_.emplace_back(name, Check{label, command, checked});
}

bool ControlWindow::Checked(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [n, c] : checks_) {
        if (n == name) return c.checked;
    }
    return false;
}

std::optional<std::string> ControlWindow::Text(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = texts_.find(name); it != texts_.end()) return it->second;
    if (auto it = buttons_.find(name); it != buttons_.end()) return it->second.label;
    for (const auto& [n, c] : checks_) {
        if (n == name) return c.label;
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> ControlWindow::Bar(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = bars_.find(name); it != bars_.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> ControlWindow::CheckRows() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> names;
    for (const auto& [n, c] : checks_) names.push_back(n);
    return names;
}

bool ControlWindow::Click(const std::string& name) {
    uint32_t command = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = buttons_.find(name);
        if (it == buttons_.end() || !it->second.enabled) return false;
        command = it->second.command;
    }
    return PostMessage(owner_, kCommand, command, 0);
}

bool ControlWindow::Tick(const std::string& name, bool checked) {
    uint32_t command = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find_if(checks_.begin(), checks_.end(), [&](const auto& row) { return row.first == name; });
        if (it == checks_.end()) return false;
        if (it->second.checked == checked) return true;
        it->second.checked = checked;
        command = it->second.command;
    }
    return PostMessage(owner_, kCommand, command, 0);
}

}  // namespace plat::controls
