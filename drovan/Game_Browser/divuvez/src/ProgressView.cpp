#include "ProgressView.h"

#include <string>

#include "plat/dialogs.h"

namespace divuvez {

namespace {

class LogProgressView : public ProgressView {
public:
    explicit LogProgressView(StartLog* log) : log_(log) {}
    void SetRange(int total) override {
        total_ = total;
        Write("");
    }
    void ShowFile(const std::string& name) override {
        name_ = name;
        Write(name_);
    }
    void Advance() override {
        if (done_ < total_) ++done_;
        Write(name_);
    }

private:
    void Write(const std::string& name) {
        std::string line = "PROGRESS:" + std::to_string(done_) + "/" + std::to_string(total_);
        if (!name.empty()) line += " " + name;
        log_->Line(line);
    }
    StartLog* log_;
    int total_ = 0;
    int done_ = 0;
    std::string name_;
};

// The window form. It lives on the updating thread, which is also the one
// that shows the update's boxes: each change draws it at once.
class WindowProgressView : public ProgressView {
public:
    explicit WindowProgressView(std::unique_ptr<plat::ProgressWindow> window) : window_(std::move(window)) {}
    void SetRange(int total) override {
        total_ = total;
        window_->Update(done_, total_, name_);
    }
    void ShowFile(const std::string& name) override {
        name_ = name;
        window_->Update(done_, total_, name_);
    }
    void Advance() override {
        if (done_ < total_) ++done_;
        window_->Update(done_, total_, name_);
    }

private:
    std::unique_ptr<plat::ProgressWindow> window_;
    int total_ = 0;
    int done_ = 0;
    std::string name_;
};

}  // namespace

std::unique_ptr<ProgressView> MakeProgressView(StartLog* log) {
    if (plat::DialogsHaveDisplay()) {
        if (std::unique_ptr<plat::ProgressWindow> window = plat::ProgressWindow::Open("divuvez", kProgressTitle)) {
            return std::make_unique<WindowProgressView>(std::move(window));
        }
    }
    return std::make_unique<LogProgressView>(log);
}

}  // namespace divuvez
