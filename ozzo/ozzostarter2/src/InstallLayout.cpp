#include "ozzostarter2/InstallLayout.h"

#include <cstdio>

#include "ozzostarter2/StarterWindow.h"

namespace pmstart {
namespace {

// Both buttons' bitmaps hold four 63 by 25 frames.
constexpr int kButtonWidth = 63, kButtonHeight = 25;

LayoutControl Static(const char* name, int id, int l, int t, int r, int b, std::string text) {
    LayoutControl c;
    c.name = name;
    c.id = id;
    c.left = l, c.top = t, c.right = r, c.bottom = b;
    c.text = std::move(text);
    return c;
}

LayoutControl Button(const char* name, int id, int bitmap, int x, int y) {
    LayoutControl c;
    c.name = name;
    c.kind = LayoutControl::kButton;
    c.id = id;
    c.bitmap = bitmap;
    c.left = x, c.top = y, c.right = x + kButtonWidth - 1, c.bottom = y + kButtonHeight - 1;
    return c;
}

}  // namespace

std::vector<LayoutControl> BuildLayout(int n) {
    switch (n) {
    case 0:
        return {Static("MSG1", 4112, 85, 55, 305, 108, LoadString(143)),
                Button("BTN_STARTINSTALL", 4142, 296, 96, 156), Button("BTN_CANCEL", 4121, 298, 164, 156)};
    case 1: {
        LayoutControl bar = Static("PROGRESS1", 4115, 24, 90, 297, 100, "TotalDownload");
        bar.kind = LayoutControl::kProgress;
        return {Static("STC_MESSAGE", 4113, 25, 47, 350, 87, "We're now installing a game on your computer."),
                Button("BTN_CANCEL", 4114, 298, 130, 156), bar,
                Static("STC_LEFTTIME", 4116, 30, 130, 190, 150, {}),
                Static("STC_NETWORKSPEED", 4117, 217, 130, 367, 150, {})};
    }
    case 2:
        return {Static("MSG1", 4112, 85, 55, 305, 108, {}), Button("BTN_CANCEL", 4142, 298, 130, 156)};
    case 3:
        return {Static("MSG1", 4112, 85, 55, 305, 108, LoadString(281))};
    default:
        return {};
    }
}

void InstallLayout::Switch(int n) {
    layout_ = n;
    controls_ = BuildLayout(n);
    shown_ = true;
}

InstallLayout::Effect InstallLayout::Apply(uint32_t wParam, const char* text) {
    const int low = static_cast<int>(wParam & 0xFFFF);
    const uint32_t high = wParam >> 16;
    auto textOf = [&] { return text ? std::string(text) : LoadString(low).substr(0, 259); };
    switch (high) {
    case 0:
        Switch(low);
        return Effect::kSwitched;
    case 1:
        shown_ = true;
        showMode_ = low;
        return Effect::kShown;
    case 2: {
        if (layout_ != 2) Switch(2);
        LayoutControl* c = Find("MSG1");
        if (!c) return Effect::kNone;
        c->text = textOf();
        return Effect::kText;
    }
    case 3: {
        LayoutControl* c = Find("STC_MESSAGE");
        if (!c) return Effect::kNone;
        c->text = textOf();
        return Effect::kText;
    }
    default:
        return Effect::kNone;
    }
}

LayoutControl* InstallLayout::Find(const std::string& name) {
    for (auto& c : controls_)
        if (c.name == name) return &c;
    return nullptr;
}

const LayoutControl* InstallLayout::Find(const std::string& name) const {
    return const_cast<InstallLayout*>(this)->Find(name);
}

std::string InstallLayout::Text(const std::string& name) const {
    const LayoutControl* c = Find(name);
    return c ? c->text : std::string();
}

std::string FormatByteSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    int unit = 0;
    uint64_t divisor = 1024;
    while (unit < 4 && bytes / divisor >= 1024) {
        divisor *= 1024;
        ++unit;
    }
    const uint64_t whole = bytes / divisor;
    const uint64_t hundredths = (bytes % divisor) * 100 / divisor;
    char buffer[48];
    if (whole >= 100)
        std::snprintf(buffer, sizeof buffer, "%llu %s", static_cast<unsigned long long>(whole), units[unit]);
    else if (whole >= 10)
        std::snprintf(buffer, sizeof buffer, "%llu.%llu %s", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>(hundredths / 10), units[unit]);
    else
        std::snprintf(buffer, sizeof buffer, "%llu.%02llu %s", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>(hundredths), units[unit]);
    return buffer;
}

void CDownloadProgress::Start(uint64_t total, uint64_t nowMs) {
    total_ = total;
    done_ = 0;
    speed_ = 0;
    startMs_ = nowMs;
}

void CDownloadProgress::Add(uint64_t bytes, uint64_t nowMs) {
    done_ += bytes;
    const uint64_t elapsed = nowMs > startMs_ ? nowMs - startMs_ : 0;
    // A first update within the start's millisecond has no speed yet.
    speed_ = elapsed ? static_cast<uint64_t>(static_cast<double>(done_) / (static_cast<double>(elapsed) * 0.001)) : 0;
}

std::string CDownloadProgress::LeftTimeText() const {
    if (speed_ == 0) return {};
    const uint64_t left = total_ > done_ ? total_ - done_ : 0;
    const auto seconds = static_cast<uint64_t>(static_cast<double>(left) / static_cast<double>(speed_) + 0.5);
    const bool minutes = seconds >= 60;
    return FormatString(154, {std::to_string(minutes ? seconds / 60 : seconds), minutes ? "min" : "sec",
                              FormatByteSize(done_)});
}

std::string CDownloadProgress::SpeedText() const { return FormatString(155, {FormatByteSize(speed_)}); }

}  // namespace pmstart
