#include "klapp/ProgressSinks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "klapp/FrameText.h"

namespace kl {

namespace {
uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
uint32_t Percent(uint64_t total, uint64_t done) {
    if (total == 0) return 0;
    const uint64_t percent = done * 100 / total;
    return percent > 100 ? 100 : static_cast<uint32_t>(percent);
}
}  // namespace

ProgressSinks::ProgressSinks(IFrame** frame, TransferMeter* meter, std::atomic<int>* refreshFlag,
                             std::function<uint32_t()> clock)
    : frame_(frame), meter_(meter), refresh_(refreshFlag), clock_(clock ? std::move(clock) : TickCount) {}

void ProgressSinks::OnInstallerProgress(uint64_t total, uint64_t done) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t now = clock_();
    if (!installerStarted_) {
        installerStarted_ = true;
        installerLast_ = now;
    }
    const uint32_t elapsed = now - installerLast_;
    meter_->SetTotalOnce(static_cast<uint32_t>(total));
    meter_->AddProgress(static_cast<uint32_t>(done), elapsed);
    installerLast_ = now;
    if (refresh_->load() == 0 && done != total) return;
    IFrame* frame = Frame();
    const uint32_t percent = Percent(total, done);
    if (frame) {
        frame->SetBar(FrameBar::kDownload, percent);
        frame->SetBar(FrameBar::kFile, percent);
    }
    if (redraws_ % 2 == 0 || done == total) {
        const uint32_t speed = meter_->Speed();
        // Until a rate is measured the lines keep what they show: "0 KB/sec"
        // and "0 sec" while bytes arrive would not be true.
        if (frame && speed != 0) frame->SetLine(FrameLine::kSpeed, SpeedLine(speed));
        if (frame && (speed != 0 || done == total)) {
            frame->SetLine(FrameLine::kTimeLeft, TimeLeftWithSizesLine(meter_->TimeLeft(), done, total));
        }
    }
    ++redraws_;
    refresh_->store(0);
}

void ProgressSinks::OnUpdateProgress(uint64_t total, uint64_t done) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t now = clock_();
    if (!updateStarted_) {
        updateStarted_ = true;
        updateLast_ = now;
    }
    const uint32_t elapsed = now - updateLast_;
    updateLast_ = now;
    meter_->AddSample(static_cast<uint32_t>(done >= updatePrevious_ ? done - updatePrevious_ : done), elapsed);
    IFrame* frame = Frame();
    // Files still to come after this one: the current file's rest is not
    // the time left, and no figure for them is known yet.
    const bool moreFiles = fileIndex_ != 0 && fileIndex_ < fileTotal_;
    if (done == total) {
        updatePrevious_ = 0;
        if (frame) {
            frame->SetBar(FrameBar::kDownload, 100);
            if (fileTotal_ != 0) frame->SetBar(FrameBar::kFile, Overall(100));
        }
    } else {
        updatePrevious_ = done;
    }
    if (refresh_->load() != 1) return;
    if (frame) {
        frame->SetBar(FrameBar::kDownload, Percent(total, done));
        if (fileTotal_ != 0) frame->SetBar(FrameBar::kFile, Overall(Percent(total, done)));
        // The meter has no total here (files come one by one): the time left
        // is the last file's rest at the measured rate, blank while files
        // remain, and nothing is shown until a rate is measured.
        const uint32_t speed = meter_->Speed();
        if (speed != 0) frame->SetLine(FrameLine::kSpeed, SpeedLine(speed));
        if (moreFiles) {
            frame->SetLine(FrameLine::kTimeLeft, "");
        } else if (speed != 0) {
            const uint64_t rest = total > done ? (total - done) / speed : 0;
            frame->SetLine(FrameLine::kTimeLeft, TimeLeftLine(static_cast<uint32_t>(std::min<uint64_t>(rest, UINT32_MAX))));
        } else if (done == total) {
            frame->SetLine(FrameLine::kTimeLeft, TimeLeftLine(0));
        }
    }
    refresh_->store(0);
}

uint32_t ProgressSinks::Overall(uint32_t filePercent) const {
    if (fileTotal_ == 0 || fileIndex_ == 0) return 0;
    const uint64_t whole = (static_cast<uint64_t>(fileIndex_ - 1) * 100 + std::min<uint32_t>(filePercent, 100));
    return static_cast<uint32_t>(std::min<uint64_t>(whole / fileTotal_, 100));
}

void ProgressSinks::OnCurrentFile(const std::string& name) {
    if (IFrame* frame = Frame()) frame->SetLine(FrameLine::kCurrentFile, CurrentFileLine(name));
}

void ProgressSinks::OnFileCount(uint32_t done, uint32_t total) {
    // Given as a file starts ("1 / 2" for the first of two): the files
    // before it are whole, it has just begun.
    std::lock_guard<std::mutex> hold(lock_);
    fileIndex_ = std::min(done, total);
    fileTotal_ = total;
    if (IFrame* frame = Frame()) {
        frame->SetLine(FrameLine::kFiles, FilesLine(done, total));
        frame->SetBar(FrameBar::kFile, Overall(0));
        frame->SetBar(FrameBar::kDownload, 0);
    }
}

intptr_t ProgressSinks::OnTamvexReport(int64_t uploaded, int64_t rate) {
    // The window bus reaches only windows of this user, so the report stays
    // with the user's own listener.
    const plat::Hwnd listener = plat::FindWindow(nullptr, "TV_Listener");
    if (listener == 0) return 0;
    char text[256];
    const int length = std::snprintf(text, sizeof text,
                                     "KLauncher p2p Reporting\r\nUpload : %lld(kb)  Upload Rate : %lld(kb/sec)",
                                     static_cast<long long>(uploaded / 1024), static_cast<long long>(rate / 1024));
    plat::CopyData data;
    data.dwData = 0;
    data.cbData = static_cast<uint32_t>(length);
    data.lpData = text;
    IFrame* frame = Frame();
    return plat::SendMessage(listener, plat::wm::kCopyData, frame ? frame->Window() : 0,
                             reinterpret_cast<intptr_t>(&data));
}

}  // namespace kl
