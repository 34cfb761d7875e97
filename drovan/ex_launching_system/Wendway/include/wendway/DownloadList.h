// The patcher's download list: items in insertion order, a running total of
// their sizes and a read cursor. Every operation touching the items runs
// under a recursive lock the caller owns and sets right after construction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "klpatch/PatchInfo.h"

namespace wendway {

// Scoped guard; without a lock it throws "CLock Constructer NULL Pointer".
class CLock {
public:
    explicit CLock(std::recursive_mutex* lock);
    ~CLock() { lock_->unlock(); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    std::recursive_mutex* lock_;
};

class CBDownloadList : public klpatch::PatchDownloadList {
public:
    CBDownloadList() = default;
    ~CBDownloadList() override;
    void SetLock(std::recursive_mutex* lock) { lock_ = lock; }

    void Clear();
    void RemoveAll() { Clear(); }
    int GetCount() const { return static_cast<int>(items_.size()); }
    int GetTotal() const { return total_; }
    int StepBack();
    void Add(std::unique_ptr<klpatch::CBDownloadFileInfo> item) override;
    klpatch::CBDownloadFileInfo* GetAt(int index);
    klpatch::CBDownloadFileInfo* GetNext();
    bool ContainsLocalPath(const std::string& path);

    int Count() const override { return GetCount(); }
    bool HoldsLocalPath(const std::string& path) const override {
        return const_cast<CBDownloadList*>(this)->ContainsLocalPath(path);
    }

private:
    std::vector<std::unique_ptr<klpatch::CBDownloadFileInfo>> items_;
    int total_ = 0;
    int cursor_ = 0;
    std::recursive_mutex* lock_ = nullptr;
};

}  // namespace wendway
