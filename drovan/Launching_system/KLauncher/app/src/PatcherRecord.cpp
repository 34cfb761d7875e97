#include "klapp/PatcherRecord.h"

#include <cstring>

#include "klapp/FrameText.h"

namespace kl {

PatcherRecordOutcome ReadPatcherRecord(const plat::CopyData& data, uint32_t senderPid, uint32_t expectedPid,
                                       IFrame* frame) {
    PatcherRecordOutcome outcome;
    // Only the patcher this launcher started may drive it, and only with
    // whole records: anything else is answered 0, as if nobody listened.
    if (expectedPid == 0 || senderPid != expectedPid) return outcome;
    if (data.cbData != sizeof(PatcherReport) || data.lpData == nullptr) return outcome;

    PatcherReport report;
    std::memcpy(&report, data.lpData, sizeof report);
    report.szString[sizeof report.szString - 1] = '\0';  // the text is cut at 160
    const std::string text(report.szString);
    const int32_t value = report.dwIndex;

    outcome.kind = PatcherRecordKind::kProgress;
    switch (data.dwData) {
        case kRecordText:
            if (frame) frame->SetLine(FrameLine::kStatus, text);
            break;
        case kRecordCurrentPercent:
            if (frame) frame->SetBar(FrameBar::kDownload, BarPercent(value));
            break;
        case kRecordSpeed:
            if (frame) frame->SetLine(FrameLine::kSpeed, SpeedLine(static_cast<uint32_t>(value)));
            break;
        case kRecordTimeLeft:
            if (frame) frame->SetLine(FrameLine::kTimeLeft, TimeLeftLine(static_cast<uint32_t>(value)));
            break;
        case kRecordFileName:
            if (frame) frame->SetLine(FrameLine::kCurrentFile, CurrentFileLine(text));
            break;
        case kRecordRunPercent:
            if (frame) frame->SetBar(FrameBar::kFile, BarPercent(value));
            break;
        case kRecordFileCount: {
            const uint32_t packed = static_cast<uint32_t>(value);
            if (frame) frame->SetLine(FrameLine::kFiles, FilesLine(packed & 0xFFFF, packed >> 16));
            break;
        }
        case kRecordEnd:
            outcome.kind = PatcherRecordKind::kEnd;
            outcome.value = value;
            outcome.text = text;
            break;
        default:
            outcome.kind = PatcherRecordKind::kIgnored;
            break;
    }
    return outcome;
}

}  // namespace kl
