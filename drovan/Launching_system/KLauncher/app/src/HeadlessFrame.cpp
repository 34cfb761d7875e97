#include "klapp/HeadlessFrame.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "klapp/FrameText.h"
#include "klapp/FrameWindowProc.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/LaunchScript.h"
#include "plat/display.h"

namespace kl {

namespace {

const char* LineName(FrameLine line) {
    switch (line) {
        case FrameLine::kStatus: return "status";
        case FrameLine::kCurrentFile: return "file";
        case FrameLine::kFiles: return "files";
        case FrameLine::kSpeed: return "speed";
        case FrameLine::kTimeLeft: return "time";
    }
    return "?";
}

bool EqualNoCase(const std::string& a, const std::string& b) { return ToLower(a) == ToLower(b); }

FrameFactory& Factory() {
    static FrameFactory factory;
    return factory;
}

}  // namespace

void RegisterFrameFactory(FrameFactory factory) { Factory() = std::move(factory); }

// A display that is named but not there ends the launcher with the reason
// (plat/display.h) rather than installing and starting unseen.
bool WindowedFrameWanted() { return plat::display::Use() && Factory(); }

std::unique_ptr<IFrame> MakeFrame() {
    if (WindowedFrameWanted()) {
        if (std::unique_ptr<IFrame> frame = Factory()()) return frame;
    }
    return std::make_unique<HeadlessFrame>();
}

HeadlessFrame::HeadlessFrame(std::FILE* out) : out_(out) {}

HeadlessFrame::~HeadlessFrame() {
    if (window_ != 0) plat::DestroyWindow(window_);
}

void HeadlessFrame::Print(const char* format, ...) {
    if (out_ == nullptr) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fprintf(out_, "[frame] %s\n", buffer);
    std::fflush(out_);
}

bool HeadlessFrame::Create(const std::string& title) {
    // Each frame registers the class for its own procedure; a second frame in
    // one process (tests) replaces the first's registration.
    plat::UnregisterWindowClass(kFrameWindowClass);
    plat::RegisterWindowClass(kFrameWindowClass, [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam,
                                                         intptr_t lParam) {
        return FrameWindowProc(this, hwnd, message, wParam, lParam);
    });
    plat::CreateParams params;
    params.className = kFrameWindowClass;
    params.title = title;
    window_ = plat::CreateWindow(params);
    if (window_ == 0) return false;
    Print("window %u", window_);
    return true;
}

void HeadlessFrame::BuildUI(CKLArgParser* parser) {
    parser_ = parser;
    std::lock_guard<std::mutex> hold(lock_);
    if (parser && parser->Script()) {
        layout_ = parser->Script()->UiType() == kLayoutMulticasual ? kLayoutMulticasual : kLayoutCore;
        for (const ScriptButton& button : parser->Script()->ReadButtons()) {
            if (buttons_.size() >= 10) break;
            buttons_.push_back(Button{button.text});
        }
    }
    lines_[FrameLine::kStatus] = LoadString(1111);
    state_ = "shown";
}

void HeadlessFrame::ShowDownloadDialog() {
    WriteLog("[INFORM] Show download Dialog");
    {
        std::lock_guard<std::mutex> hold(lock_);
        state_ = "download";
        startEnabled_ = false;
        bars_[0] = bars_[1] = 0;
        for (const FigureLine& figure : FiguresAtStart()) lines_[figure.line] = figure.text;
    }
    Print("state download");
}

void HeadlessFrame::ShowUpdateDialog() {
    WriteLog("[INFORM] Show update Dialog");
    {
        std::lock_guard<std::mutex> hold(lock_);
        state_ = "update";
        startEnabled_ = false;
        bars_[0] = bars_[1] = 0;
        for (const FigureLine& figure : FiguresAtStart()) lines_[figure.line] = figure.text;
    }
    Print("state update");
}

void HeadlessFrame::ShowReady() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        state_ = "ready";
        startEnabled_ = true;
        bars_[0] = bars_[1] = 100;
        for (const FigureLine& figure : FiguresWhenReady()) lines_[figure.line] = figure.text;
    }
    Print("state ready (Start enabled, bars 100)");
}

void HeadlessFrame::Hide() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        state_ = "hidden";
    }
    Print("state hidden");
}

void HeadlessFrame::SetLine(FrameLine line, const std::string& text) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_[line] = text;
    }
    Print("%s: %s", LineName(line), text.c_str());
}

void HeadlessFrame::SetBar(FrameBar bar, uint32_t percent) {
    const int index = bar == FrameBar::kDownload ? 0 : 1;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (bars_[index] == percent) return;
        bars_[index] = percent;
    }
    Print("bar %s %u%%", index == 0 ? "Download" : "File", percent);
}

void HeadlessFrame::ShowHtml(const std::string& page) {
    std::string shown = page;
    if (shown.empty() && parser_ && parser_->Script()) shown = parser_->Script()->Banner();
    if (shown.size() > 259) shown.resize(259);
    {
        std::lock_guard<std::mutex> hold(lock_);
        activePane_ = activePane_ == "A" ? "B" : "A";
    }
    WriteLog("[INFORM] Show html %s", shown.c_str());
    Print("page %s", shown.c_str());
}

void HeadlessFrame::SetLayout(int type) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        layout_ = type;
    }
    Print("layout %s", type == kLayoutMulticasual ? "multicasual" : "core");
}

bool HeadlessFrame::EnableButton(const std::string& caption, bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Button& button : buttons_) {
        if (EqualNoCase(button.caption, caption)) {
            button.enabled = on;
            return true;
        }
    }
    return false;
}

bool HeadlessFrame::ShowButton(const std::string& caption, bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Button& button : buttons_) {
        if (EqualNoCase(button.caption, caption)) {
            button.visible = on;
            return true;
        }
    }
    return false;
}

std::string HeadlessFrame::ButtonCaption(int id) const {
    std::lock_guard<std::mutex> hold(lock_);
    const int index = id - kIdFirstExtraButton;
    if (index < 0 || index >= static_cast<int>(buttons_.size())) return {};
    return buttons_[index].caption;
}

void HeadlessFrame::OpenEditor() { Print("the skin editor needs a display"); }

int HeadlessFrame::MessageBox(const std::string& text, const std::string& caption, uint32_t type) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        boxes_.push_back(text);
    }
    Print("box \"%s\": %s", caption.c_str(), text.c_str());
    if ((type & 0x0F) == kMbYesNo) {
        const char* answer = std::getenv("PELMORA_HEADLESS_ANSWER");
        return answer != nullptr && std::strcmp(answer, "no") == 0 ? kIdNo : kIdYes;
    }
    return kIdOk;
}

int HeadlessFrame::RunMessageLoop() {
    plat::Msg msg;
    while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);
    return static_cast<int>(msg.wParam);
}

std::string HeadlessFrame::Line(FrameLine line) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = lines_.find(line);
    return it == lines_.end() ? std::string() : it->second;
}

uint32_t HeadlessFrame::Bar(FrameBar bar) const {
    std::lock_guard<std::mutex> hold(lock_);
    return bars_[bar == FrameBar::kDownload ? 0 : 1];
}

std::string HeadlessFrame::State() const {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

bool HeadlessFrame::StartEnabled() const {
    std::lock_guard<std::mutex> hold(lock_);
    return startEnabled_;
}

std::vector<std::string> HeadlessFrame::Boxes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return boxes_;
}

}  // namespace kl
