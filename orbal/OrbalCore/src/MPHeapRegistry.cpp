// The process-wide heap registry, the default heap and heap snapshots.
#include <new>

#include "MPHeapImpl.h"
#include "XtlSingleton.h"

namespace OrbalCore::MPHeap {

void MPHeapRegistry::Add(_THandle* heap) {
    std::lock_guard<std::mutex> guard(lock_);
    heaps_.insert(heap);
}

void MPHeapRegistry::Remove(_THandle* heap) {
    std::lock_guard<std::mutex> guard(lock_);
    heaps_.erase(heap);
}

Totals MPHeapRegistry::Sum() {
    std::lock_guard<std::mutex> guard(lock_);
    Totals sum;
    for (_THandle* heap : heaps_) {
        const Totals one = HeapTotals(*heap);
        sum.allocated += one.allocated;
        sum.blocks += one.blocks;
        sum.used += one.used;
    }
    return sum;
}

DefaultMPHeap::DefaultMPHeap() : heap_(CreateHandle(0)) {
    if (heap_ == nullptr) {
        throw std::bad_alloc();
    }
}

DefaultMPHeap::~DefaultMPHeap() { DestroyHandle(heap_); }

_THandle* Resolve(_THandle* heap) {
    return heap != nullptr ? heap : XTL::Singleton<DefaultMPHeap>::Instance().Heap();
}

Totals HeapTotals(_THandle& heap) {
    Totals totals;
    for (uint32_t arena = 0; arena < heap.arenaCount; ++arena) {
        for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
            heap.Bucket(arena, sizeClass).AddTotals(totals.allocated, totals.blocks, totals.used);
        }
    }
    Impl::HeapLockGuard guard(heap.largeLock);
    totals.allocated += heap.largeRequested;
    totals.blocks += heap.largeHeld;
    totals.used += heap.largeCount;
    return totals;
}

}  // namespace OrbalCore::MPHeap

namespace OrbalCore::MPHeap::Snapshot {

namespace {
constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;
}

_THandle* CreateHandle() { return new _THandle{}; }

void DestroyHandle(_THandle* snapshot) { delete snapshot; }

bool GetSnapshot(_THandle* snapshot, MPHeap::_THandle* heap) {
    if (snapshot == nullptr) {
        return false;
    }
    snapshot->totals = HeapTotals(*Resolve(heap));
    return true;
}

bool GetAllSnapshot(_THandle* snapshot) {
    if (snapshot == nullptr) {
        return false;
    }
    snapshot->totals = XTL::Singleton<MPHeapRegistry>::Instance().Sum();
    return true;
}

uint32_t GetTotalAllocatedSize(const _THandle* snapshot) {
    return snapshot != nullptr ? snapshot->totals.allocated : kNoSnapshot;
}

uint32_t GetTotalBlockSize(const _THandle* snapshot) {
    return snapshot != nullptr ? snapshot->totals.blocks : kNoSnapshot;
}

uint32_t GetUsedBlockCount(const _THandle* snapshot) {
    return snapshot != nullptr ? snapshot->totals.used : kNoSnapshot;
}

namespace UndocumentedSnapshot {
void SetTotalAllocatedSize(_THandle* snapshot, uint32_t value) {
    if (snapshot != nullptr) {
        snapshot->totals.allocated = value;
    }
}
}  // namespace UndocumentedSnapshot

}  // namespace OrbalCore::MPHeap::Snapshot
