// CKLUpdater: brings the installed game up to date before it starts, in
// process from a QIV list (over CNet, applied by the patch engine), by
// starting a patcher and watching its window, or not at all. Also the
// locked download and apply lists of the QIV update.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "klapp/Download.h"
#include "klapp/LauncherHost.h"
#include "klcore/KLUtil.h"
#include "klpatch/Apply.h"
#include "klpatch/PatchInfo.h"

class CKLArgParser;

namespace kl {

// A scoped hold of a list lock; throws on a null lock.
class CLock {
public:
    explicit CLock(std::mutex* lock);
    ~CLock() { lock_->unlock(); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    std::mutex* lock_;
};

// The download items of a QIV update (owned); filled by the patch
// information, read by the updater.
class CBDownloadList : public klpatch::PatchDownloadList {
public:
    explicit CBDownloadList(std::mutex* lock) : lock_(lock) {}
    ~CBDownloadList() override { Clear(); }
    void Clear();
    void Reset() { Clear(); }
    int Count() const override { return static_cast<int>(items_.size()); }
    uint64_t TotalSize() const { return total_; }
    int StepBack();
    void Append(std::unique_ptr<klpatch::CBDownloadFileInfo> item);
    klpatch::CBDownloadFileInfo* ItemAt(int index);
    klpatch::CBDownloadFileInfo* Next();
    bool ContainsLocalPath(const std::string& path);
    // The patch information's side.
    void Add(std::unique_ptr<klpatch::CBDownloadFileInfo> item) override { Append(std::move(item)); }
    bool HoldsLocalPath(const std::string& path) const override;

private:
    std::mutex* lock_;
    std::vector<std::unique_ptr<klpatch::CBDownloadFileInfo>> items_;
    int cursor_ = 0;
    uint64_t total_ = 0;
};

// Apply items in order (not owned).
class CBApplyList {
public:
    explicit CBApplyList(std::mutex* lock) : lock_(lock) {}
    void Clear();
    void Reset() { Clear(); }
    int Count();
    int StepBack();
    void Append(klpatch::CBApplyFileInfo* item);
    klpatch::CBApplyFileInfo* ItemAt(int index);
    klpatch::CBApplyFileInfo* Next();
    klpatch::CBApplyFileInfo* TakeFirst();

private:
    std::mutex* lock_;
    std::deque<klpatch::CBApplyFileInfo*> items_;
    int cursor_ = 0;
};

class CKLUpdater : public CPonActionInvoker, public IRunnable {
public:
    CKLUpdater(CKLArgParser* parser, ILauncherHost* host);
    ~CKLUpdater() override;

    void run() override;
    // Starts the patcher and polls for its window; true when it ended by
    // its end record (or the launcher ended), false when it vanished.
    void StartPatcher();
    // Set when the patcher's end record arrives (the UI thread).
    void MarkPatcherEnded() { patcherEnded_.store(true); }

    // Tests: the patcher poll's period.
    void SetPollInterval(uint32_t ms) { pollMs_ = ms; }
    uint32_t PatcherPid() const { return patcherPid_.load(); }
    int Misses() const { return misses_; }

private:
    // 0 and the update done, or the code of the failure already shown.
    int QivUpdate();
    // `listFile`: the local file in the launcher's temporary folder.
    int FetchList(const std::string& listFile, int* count);
    int DownloadAndApply(int count);
    // False (logged) when a path of the update leaves the game folder or
    // passes a link inside it.
    bool UpdateStaysInside(int count);
    // Removes what the failed update left (its download, half-applied
    // files), shows the box and ends the launcher; returns the box.
    int FailUpdate(int box, const std::string& download);
    void Fail(int box);

    CKLArgParser* parser_;
    ILauncherHost* host_;
    klpatch::I_PatchInfo* patchInfo_ = nullptr;
    I_Download* downloader_ = nullptr;
    klpatch::I_Apply* apply_ = nullptr;
    std::mutex downloadLock_;
    std::mutex applyLock_;
    std::unique_ptr<CBDownloadList> downloadList_;
    std::unique_ptr<CBApplyList> applyList_;
    std::atomic<uint32_t> patcherPid_{0};
    std::atomic<bool> patcherEnded_{false};
    bool stopped_ = false;
    std::string gameFolder_;
    // The download under way: its declared size and what it reported.
    uint64_t declaredSize_ = 0;
    uint64_t seenTotal_ = 0;
    uint64_t seenReceived_ = 0;
    uint32_t pollMs_ = 500;
    int misses_ = 0;
};

}  // namespace kl
