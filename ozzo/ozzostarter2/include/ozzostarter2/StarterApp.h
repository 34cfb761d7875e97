// CStarterApp: the starter's process-wide state shared by the window thread
// and the worker thread: flags, the start event, the game-info record, the
// position-log sender, the settings and the window seam.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ozzostarter2/GameInfo.h"
#include "ozzostarter2/PositionLog.h"
#include "ozzostarter2/Settings.h"
#include "ozzostarter2/StarterWindow.h"

namespace pmstart {

class CStarterApp {
public:
    explicit CStarterApp(StarterWindow& window, Settings settings = ReadSettings());
    CStarterApp(const CStarterApp&) = delete;
    CStarterApp& operator=(const CStarterApp&) = delete;

    StarterWindow& window() { return window_; }
    const Settings& settings() const { return settings_; }
    PositionLogSender& logs() { return logs_; }

    // The record is rewritten by the periodic refresh on the window thread
    // while the worker reads it: both go through these.
    CGameInfo Info() const;
    template <typename F>
    void Update(F&& change) {
        std::lock_guard<std::mutex> hold(infoLock_);
        change(info_);
    }

    // SendPositionLog with the record's game code, member id and report
    // environment.
    int SendPositionLog(int value, bool synchronous = false);

    // The start button and cancel (the window thread); the worker waits.
    void PressStart();
    void Cancel();  // stop flag, position log 209 (synchronous), layout 2 with 237, wakes the worker
    // The window is gone with the worker still running: stop flag and wake,
    // without the cancel's report and layout.
    void Abandon();
    // Waits until start or cancel; true when started (stop flag clear).
    bool WaitForStart();
    // The same for at most timeoutMs: nullopt when neither came.
    std::optional<bool> WaitForStart(uint32_t timeoutMs);
    // The stop flag, tested by every loop of the worker. While the closing
    // question is open (HoldWorker) other threads wait here: threads cannot
    // be suspended, so the worker holds at its next test instead.
    bool Stopped() const;
    void HoldWorker();
    void ReleaseWorker();

    std::atomic<int32_t> quitting{0};
    std::atomic<int32_t> launcherStarted{0};
    // "&clk2=1" goes onto the command line once per run.
    bool clk2Added = false;
    // The whole process command line and the main window's handle, for the
    // plug-ins and the launcher library.
    std::string processCommandLine;
    uint32_t windowHandle = 0;

private:
    StarterWindow& window_;
    Settings settings_;
    PositionLogSender logs_;
    mutable std::mutex infoLock_;
    CGameInfo info_;
    std::atomic<int32_t> stop_{0};
    mutable std::mutex holdLock_;
    mutable std::condition_variable holdCv_;
    bool held_ = false;
    std::thread::id holder_;
    std::mutex startLock_;
    std::condition_variable startCv_;
    bool startSignalled_ = false;
};

}  // namespace pmstart
