#include "wendway/DownloadList.h"

#include <stdexcept>

namespace wendway {

CLock::CLock(std::recursive_mutex* lock) : lock_(lock) {
    if (!lock_) throw std::runtime_error("CLock Constructer NULL Pointer");
    lock_->lock();
}

CBDownloadList::~CBDownloadList() {
    // A list that never got its lock has nothing to guard; dropping it must
    // not throw out of a destructor.
    if (lock_) Clear();
}

void CBDownloadList::Clear() {
    cursor_ = 0;
    total_ = 0;
    CLock guard(lock_);
    items_.clear();
}

int CBDownloadList::StepBack() {
    if (cursor_ > 0) --cursor_;
    return cursor_;
}

void CBDownloadList::Add(std::unique_ptr<klpatch::CBDownloadFileInfo> item) {
    CLock guard(lock_);
    if (!item) return;
    total_ += item->size;
    items_.push_back(std::move(item));
}

klpatch::CBDownloadFileInfo* CBDownloadList::GetAt(int index) {
    CLock guard(lock_);
    if (index < 0 || index >= GetCount()) return nullptr;
    return items_[static_cast<size_t>(index)].get();
}

klpatch::CBDownloadFileInfo* CBDownloadList::GetNext() {
    CLock guard(lock_);
    if (cursor_ < 0 || cursor_ >= GetCount()) return nullptr;
    return items_[static_cast<size_t>(cursor_++)].get();
}

bool CBDownloadList::ContainsLocalPath(const std::string& path) {
    CLock guard(lock_);
    for (int i = 0; i < GetCount(); ++i) {
        auto* item = GetAt(i);
        if (item && item->localPath == path) return true;
    }
    return false;
}

}  // namespace wendway
