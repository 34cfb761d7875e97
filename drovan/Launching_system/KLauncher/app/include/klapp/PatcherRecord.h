// The patcher's progress record: 164 bytes in WM_COPYDATA, dwData the id.
#pragma once

#include <cstdint>
#include <string>

#include "klapp/IFrame.h"
#include "plat/window.h"

namespace kl {

struct PatcherReport {
    char szString[160];
    int32_t dwIndex;
};
static_assert(sizeof(PatcherReport) == 164, "the record crosses processes");

inline constexpr uint32_t kRecordText = 9;
// The two percents, as the patchers send them: 18 the current file's (or
// phase's) percent, drawn on bar 1 over the current-file line; 45 the whole
// run's, drawn on bar 2 over the files line. The launcher's own update draws
// the same bars the same way, so both roads read alike.
inline constexpr uint32_t kRecordCurrentPercent = 18;
inline constexpr uint32_t kRecordSpeed = 27;
inline constexpr uint32_t kRecordTimeLeft = 31;
inline constexpr uint32_t kRecordFileName = 36;
inline constexpr uint32_t kRecordRunPercent = 45;
inline constexpr uint32_t kRecordFileCount = 54;
inline constexpr uint32_t kRecordEnd = 63;

enum class PatcherRecordKind {
    kDropped,   // not from the started patcher, or not 164 bytes: answered 0
    kProgress,  // a line or bar changed
    kIgnored,   // an id the launcher does not use: answered 1
    kEnd,       // id 63: value and text below
};

struct PatcherRecordOutcome {
    PatcherRecordKind kind = PatcherRecordKind::kDropped;
    int32_t value = 0;
    std::string text;  // at most 159 bytes (cut at the 160th)
};

// Reads one record. Only records whose sender is `expectedPid` (0 accepts
// none) and whose size is 164 are taken; progress ids are drawn on the frame
// (which may be null). The end record is returned for the caller to act on.
PatcherRecordOutcome ReadPatcherRecord(const plat::CopyData& data, uint32_t senderPid, uint32_t expectedPid,
                                       IFrame* frame);

}  // namespace kl
