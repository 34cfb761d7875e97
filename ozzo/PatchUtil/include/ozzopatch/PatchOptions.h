// The options of a patch run (from the game's patch information file) and
// what depends on them: a file's digest, the time comparison, whether a
// local file differs from its list entry, and an entry's archive URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ozzopatch/PatchUtil.h"

namespace ozzo {

enum PatchMode : int { kModeQiv = 0, kModeQiv2 = 1, kModeQiv2Time = 2, kModeSkip = 3 };
enum IntegrityAlgorithm : int { kAlgCrc32 = 0, kAlgChecksum = 1 };
enum TimeCompare : int { kTimeLocal = 0, kTimeUtc = 1 };
enum DownDepth : int { kDepthSingle = 0, kDepthMulti = 1 };

// One list entry as the patch job carries it.
struct PatchItem {
    int flag = 1;  // 1 to patch, 0 up to date
    uint32_t size = 0;
    uint32_t archiveSize = 0;
    uint32_t digest = 0;
    TimeValue time = 0;
    std::string folder;  // the list's folder text ('\'-separated)
    std::string name;
    bool macro = false;  // the folder came from a folder macro
};

class COptionWrapper {
public:
    // The process's options (made on first use with the defaults).
    static COptionWrapper& Get();

    // Texts are compared without case; others (such as "None") change nothing.
    void SetPatchMode(std::string_view text);
    void SetIntegrityAlgorithm(std::string_view text);
    void SetTimeCompare(std::string_view text);
    void SetDownDepth(std::string_view text);
    void Reset() { *this = COptionWrapper(); }

    int GetPatchMode() const { return mode_; }
    int GetIntegrityAlgorithm() const { return algorithm_; }
    int GetTimeCompare() const { return timeCompare_; }
    int GetDownDepth() const { return depth_; }
    bool IsDigestMode() const { return mode_ == kModeQiv2 || mode_ == kModeQiv2Time; }

    // CRC-32 (0 for a file that cannot be opened), the byte sum, or all bits
    // set for an unknown algorithm.
    uint32_t Digest(const std::string& path) const;
    // Whether a file's time counts as the list's: LOCAL compares local
    // records to the minute, also one hour either side; UTC compares the
    // file's UTC write time with the list time read as local.
    bool CompareFileTime(TimeValue listTime, TimeValue fileTime, uint64_t fileWriteTime) const;

private:
    int mode_ = kModeQiv2Time;
    int algorithm_ = kAlgCrc32;
    int timeCompare_ = kTimeLocal;
    int depth_ = kDepthSingle;
};

// 1 when the local file differs from its entry, else 0 (the modes decide how
// it is compared). With skipTime an existing file counts as equal in modes
// QIV and QIV2_TIME.
int CheckFileNeedsPatch(const PatchItem& item, const std::string& path, bool skipTime,
                        const COptionWrapper& options = COptionWrapper::Get());

// The archive URL of an item without ".zip": SINGLE "base/name"; MULTI
// "base/folder/name" with the folder's '\' as '/' (a leading '/' joins
// without another one).
std::string BuildEntryUrl(const PatchItem& item, std::string_view base,
                          const COptionWrapper& options = COptionWrapper::Get());

}  // namespace ozzo
