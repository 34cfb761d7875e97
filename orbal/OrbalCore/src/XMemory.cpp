#include "OrbalCore/XMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "OrbalCore/Threading.h"
#include "OrbalCore/XSync.h"
#include "XSingleton.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define X_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define X_ASAN 1
#endif
#ifdef X_ASAN
#include <sanitizer/asan_interface.h>
#define X_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define X_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define X_POISON(p, n) ((void)(p), (void)(n))
#define X_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// The 12-byte header in front of the data.
struct MEMORY_BLOCK {
    volatile int32_t references;  // changed only with interlocked operations
    uint32_t capacity;            // bytes of data room after the header
    uint32_t size;                // bytes asked for, at most the capacity
};
static_assert(sizeof(MEMORY_BLOCK) == 12, "the block header is 12 bytes");

namespace {

using OrbalCore::Threading::Interlocked::Decrement;
using OrbalCore::Threading::Interlocked::Increment;

constexpr int kClassCount = 11;
constexpr uint64_t kSmallestClass = 1024;

uint64_t ClassSize(int index) { return kSmallestClass << (2 * index); }

char* DataOf(MEMORY_BLOCK* block) { return reinterpret_cast<char*>(block) + sizeof(MEMORY_BLOCK); }

// Index of the first class of at least `size` bytes; -1 above 1 GiB.
int ClassFor(uint64_t size) {
    for (int i = 0; i < kClassCount; ++i) {
        if (ClassSize(i) >= size) return i;
    }
    return -1;
}

MEMORY_BLOCK* NewBlock(uint64_t capacity) {
    void* memory = std::malloc(sizeof(MEMORY_BLOCK) + capacity);
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<MEMORY_BLOCK*>(memory);
    block->references = 0;
    block->capacity = static_cast<uint32_t>(capacity);
    block->size = 0;
    return block;
}

// Pooled blocks are poisoned for the address sanitizer up to this many
// bytes: enough to catch stale pointers without touching the shadow of a
// whole gibibyte.
constexpr uint64_t kPoisonLimit = 64 * 1024;

size_t PoisonedBytes(uint64_t capacity) {
    return static_cast<size_t>(sizeof(MEMORY_BLOCK) + std::min(capacity, kPoisonLimit));
}

// Eleven free stacks under one lock. A process-wide object made on first use
// and destroyed at exit; blocks released after that (static destructors
// elsewhere) go to the C heap, and blocks asked for then come from it.
class XMemoryPool {
public:
    XMemoryPool() : stacks_(kClassCount) {}

    ~XMemoryPool() {
        XLock guard(lock_);
        for (std::vector<MEMORY_BLOCK*>& stack : stacks_) {
            for (MEMORY_BLOCK* block : stack) std::free(block);
            stack.clear();
        }
        alive_ = false;
    }

    // A block of at least `size` (> 0) bytes with count 0 and size 0.
    MEMORY_BLOCK* Take(uint32_t size) {
        const int index = ClassFor(size);
        if (index < 0) return NewBlock(size);
        {
            XLock guard(lock_);
            std::vector<MEMORY_BLOCK*>& stack = stacks_[index];
            if (alive_ && !stack.empty()) {
                MEMORY_BLOCK* block = stack.back();
                stack.pop_back();
                X_UNPOISON(block, PoisonedBytes(ClassSize(index)));
                return block;
            }
        }
        return NewBlock(ClassSize(index));
    }

    void Give(MEMORY_BLOCK* block) {
        const int index = ClassFor(block->capacity);
        if (index >= 0 && ClassSize(index) == block->capacity) {
            XLock guard(lock_);
            if (alive_) {
                try {
                    stacks_[index].push_back(block);
                    // Any later touch of a pooled block is a use after free.
                    X_POISON(block, PoisonedBytes(block->capacity));
                    return;
                } catch (const std::bad_alloc&) {
                    // No room to keep it: it goes back to the C heap.
                }
            }
        }
        std::free(block);
    }

private:
    XCriticalSection lock_{4000};
    std::vector<std::vector<MEMORY_BLOCK*>> stacks_;  // ascending classes
    bool alive_ = true;
};

using PoolSingleton = OrbalCore::XImpl::XSingleton<XMemoryPool>;

// The pool, made on first use; null once the exit-time clean-up destroyed it
// (or when it cannot be made).
XMemoryPool* Pool() {
    if (XMemoryPool* pool = PoolSingleton::Existing()) return pool;
    try {
        return &PoolSingleton::Instance();
    } catch (...) {
        return nullptr;
    }
}

void AddReference(MEMORY_BLOCK* block) {
    if (block != nullptr) Increment(&block->references);
}

void ReleaseReference(MEMORY_BLOCK* block) {
    if (block == nullptr || Decrement(&block->references) != 0) return;
    // Never made again just to take a block back.
    if (XMemoryPool* pool = PoolSingleton::Existing()) {
        pool->Give(block);
    } else {
        std::free(block);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// XMemory

XMemory::XMemory(const XMemory& other) : block_(other.block_) { AddReference(block_); }

XMemory::~XMemory() { Free(); }

XMemory& XMemory::operator=(const XMemory& other) {
    if (block_ == other.block_) return *this;
    AddReference(other.block_);
    Free();
    block_ = other.block_;
    return *this;
}

uint32_t XMemory::GetSize() const { return block_ == nullptr ? 0 : block_->size; }

void* XMemory::GetData() { return block_ == nullptr ? nullptr : DataOf(block_); }

const void* XMemory::GetData() const { return block_ == nullptr ? nullptr : DataOf(block_); }

void XMemory::Free() {
    ReleaseReference(block_);
    block_ = nullptr;
}

MEMORY_BLOCK* XMemory::InternalAlloc(uint32_t size) {
    if (size == 0) return nullptr;
    XMemoryPool* pool = Pool();
    MEMORY_BLOCK* block = pool != nullptr ? pool->Take(size) : NewBlock(size);
    if (block == nullptr) return nullptr;
    block->references = 1;
    block->size = size;
    return block;
}

int XMemory::Alloc(uint32_t size) {
    Free();
    block_ = InternalAlloc(size);
    return block_ != nullptr ? 1 : 0;
}

int XMemory::Realloc(uint32_t size) {
    if (size == 0) {
        Free();
        return 1;
    }
    if (block_ == nullptr) return Alloc(size);
    if (block_->references == 1 && size <= block_->capacity) {
        block_->size = size;
        return 1;
    }
    MEMORY_BLOCK* fresh = InternalAlloc(size);
    if (fresh == nullptr) return 0;  // refused: the object keeps its block
    std::memcpy(DataOf(fresh), DataOf(block_), std::min(size, block_->size));
    Free();
    block_ = fresh;
    return 1;
}

XMemory XMemory::Clone() const {
    if (block_ == nullptr) return XMemory();
    MEMORY_BLOCK* copy = InternalAlloc(block_->size);
    if (copy != nullptr) std::memcpy(DataOf(copy), DataOf(block_), block_->size);
    return XMemory(copy);
}

XMemory XMemoryAlloc(uint32_t size) { return XMemory(XMemory::InternalAlloc(size)); }

void XMemoryFree(XMemory& memory) { memory.Free(); }

XMemory XMemoryClone(XMemory& memory) { return memory.Clone(); }

XMemory XMemoryRealloc(XMemory& memory, uint32_t size) {
    if (!memory.Realloc(size)) return XMemory();
    return memory;
}

uint32_t XMemorySize(XMemory& memory) { return memory.GetSize(); }

// ---------------------------------------------------------------------------
// XSmallObject

namespace {

// The process heap is the C heap, which serialises itself; the allocator
// object stands for the exit-time lifetime of the class-level allocation.
struct SmallObjectAllocator {
    void* Alloc(size_t size) { return std::malloc(size); }
};

}  // namespace

void* XSmallObject::operator new(size_t size) {
    void* memory = OrbalCore::XImpl::XSingleton<SmallObjectAllocator>::Instance().Alloc(size);
    // A throwing allocation function must not return null.
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void XSmallObject::operator delete(void* pointer, size_t /*size*/) {
    // A deallocation cannot throw: after the allocator's end the memory still
    // goes back to the heap it came from.
    std::free(pointer);
}
