#include "sxsvc/PatcherRecords.h"

#include <chrono>
#include <cstring>
#include <map>

#include "SxLog.h"
#include "klapp/PatcherRecord.h"
#include "plat/process.h"

MESILO_ZXLOGGER(s_patcherRecordsLog, sx::kLoggerName);

namespace sx {

PatcherRecordHandler::PatcherRecordHandler(RecordSink sink, std::function<int()> launcherState,
                                           std::function<uint32_t()> clock)
    : sink_(std::move(sink)), state_(std::move(launcherState)), clock_(std::move(clock)) {}

int PatcherRecordHandler::Result() const {
    std::lock_guard<std::mutex> hold(lock_);
    return result_;
}

void PatcherRecordHandler::SetResult(int result) {
    std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
}

void PatcherRecordHandler::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    result_ = kNoResult;
    action_.clear();
    file_.clear();
    progress1Tick_ = rateTick_ = restTick_ = progress2Tick_ = 0;
    progress1Seen_ = rateSeen_ = restSeen_ = progress2Seen_ = false;
    fileCount_ = 0;
}

bool PatcherRecordHandler::Due(uint32_t* tick) {
    const uint32_t now = clock_();
    bool* seen = tick == &progress1Tick_ ? &progress1Seen_
                 : tick == &rateTick_    ? &rateSeen_
                 : tick == &restTick_    ? &restSeen_
                                         : &progress2Seen_;
    if (*seen && now - *tick < 500u) return false;
    *seen = true;
    *tick = now;
    return true;
}

intptr_t PatcherRecordHandler::Handle(const plat::CopyData& data, bool fromDescendant) {
    if (!fromDescendant || data.cbData != kRecordSize || data.lpData == nullptr) {
        MESILO_ZXLOG(s_patcherRecordsLog, mesilo::Logger::Level::Warn)
            << "Patcher record refused: size " << data.cbData << (fromDescendant ? "" : ", foreign sender");
        return 0;
    }
    kl::PatcherReport record;
    std::memcpy(&record, data.lpData, sizeof record);
    record.szString[sizeof record.szString - 1] = '\0';
    const char* text = record.szString;
    const int32_t value = record.dwIndex;

    // Decide under the lock, pass on outside it (the sends may wait).
    std::function<void()> pass;
    {
        std::lock_guard<std::mutex> hold(lock_);
        switch (data.dwData) {
            case kl::kRecordText:
                if (action_ != text) {
                    action_ = text;
                    std::string copy = text;
                    pass = [this, copy] { if (sink_.action) sink_.action(copy.c_str()); };
                }
                break;
            case kl::kRecordCurrentPercent:
                if (Due(&progress1Tick_)) pass = [this, value] { if (sink_.progress) sink_.progress(value, 1); };
                break;
            case kl::kRecordSpeed:
                if (Due(&rateTick_)) pass = [this, value] { if (sink_.rate) sink_.rate(value); };
                break;
            case kl::kRecordTimeLeft:
                if (Due(&restTick_)) pass = [this, value] { if (sink_.restTime) sink_.restTime(value, -1, -1); };
                break;
            case kl::kRecordFileName:
                if (file_ != text) {
                    file_ = text;
                    std::string copy = text;
                    pass = [this, copy] { if (sink_.fileName) sink_.fileName(copy.c_str()); };
                }
                break;
            case kl::kRecordRunPercent:
                if (Due(&progress2Tick_)) pass = [this, value] { if (sink_.progress) sink_.progress(value, 2); };
                break;
            case kl::kRecordFileCount:
                if (value != fileCount_) {
                    fileCount_ = value;
                    const uint32_t bits = static_cast<uint32_t>(value);
                    pass = [this, bits] {
                        if (sink_.fileCount) sink_.fileCount(static_cast<int>(bits & 0xFFFF), static_cast<int>(bits >> 16));
                    };
                }
                break;
            case kl::kRecordEnd: {
                if (state_ && state_() == 4) result_ = value == 0 ? kSucceeded : kFailed;
                std::string copy = text;
                pass = [this, value, copy] {
                    if (sink_.step) sink_.step("OnWendwayEnd");
                    if (value != 0) {
                        MESILO_ZXLOG(s_patcherRecordsLog, mesilo::Logger::Level::Error)
                            << "Error reporting from wendway. code = " << value << ", content = " << copy;
                        if (sink_.error) sink_.error(-3012);
                    }
                };
                break;
            }
            default:
                break;
        }
    }
    if (pass) pass();
    return 1;
}

namespace {

bool WalkParents(uint32_t pid, uint32_t self) {
    const std::vector<plat::ProcessEntry> all = plat::ListProcesses();
    uint32_t current = pid;
    for (int depth = 0; depth < 64; ++depth) {
        uint32_t parent = 0;
        bool found = false;
        for (const auto& entry : all) {
            if (entry.pid == current) {
                parent = entry.parentPid;
                found = true;
                break;
            }
        }
        if (!found || parent == 0) return false;
        if (parent == self) return true;
        current = parent;
    }
    return false;
}

}  // namespace

bool IsDescendantProcess(uint32_t pid) {
    const uint32_t self = plat::CurrentProcessId();
    if (pid == 0 || pid == self) return false;
    // A patcher sends records many times a second and the process list is
    // costly to read, so a confirmed sender is trusted for two seconds (far
    // too short for its id to be given to another process meanwhile).
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    static std::map<uint32_t, Clock::time_point> confirmed;
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = confirmed.find(pid);
        if (found != confirmed.end()) {
            if (now < found->second) return true;
            confirmed.erase(found);
        }
    }
    if (!WalkParents(pid, self)) return false;
    std::lock_guard<std::mutex> hold(lock);
    if (confirmed.size() > 64) confirmed.clear();
    confirmed[pid] = now + std::chrono::seconds(2);
    return true;
}

}  // namespace sx
