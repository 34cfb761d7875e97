// The download phase's link to the P2P/CDN download engine: binds the engine
// library beside this one by full path, starts it, drives one job and reads
// its progress. The engine's callbacks only post messages to the hidden
// window and send position reports.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "plat/window.h"

namespace anteload {

class TV_Listener {
public:
    TV_Listener();
    ~TV_Listener();

    // Binds and starts the engine for the window. False (and nothing bound)
    // when the library or one of its names is missing: the caller treats it
    // as a failed engine start.
    bool Init(plat::Hwnd window);
    // Creates and starts the job. False when the engine gave no job.
    bool StartJob(const std::string& metainfoUrl, const std::string& saveFolder);
    void UpdateStatus();
    void Stop();
    void Uninit();
    static void SendText(plat::Hwnd from, const std::string& text);

    int rate() const { return rate_; }
    int completion() const { return completion_; }
    int remaining() const { return remaining_; }

    // The folder the engine library is loaded from (this library's own).
    static std::string EngineFolder();

private:
    int rate_ = 0;
    int completion_ = 0;
    int remaining_ = 0;
    uint32_t startTick_ = 0;
    void* job_ = nullptr;
    std::string address_;
    char workArea_[264] = {};
    bool ended_ = false;
    bool engineStarted_ = false;
    std::mutex lock_;
};

TV_Listener& Listener();

}  // namespace anteload
