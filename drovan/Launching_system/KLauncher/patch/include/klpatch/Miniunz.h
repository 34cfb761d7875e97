// Extraction of downloaded zip archives for the patch engine, over the
// platform zip service: every member lands beneath the target folder or not
// at all. Results: 0, 1 cancelled, 71 cannot open, 72 no global
// information, 73 member information, 74 next member, 75 an output file
// cannot be written (also a member name that reaches outside the folder),
// 76 no memory, or a negative minizip-style code for damaged data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "plat/confined.h"

namespace klpatch {

class CPelqMiniunz {
public:
    using CancelFn = std::function<int()>;                       // 1 stops
    using FileNameFn = std::function<void(const char*)>;
    using ProgressFn = std::function<void(int64_t total, int64_t done)>;
    using PercentFn = std::function<void(int percent)>;

    CPelqMiniunz(CancelFn cancel = {}, FileNameFn fileName = {}, ProgressFn progress = {}, PercentFn percent = {})
        : cancel_(std::move(cancel)), fileName_(std::move(fileName)), progress_(std::move(progress)),
          percent_(std::move(percent)) {}
    virtual ~CPelqMiniunz() = default;

    int ExtractAll(const std::string& archive, const std::string& targetFolder, bool withoutPaths);
    int ExtractOne(const std::string& archive, const std::string& targetFolder, const std::string& member,
                   bool withoutPaths);

    // How a target folder text is opened as the base of the members; by
    // default the folder itself is trusted. The apply engine opens it
    // beneath the game folder without following links.
    using OpenTargetFn = std::function<plat::confined::Folder(const std::string& targetFolder)>;
    void SetTargetOpener(OpenTargetFn fn) { openTarget_ = std::move(fn); }

    int64_t bytesWritten() const { return written_; }
    const std::string& currentName() const { return current_; }

private:
    void ReportProgress(int64_t total, int64_t done);
    plat::confined::Folder OpenTarget(const std::string& targetFolder) const;
    OpenTargetFn openTarget_;
    CancelFn cancel_;
    FileNameFn fileName_;
    ProgressFn progress_;
    PercentFn percent_;
    int64_t written_ = 0;
    int lastPercent_ = 0;
    std::string target_;
    std::string current_;
};

}  // namespace klpatch
