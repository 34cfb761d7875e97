// ProgressSinks: the launcher's own download progress turned into the
// frame's bars and lines. Installer and updater hand these to the
// downloaders; they run on the work thread and the engine's threads.
// Redraws are throttled by the refresh flag the application's ticker sets
// every 600 ms; a sink clears it after it redraws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "klapp/IFrame.h"
#include "klcore/KLUtil.h"

namespace kl {

class ProgressSinks {
public:
    // `clock` gives milliseconds (a tick count); tests pass their own.
    ProgressSinks(IFrame** frame, TransferMeter* meter, std::atomic<int>* refreshFlag,
                  std::function<uint32_t()> clock = {});

    // Bars from done * 100 / total; on every second redraw and when done
    // equals total the speed line and the time line with sizes too.
    // done == total always redraws.
    void OnInstallerProgress(uint64_t total, uint64_t done);
    // Per-file progress of an update; done == total sets bar 1 to 100 and
    // starts the next file from 0. After OnFileCount bar 2 is the whole
    // list's part done (the files before this one and this one's part),
    // and the time left stays blank while files remain after this one.
    void OnUpdateProgress(uint64_t total, uint64_t done);
    void OnCurrentFile(const std::string& name);
    // File `done` of `total` starts: the files line, bar 2 at the files
    // before it, bar 1 from 0.
    void OnFileCount(uint32_t done, uint32_t total);
    // Upload report of the P2P engine to a "TV_Listener" window of this
    // user; 0 when there is none, else the send's result.
    intptr_t OnTamvexReport(int64_t uploaded, int64_t rate);

private:
    IFrame* Frame() const { return frame_ ? *frame_ : nullptr; }
    // The whole list's percent with the current file at `filePercent`.
    uint32_t Overall(uint32_t filePercent) const;

    IFrame** frame_;
    TransferMeter* meter_;
    std::atomic<int>* refresh_;
    std::function<uint32_t()> clock_;
    std::mutex lock_;  // the sinks are called from several threads
    bool installerStarted_ = false;
    uint32_t installerLast_ = 0;
    uint32_t redraws_ = 0;
    bool updateStarted_ = false;
    uint32_t updateLast_ = 0;
    uint64_t updatePrevious_ = 0;
    uint32_t fileIndex_ = 0;  // the file in progress, from 1; 0: no count given
    uint32_t fileTotal_ = 0;
};

}  // namespace kl
