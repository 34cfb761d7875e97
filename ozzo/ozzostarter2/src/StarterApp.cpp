#include "ozzostarter2/StarterApp.h"

#include <chrono>

namespace pmstart {

CStarterApp::CStarterApp(StarterWindow& window, Settings settings)
    : window_(window), settings_(std::move(settings)), logs_(settings_.reportUrl, settings_.reportAlphaUrl) {}

CGameInfo CStarterApp::Info() const {
    std::lock_guard<std::mutex> hold(infoLock_);
    return info_;
}

int CStarterApp::SendPositionLog(int value, bool synchronous) {
    CGameInfo info = Info();
    return logs_.Send(info.gameCode, info.memberId, value, synchronous, info.reportEnvironment);
}

void CStarterApp::PressStart() {
    {
        std::lock_guard<std::mutex> hold(startLock_);
        startSignalled_ = true;
    }
    startCv_.notify_all();
}

void CStarterApp::Cancel() {
    stop_.store(1);
    SendPositionLog(209, true);
    if (!quitting.load()) window_.SetLayout(2, 237);
    PressStart();
}

bool CStarterApp::Stopped() const {
    std::unique_lock<std::mutex> hold(holdLock_);
    holdCv_.wait(hold, [this] { return !held_ || holder_ == std::this_thread::get_id(); });
    return stop_.load() != 0;
}

void CStarterApp::HoldWorker() {
    std::lock_guard<std::mutex> hold(holdLock_);
    held_ = true;
    holder_ = std::this_thread::get_id();
}

void CStarterApp::ReleaseWorker() {
    {
        std::lock_guard<std::mutex> hold(holdLock_);
        held_ = false;
    }
    holdCv_.notify_all();
}

void CStarterApp::Abandon() {
    stop_.store(1);
    PressStart();
}

bool CStarterApp::WaitForStart() {
    std::unique_lock<std::mutex> hold(startLock_);
    startCv_.wait(hold, [this] { return startSignalled_; });
    startSignalled_ = false;  // an auto-reset event
    return !Stopped();
}

std::optional<bool> CStarterApp::WaitForStart(uint32_t timeoutMs) {
    {
        std::unique_lock<std::mutex> hold(startLock_);
        if (!startCv_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                               [this] { return startSignalled_; }))
            return std::nullopt;
        startSignalled_ = false;
    }
    return !Stopped();
}

}  // namespace pmstart
