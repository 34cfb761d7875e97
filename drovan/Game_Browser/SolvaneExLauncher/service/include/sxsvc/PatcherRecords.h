// The patcher's progress records as the launch service reads them: 164-byte
// copy-data records (a 160-byte text, then a 32-bit value; the kind in
// dwData) that the standalone patcher sends to the update wizard's window
// or to the manager's patcher-message window.
//
// On Windows any window could send records of any size. Here a record is
// taken only when it holds exactly 164 bytes and comes from a process
// started beneath this service (a descendant); anything else is answered 0.
//
// Repeats are dropped: texts equal to the last one passed on, bars, rates
// and times within 500 ms of the last one passed on, and an unchanged file
// count.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "plat/window.h"

class CMngExLauncherMessage;
class CxDocument;

namespace sx {

inline constexpr uint32_t kRecordSize = 164;

// What the handler passes on; the service wires it to the UI messages.
struct RecordSink {
    std::function<void(const char*)> action;
    std::function<void(int, int)> progress;  // percent, bar
    std::function<void(int)> rate;
    std::function<void(int, int, int)> restTime;
    std::function<void(const char*)> fileName;
    std::function<void(int, int)> fileCount;
    std::function<void(const char*)> step;  // "OnWendwayEnd"
    std::function<void(int)> error;         // the failure code shown (-3012)
};

// CCompareWendwayData with the window's final result.
class PatcherRecordHandler {
public:
    // result values
    static constexpr int kNoResult = 0, kFailed = 1, kSucceeded = 2;

    PatcherRecordHandler(RecordSink sink, std::function<int()> launcherState,
                         std::function<uint32_t()> clock);

    // The window's answer: 1 for a record that was taken (whatever its
    // kind), 0 for one refused (size, or a sender that is not a
    // descendant: fromDescendant false).
    intptr_t Handle(const plat::CopyData& data, bool fromDescendant);
    int Result() const;
    void SetResult(int result);
    void Clear();

private:
    bool Due(uint32_t* tick);

    RecordSink sink_;
    std::function<int()> state_;
    std::function<uint32_t()> clock_;
    mutable std::mutex lock_;
    int result_ = kNoResult;
    std::string action_;
    std::string file_;
    uint32_t progress1Tick_ = 0, rateTick_ = 0, restTick_ = 0, progress2Tick_ = 0;
    bool progress1Seen_ = false, rateSeen_ = false, restSeen_ = false, progress2Seen_ = false;
    int32_t fileCount_ = 0;
};

// Whether pid is a descendant of this process (its parent chain reaches it).
bool IsDescendantProcess(uint32_t pid);

}  // namespace sx
