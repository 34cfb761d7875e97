// HeadlessFrame: the frame without a display. It is the platform window
// "klframewindow" and prints every state, line, bar and page as one line on
// its output ("[frame] ..."); message boxes are printed and answered with
// their default (OK, or Yes for a question, unless PELMORA_HEADLESS_ANSWER
// is "no").
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "klapp/IFrame.h"

namespace kl {

class HeadlessFrame : public IFrame {
public:
    explicit HeadlessFrame(std::FILE* out = stdout);
    ~HeadlessFrame() override;

    bool Create(const std::string& title) override;
    void BuildUI(CKLArgParser* parser) override;
    plat::Hwnd Window() const override { return window_; }
    void ShowDownloadDialog() override;
    void ShowUpdateDialog() override;
    void ShowReady() override;
    void Hide() override;
    void SetLine(FrameLine line, const std::string& text) override;
    void SetBar(FrameBar bar, uint32_t percent) override;
    void ShowHtml(const std::string& page) override;
    void SetLayout(int type) override;
    bool EnableButton(const std::string& caption, bool on) override;
    bool ShowButton(const std::string& caption, bool on) override;
    std::string ButtonCaption(int id) const override;
    void OpenEditor() override;
    int MessageBox(const std::string& text, const std::string& caption, uint32_t type) override;
    int RunMessageLoop() override;

    // What is on screen, for tests.
    std::string Line(FrameLine line) const;
    uint32_t Bar(FrameBar bar) const;
    std::string State() const;
    bool StartEnabled() const;
    std::vector<std::string> Boxes() const;

private:
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::FILE* out_;
    plat::Hwnd window_ = 0;
    CKLArgParser* parser_ = nullptr;
    mutable std::mutex lock_;
    std::map<FrameLine, std::string> lines_;
    uint32_t bars_[2] = {0, 0};
    std::string state_ = "created";
    bool startEnabled_ = false;
    int layout_ = kLayoutCore;
    std::string activePane_;  // "", "A" or "B"
    struct Button {
        std::string caption;
        bool enabled = true;
        bool visible = true;
    };
    std::vector<Button> buttons_;
    std::vector<std::string> boxes_;
};

}  // namespace kl
