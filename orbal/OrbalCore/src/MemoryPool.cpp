#include "OrbalCore/MemoryPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "OrbalCore/MPHeap.h"
#include "MPHeapImpl.h"
#include "XtlSingleton.h"

namespace OrbalCore::MemoryPool {

namespace {

// Directly before the data of every block, inside its heap block.
struct MemoryPoolHeader {
    int32_t refCount;
    uint32_t size;
};
static_assert(sizeof(MemoryPoolHeader) == 8);

constexpr size_t kMaxBlockSize = MPHeap::kMaxRequestSize - sizeof(MemoryPoolHeader);

// Owns the memory pool's heap; falls back to the default heap when its own
// cannot be made.
class MemoryPoolHeap {
public:
    MemoryPoolHeap() : heap_(MPHeap::CreateHandle(0)) {}
    ~MemoryPoolHeap() { MPHeap::DestroyHandle(heap_); }
    MPHeap::_THandle* Heap() const { return heap_; }

private:
    MPHeap::_THandle* heap_;
};

MPHeap::_THandle* PoolHeap() { return XTL::Singleton<MemoryPoolHeap>::Instance().Heap(); }

MemoryPoolHeader* HeaderOf(const _XMemory* block) {
    return const_cast<MemoryPoolHeader*>(reinterpret_cast<const MemoryPoolHeader*>(block) - 1);
}

_XMemory* BlockOf(void* heapBlock) {
    return reinterpret_cast<_XMemory*>(static_cast<MemoryPoolHeader*>(heapBlock) + 1);
}

std::atomic_ref<int32_t> RefCount(MemoryPoolHeader* header) { return std::atomic_ref<int32_t>(header->refCount); }

_XMemory* Init(void* heapBlock, size_t size) {
    if (heapBlock == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<MemoryPoolHeader*>(heapBlock);
    header->refCount = 1;
    header->size = static_cast<uint32_t>(size);
    return BlockOf(heapBlock);
}

struct DebugSite {
    const char* file;
    int line;
};

void* HeapAlloc(size_t size, const DebugSite* site) {
    if (size > kMaxBlockSize) {
        return nullptr;
    }
    const size_t bytes = size + sizeof(MemoryPoolHeader);
    return site != nullptr ? MPHeap::Alloc(PoolHeap(), bytes, site->file, site->line)
                           : MPHeap::Alloc(PoolHeap(), bytes);
}

_XMemory* AllocImpl(size_t size, const DebugSite* site) { return Init(HeapAlloc(size, site), size); }

_XMemory* CloneImpl(_XMemory* block, const DebugSite* site) {
    if (block == nullptr) {
        return nullptr;
    }
    const uint32_t size = HeaderOf(block)->size;
    _XMemory* clone = AllocImpl(size, site);
    if (clone != nullptr) {
        std::memcpy(clone, block, size);
    }
    return clone;
}

_XMemory* ReallocImpl(_XMemory* block, size_t size, const DebugSite* site) {
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    if (block == nullptr) {
        return AllocImpl(size, site);
    }
    if (size > kMaxBlockSize) {
        return nullptr;
    }
    MemoryPoolHeader* header = HeaderOf(block);
    if (RefCount(header).load() == 1) {
        // Sole holder: nobody else can add a reference meanwhile.
        const size_t bytes = size + sizeof(MemoryPoolHeader);
        void* resized = site != nullptr
                            ? MPHeap::Realloc(PoolHeap(), header, bytes, site->file, site->line)
                            : MPHeap::Realloc(PoolHeap(), header, bytes);
        return Init(resized, size);
    }
    _XMemory* copy = AllocImpl(size, site);
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, block, std::min<size_t>(size, header->size));
    Free(block);
    return copy;
}

}  // namespace

_XMemory* Alloc(size_t size) { return AllocImpl(size, nullptr); }

_XMemory* Alloc(size_t size, const char* file, int line) {
    const DebugSite site{file, line};
    return AllocImpl(size, &site);
}

void Free(_XMemory* block) {
    if (block == nullptr) {
        return;
    }
    MemoryPoolHeader* header = HeaderOf(block);
    if (RefCount(header).fetch_sub(1) != 1) {
        return;
    }
    header->refCount = 0;
    header->size = 0;
    MPHeap::Free(PoolHeap(), header);
}

_XMemory* Copy(_XMemory* block) {
    if (block != nullptr) {
        RefCount(HeaderOf(block)).fetch_add(1);
    }
    return block;
}

uint32_t GetSize(const _XMemory* block) { return block != nullptr ? HeaderOf(block)->size : 0; }

_XMemory* Clone(_XMemory* block) { return CloneImpl(block, nullptr); }

_XMemory* Clone(_XMemory* block, const char* file, int line) {
    const DebugSite site{file, line};
    return CloneImpl(block, &site);
}

_XMemory* Realloc(_XMemory* block, size_t size) { return ReallocImpl(block, size, nullptr); }

_XMemory* Realloc(_XMemory* block, size_t size, const char* file, int line) {
    const DebugSite site{file, line};
    return ReallocImpl(block, size, &site);
}

void EnableDebugAlloc(bool on) { MPHeap::EnableDebugAlloc(PoolHeap(), on); }

namespace UndocumentedMemoryPool {
bool SetDebugInfo(_XMemory* block, const char* file, int line) {
    if (block == nullptr) {
        return false;
    }
    return MPHeap::UndocumentedMPHeap::SetDebugInfo(PoolHeap(), HeaderOf(block), file, line);
}
}  // namespace UndocumentedMemoryPool

}  // namespace OrbalCore::MemoryPool

// The pool's snapshot is a heap snapshot whose allocated size counts data
// bytes only.
struct OrbalCore::MemoryPool::Snapshot::_THandle : OrbalCore::MPHeap::Snapshot::_THandle {};

namespace OrbalCore::MemoryPool::Snapshot {

_THandle* CreateHandle() { return new _THandle{}; }

void DestroyHandle(_THandle* snapshot) { delete snapshot; }

bool GetSnapshot(_THandle* snapshot) {
    if (!MPHeap::Snapshot::GetSnapshot(snapshot, PoolHeap())) {
        return false;
    }
    // Without each block's 8-byte reference header.
    snapshot->totals.allocated -= static_cast<uint32_t>(sizeof(MemoryPoolHeader)) * snapshot->totals.used;
    return true;
}

uint32_t GetTotalAllocatedSize(const _THandle* snapshot) { return MPHeap::Snapshot::GetTotalAllocatedSize(snapshot); }

uint32_t GetTotalBlockSize(const _THandle* snapshot) { return MPHeap::Snapshot::GetTotalBlockSize(snapshot); }

uint32_t GetUsedBlockCount(const _THandle* snapshot) { return MPHeap::Snapshot::GetUsedBlockCount(snapshot); }

}  // namespace OrbalCore::MemoryPool::Snapshot
