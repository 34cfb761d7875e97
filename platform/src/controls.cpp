#include "plat/controls.h"

#include <dlfcn.h>

#include <algorithm>

#include "plat/dialogs.h"
#include "plat/module.h"

namespace plat::controls {

namespace {

constexpr uint32_t kCommand = 0x0111;  // WM_COMMAND
constexpr uint32_t kIdCancel = 2;      // IDCANCEL

std::mutex& RegistryMutex() {
    static std::mutex mu;
    return mu;
}

std::vector<ControlWindow*>& Live() {
    static auto* live = new std::vector<ControlWindow*>;
    return *live;
}

// The GTK helper's form functions (platform/gtk/form_gtk.cpp), loaded once.
using ClickFn = void (*)(void*, const char*);
struct Helper {
    void* (*open)(const char*, int, int, int, const uint32_t*, int, int, const int*, int, int, ClickFn,
                  void*) = nullptr;
    void (*add)(void*, int, const char*, const char*, int, int, int, int, const int*, int) = nullptr;
    void (*setText)(void*, const char*, const char*) = nullptr;
    void (*setBar)(void*, const char*, double) = nullptr;
    void (*setCheck)(void*, const char*, int) = nullptr;
    void (*enable)(void*, const char*, int) = nullptr;
    void (*show)(void*, int) = nullptr;
    unsigned long (*native)(void*) = nullptr;
    void (*close)(void*) = nullptr;
    void (*wait)(int, int) = nullptr;
};

// Kinds of the helper's add (form_gtk.cpp).
enum Kind : int {
    kLabel = 0,
    kButton = 1,
    kCheckButton = 2,
    kBar = 3,
    kListFrame = 4,
    kRow = 5,
    kHeader = 6,
    kDefaultButton = 7,
};

template <typename Fn>
bool Bind(void* dl, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(dl, name));
    return *fn != nullptr;
}

const Helper* LoadHelper() {
    static std::once_flag once;
    static Helper helper;
    static bool loaded = false;
    std::call_once(once, [] {
        auto self = ModulePathFromAddress(reinterpret_cast<const void*>(&LoadHelper));
        void* dl = dlopen((self.parent_path() / "libplatform_gtk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) return;
        loaded = Bind(dl, "plat_gtk_form_open", &helper.open) && Bind(dl, "plat_gtk_form_add", &helper.add) &&
                 Bind(dl, "plat_gtk_form_set_text", &helper.setText) &&
                 Bind(dl, "plat_gtk_form_set_bar", &helper.setBar) &&
                 Bind(dl, "plat_gtk_form_set_check", &helper.setCheck) &&
                 Bind(dl, "plat_gtk_form_enable", &helper.enable) && Bind(dl, "plat_gtk_form_show", &helper.show) &&
                 Bind(dl, "plat_gtk_form_native", &helper.native) && Bind(dl, "plat_gtk_form_close", &helper.close) &&
                 Bind(dl, "plat_gtk_wait", &helper.wait);
    });
    return loaded ? &helper : nullptr;
}

// Drawn forms open in this process; the message loop serves GTK meanwhile.
std::atomic<int> g_drawn{0};

// Where check row `index` is drawn while the list is scrolled to its top:
// inside the list's one-pixel edge, under its header.
picture::Rect RowRect(const picture::Rect& rows, size_t index) {
    return picture::Rect{rows.x + 1, rows.y + 1 + kListHeaderHeight + static_cast<int>(index) * kListRowHeight,
                         rows.width - 2, kListRowHeight};
}

}  // namespace

int MessageLoop() {
    Msg msg;
    for (;;) {
        const Helper* helper = g_drawn.load() > 0 ? LoadHelper() : nullptr;
        if (helper == nullptr) {
            if (!GetMessage(&msg)) return static_cast<int>(msg.wParam);
            DispatchMessage(msg);
            continue;
        }
        while (PeekMessage(&msg)) {
            if (msg.message == wm::kQuit) return static_cast<int>(msg.wParam);
            DispatchMessage(msg);
        }
        if (g_drawn.load() > 0) helper->wait(MessageQueueFd(), NextTimerDueMs());
    }
}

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
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto& live = Live();
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    if (display_ != nullptr) {
        if (displayId_.load() != 0) SetShownWindow(owner_, 0);
        LoadHelper()->close(display_);
        --g_drawn;
    }
}

void ControlWindow::Place(const std::string& name, const picture::Rect& rect, Style style) {
    std::lock_guard<std::mutex> lock(mu_);
    placed_[name] = Placed{rect, style};
}

void ControlWindow::PlaceRows(const picture::Rect& rect, std::vector<int> columns) {
    std::lock_guard<std::mutex> lock(mu_);
    rows_ = rect;
    columns_ = std::move(columns);
}

std::optional<picture::Rect> ControlWindow::Placement(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = placed_.find(name); it != placed_.end()) return it->second.rect;
    if (!rows_) return std::nullopt;
    for (size_t i = 0; i < checks_.size(); ++i) {
        if (checks_[i].first == name) return RowRect(*rows_, i);
    }
    return std::nullopt;
}

bool ControlWindow::OpenDisplay(const Display& display) {
    if (display_ != nullptr) return true;
    if (!DialogsHaveDisplay()) return false;
    const Helper* helper = LoadHelper();
    if (helper == nullptr) return false;
    const picture::Image& image = display.background;
    const bool picture = image.width > 0 && image.height > 0 &&
                         image.pixels.size() == static_cast<size_t>(image.width) * image.height;
    std::vector<int> shape;
    for (const auto& r : display.shape) shape.insert(shape.end(), {r.x, r.y, r.width, r.height});
    display_ = helper->open(title_.c_str(), display.width, display.height, display.decorated ? 1 : 0,
                            picture ? image.pixels.data() : nullptr, picture ? image.width : 0,
                            picture ? image.height : 0, shape.data(), static_cast<int>(display.shape.size()),
                            display.textColour ? static_cast<int>(*display.textColour & 0xFFFFFFu) : -1,
                            &ControlWindow::OnDisplayClick, this);
    if (display_ == nullptr) return false;
    ++g_drawn;
    std::vector<std::string> names;
    std::optional<picture::Rect> rows;
    std::vector<int> columns;
    std::string header;
    size_t rowCount = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [name, p] : placed_) names.push_back(name);
        rows = rows_;
        columns = columns_;
        if (auto it = texts_.find("columns"); it != texts_.end()) header = it->second;
        rowCount = checks_.size();
    }
    if (rows) {
        helper->add(display_, kListFrame, "", "", rows->x, rows->y, rows->width, rows->height, nullptr, 0);
        helper->add(display_, kHeader, "", header.c_str(), rows->x, rows->y, rows->width, kListHeaderHeight,
                    columns.data(), static_cast<int>(columns.size()));
    }
    for (const std::string& name : names) DrawControl(name);
    for (size_t i = 0; i < rowCount; ++i) DrawRow(i);
    return true;
}

void ControlWindow::DrawControl(const std::string& name) {
    const Helper* helper = LoadHelper();
    int kind = kLabel;
    std::string text;
    Placed where;
    std::optional<std::pair<int, int>> bar;
    bool enabled = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        where = placed_.at(name);
        if (auto b = buttons_.find(name); b != buttons_.end()) {
            kind = where.style == Style::kCheckBox  ? kCheckButton
                   : where.style == Style::kDefault ? kDefaultButton
                                                    : kButton;
            text = b->second.label;
            enabled = b->second.enabled;
        } else if (auto r = bars_.find(name); r != bars_.end()) {
            kind = kBar;
            bar = r->second;
        } else if (auto t = texts_.find(name); t != texts_.end()) {
            text = t->second;
        }
    }
    const picture::Rect& r = where.rect;
    helper->add(display_, kind, name.c_str(), text.c_str(), r.x, r.y, r.width, r.height, nullptr, 0);
    if (bar) helper->setBar(display_, name.c_str(), bar->second > 0 ? double(bar->first) / bar->second : 0.0);
    if (!enabled) helper->enable(display_, name.c_str(), 0);
}

void ControlWindow::DrawRow(size_t index) {
    const Helper* helper = LoadHelper();
    std::string name, label;
    bool checked = false;
    picture::Rect r;
    std::vector<int> columns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!rows_ || index >= checks_.size()) return;
        name = checks_[index].first;
        label = checks_[index].second.label;
        checked = checks_[index].second.checked;
        r = RowRect(*rows_, index);
        columns = columns_;
    }
    helper->add(display_, kRow, name.c_str(), label.c_str(), r.x, r.y, r.width, r.height, columns.data(),
                static_cast<int>(columns.size()));
    if (checked) helper->setCheck(display_, name.c_str(), 1);
}

void ControlWindow::ShowDisplay(bool shown) {
    if (display_ == nullptr) return;
    const Helper* helper = LoadHelper();
    helper->show(display_, shown ? 1 : 0);
    if (shown && displayId_.load() == 0) {
        displayId_ = helper->native(display_);
        // The program's boxes (owned by the form's owner) open over it.
        if (displayId_.load() != 0) SetShownWindow(owner_, displayId_.load());
    }
}

void ControlWindow::OnDisplayClick(void* context, const char* name) {
    auto* self = static_cast<ControlWindow*>(context);
    if (name == nullptr) {
        // Closed by the window manager: as on Windows, the dialog's cancel.
        PostMessage(self->owner_, kCommand, kIdCancel, 0);
        return;
    }
    const std::string control = name;
    bool row = false;
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        row = std::any_of(self->checks_.begin(), self->checks_.end(),
                          [&](const auto& c) { return c.first == control; });
    }
    if (row) {
        self->ClickRow(control);
    } else {
        self->Click(control);
    }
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
    {
        std::lock_guard<std::mutex> lock(mu_);
        texts_[name] = text;
    }
    if (display_ != nullptr) LoadHelper()->setText(display_, name.c_str(), text.c_str());
}

void ControlWindow::SetBar(const std::string& name, int position, int range) {
    double fraction = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto& bar = bars_[name];
        bar = {std::clamp(position, 0, std::max(range, 0)), range};
        if (range > 0) fraction = static_cast<double>(bar.first) / range;
    }
    if (display_ != nullptr) LoadHelper()->setBar(display_, name.c_str(), fraction);
}

void ControlWindow::AddButton(const std::string& name, const std::string& label, uint32_t command, bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    buttons_[name] = Button{label, command, enabled};
}

void ControlWindow::EnableButton(const std::string& name, bool enabled) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = buttons_.find(name); it != buttons_.end()) it->second.enabled = enabled;
    }
    if (display_ != nullptr) LoadHelper()->enable(display_, name.c_str(), enabled ? 1 : 0);
}

void ControlWindow::ShowButtonEnabled(const std::string& name, bool enabled) {
    if (display_ != nullptr) LoadHelper()->enable(display_, name.c_str(), enabled ? 1 : 0);
}

void ControlWindow::AddCheck(const std::string& name, const std::string& label, uint32_t command, bool checked,
                             uint32_t clickCommand) {
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        checks_.emplace_back(name, Check{label, command, checked, clickCommand});
        index = checks_.size() - 1;
    }
    if (display_ != nullptr) DrawRow(index);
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
    if (display_ != nullptr) LoadHelper()->setCheck(display_, name.c_str(), checked ? 1 : 0);
    // A tick without a command needs no answer.
    return command == 0 || PostMessage(owner_, kCommand, command, 0);
}

bool ControlWindow::ClickRow(const std::string& name) {
    uint32_t click = 0;
    bool checked = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find_if(checks_.begin(), checks_.end(), [&](const auto& row) { return row.first == name; });
        if (it == checks_.end()) return false;
        click = it->second.clickCommand;
        checked = it->second.checked;
    }
    if (click != 0) return PostMessage(owner_, kCommand, click, 0);
    return Tick(name, !checked);
}

}  // namespace plat::controls
