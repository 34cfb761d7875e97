#include "klui/ProgressSinks.h"

#include <cstdio>

#include "plat/host.h"
#include "plat/window.h"

namespace klui {

int Percent(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    return static_cast<int>(done * 100 / total);
}

ProgressSinks::ProgressSinks(IFrameLines* lines, kl::TransferMeter* meter, std::atomic<int>* refreshFlag, Tick tick)
    : lines_(lines), meter_(meter), refresh_(refreshFlag), tick_(std::move(tick)) {
    if (!tick_) tick_ = [] { return plat::TickCount(); };
}

void ProgressSinks::OnInstallerProgress(uint32_t total, uint32_t done) {
    std::lock_guard<std::mutex> lk(m_);
    uint32_t now = tick_();
    if (!installerStarted_) {
        installerStarted_ = true;
        installerLast_ = now;
    }
    uint32_t elapsed = now - installerLast_;
    meter_->SetTotalOnce(total);
    meter_->AddProgress(done, elapsed);
    installerLast_ = now;
    if (refresh_->load() == 0 && done != total) return;
    int percent = Percent(done, total);
    lines_->SetBar1(percent);
    lines_->SetBar2(percent);
    if (redraws_ % 2 == 0 || done == total) {
        lines_->SetSpeed(meter_->Speed());
        lines_->SetTimeLeftWithSizes(meter_->TimeLeft(), done, total);
    }
    ++redraws_;
    refresh_->store(0);
}

void ProgressSinks::OnUpdateProgress(uint32_t total, uint32_t done) {
    std::lock_guard<std::mutex> lk(m_);
    uint32_t now = tick_();
    if (!updateStarted_) {
        updateStarted_ = true;
        updateLast_ = now;
    }
    uint32_t elapsed = now - updateLast_;
    updateLast_ = now;
    meter_->AddSample(done - updatePrevious_, elapsed);
    if (done == total) {
        updatePrevious_ = 0;
        lines_->SetBar1(100);
    } else {
        updatePrevious_ = done;
    }
    if (refresh_->load() == 1) {
        lines_->SetBar1(Percent(done, total));
        lines_->SetSpeed(meter_->Speed());
        lines_->SetTimeLeft(meter_->TimeLeft());
        refresh_->store(0);
    }
}

void ProgressSinks::OnCurrentFile(const std::string& name) { lines_->SetCurrentFile(name); }

void ProgressSinks::OnFileCount(int done, int total) {
    lines_->SetFiles(done, total);
    lines_->SetBar2(total == 0 ? 0 : static_cast<int>(static_cast<int64_t>(done) * 100 / total));
}

intptr_t ProgressSinks::OnTamvexReport(uint32_t frame, uint32_t uploaded, uint32_t rate) {
    // The window bus reaches windows of this user only, so the report
    // never leaves the user's own session.
    plat::Hwnd listener = plat::FindWindow(nullptr, "TV_Listener");
    if (listener == 0) return 0;
    char text[128];
    int n = std::snprintf(text, sizeof text, "KLauncher p2p Reporting\r\nUpload : %d(kb)  Upload Rate : %d(kb/sec)",
                          static_cast<int>(uploaded / 1024), static_cast<int>(rate / 1024));
    plat::CopyData cd;
    cd.dwData = 0;
    cd.cbData = static_cast<uint32_t>(n);
    cd.lpData = text;
    return plat::SendMessage(listener, plat::wm::kCopyData, frame, reinterpret_cast<intptr_t>(&cd));
}

}  // namespace klui
