// The progress sinks handed to the download wrappers, the installer and the
// updater: they run on the caller's thread (work threads, the download
// engine's callback threads), feed the transfer meter and set the frame's
// lines through IFrameLines, whose setters may be called from any thread.
// Redraws are limited by the refresh flag that the application's ticker
// raises every 600 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "klcore/KLUtil.h"

namespace klui {

class IFrameLines {
public:
    virtual ~IFrameLines() = default;
    virtual void SetBar1(int value) = 0;
    virtual void SetBar2(int value) = 0;
    virtual void SetSpeed(uint32_t bytesPerMs) = 0;
    virtual void SetTimeLeft(uint32_t ms) = 0;
    virtual void SetTimeLeftWithSizes(uint32_t ms, uint32_t done, uint32_t total) = 0;
    virtual void SetCurrentFile(const std::string& name) = 0;
    virtual void SetFiles(int done, int total) = 0;
    virtual void SetStatus(const std::string& text) = 0;
};

class ProgressSinks {
public:
    using Tick = std::function<uint32_t()>;
    // None of the pointers is owned; `tick` defaults to the system tick count.
    ProgressSinks(IFrameLines* lines, kl::TransferMeter* meter, std::atomic<int>* refreshFlag, Tick tick = {});

    void OnInstallerProgress(uint32_t total, uint32_t done);
    void OnUpdateProgress(uint32_t total, uint32_t done);
    void OnCurrentFile(const std::string& name);
    void OnFileCount(int done, int total);

    // Sends "KLauncher p2p Reporting\r\nUpload : %d(kb)  Upload Rate : %d(kb/sec)"
    // as copy data to the window titled "TV_Listener", with `frame` as
    // wParam; 0 when there is none, else the send's result.
    static intptr_t OnTamvexReport(uint32_t frame, uint32_t uploaded, uint32_t rate);

private:
    IFrameLines* lines_;
    kl::TransferMeter* meter_;
    std::atomic<int>* refresh_;
    Tick tick_;
    // Downloads of the installer and the updater may report from several
    // engine threads; the meter and the counters below are kept together.
    std::mutex m_;
    bool installerStarted_ = false;
    uint32_t installerLast_ = 0;
    unsigned redraws_ = 0;
    bool updateStarted_ = false;
    uint32_t updateLast_ = 0;
    uint32_t updatePrevious_ = 0;
};

// done * 100 / total without overflow; 0 for a total of 0.
int Percent(uint64_t done, uint64_t total);

}  // namespace klui
