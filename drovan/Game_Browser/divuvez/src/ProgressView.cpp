#include "ProgressView.h"

#include <string>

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

}  // namespace

std::unique_ptr<ProgressView> MakeProgressView(StartLog* log) { return std::make_unique<LogProgressView>(log); }

}  // namespace divuvez
