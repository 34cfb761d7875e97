#include <cstdlib>

#include "MPHeapImpl.h"

namespace OrbalCore::MPHeap {

MPHeapBucket::~MPHeapBucket() {
    while (freeList_ != nullptr) {
        BlockHeader* header = freeList_;
        ORBAL_HEAP_UNPOISON(header, sizeof(BlockHeader));
        header->capacity = blockSize_;
        header->UnpoisonData(0, blockSize_);
        freeList_ = header->nextFree;
        GiveRuntimeMemory(header);
    }
}

void MPHeapBucket::Init(uint32_t blockSize, uint32_t spinCount) {
    blockSize_ = blockSize;
    lock_.SetSpinCount(spinCount);
}

BlockHeader* MPHeapBucket::Take(uint32_t size) {
    BlockHeader* header;
    bool reused;
    {
        Impl::HeapLockGuard guard(lock_);
        header = freeList_;
        reused = header != nullptr;
        if (reused) {
            ORBAL_HEAP_UNPOISON(header, sizeof(BlockHeader));
            freeList_ = header->nextFree;
        } else {
            header = static_cast<BlockHeader*>(TakeRuntimeMemory(sizeof(BlockHeader) + blockSize_));
            if (header == nullptr) {
                return nullptr;
            }
            bytesTaken_ += blockSize_;
        }
        bytesRequested_ += size;
        ++inUse_;
    }
    header->InitInUse(this, blockSize_, size);
    // Only the bytes asked for are addressable: the rest of the class block
    // stays poisoned (a reused block comes poisoned whole from Give).
    if (reused) {
        header->UnpoisonData(0, size);
    } else {
        header->PoisonData(size, blockSize_);
    }
    return header;
}

void MPHeapBucket::Give(BlockHeader* header) {
    const uint32_t requested = header->requested;
    header->PoisonData(0, blockSize_);
    header->bucket = nullptr;
    header->capacity = 0;
    header->requested = 0;
    header->state = kBlockFree;
    Impl::HeapLockGuard guard(lock_);
    bytesRequested_ -= requested;
    --inUse_;
    header->nextFree = freeList_;
    freeList_ = header;
    // Callers that touch a freed block, or free it twice, now trip the
    // address sanitizer.
    ORBAL_HEAP_POISON(header, sizeof(BlockHeader));
}

void MPHeapBucket::Resize(BlockHeader* header, uint32_t size) {
    const uint32_t old = header->requested;
    {
        Impl::HeapLockGuard guard(lock_);
        bytesRequested_ += size - old;
    }
    header->requested = size;
    header->MarkResized(old);
}

void MPHeapBucket::AddTotals(uint32_t& requested, uint32_t& held, uint32_t& used) {
    Impl::HeapLockGuard guard(lock_);
    requested += bytesRequested_;
    held += bytesTaken_;
    used += inUse_;
}

}  // namespace OrbalCore::MPHeap
