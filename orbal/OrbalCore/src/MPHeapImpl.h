// Inside of the multi-arena heap, shared by its source files.
//
// Lock order: MPHeapRegistry lock, then a heap's debug registry lock, then a
// class (bucket) lock or the large-block lock. No code holds two bucket locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "HeapLock.h"
#include "OrbalCore/MPHeap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ORBAL_HEAP_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define ORBAL_HEAP_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define ORBAL_HEAP_POISON(addr, size) ((void)(addr), (void)(size))
#define ORBAL_HEAP_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace OrbalCore::MPHeap {

inline constexpr int kClassCount = 15;
// Largest class block: 4 * 4^14 = 2^30 bytes.
inline constexpr uint32_t kLargestClassSize = 1u << 30;
// Sizes are booked in 32-bit counters; headroom keeps "size + header" of the
// memory pool from wrapping.
inline constexpr size_t kMaxRequestSize = 0xFFFFFFFFu - 64;

struct DebugRecord {
    std::string file;
    int line = 0;
};

class MPHeapBucket;

inline constexpr uint32_t kBlockInUse = 0x4D50484Bu;
inline constexpr uint32_t kBlockFree = 0x46524545u;
inline constexpr uint32_t kPoisonLimit = 16u << 20;

// Directly before every block handed out; 32 bytes keep blocks 16-aligned.
struct BlockHeader {
    MPHeapBucket* bucket;  // owning class; null for a large block
    union {
        DebugRecord* debug;      // while in use: null or the leak-report record
        BlockHeader* nextFree;   // while on a class free list
    };
    uint32_t capacity;   // the class block size, or the size asked for a large block
    uint32_t requested;  // the size last asked for
    uint32_t state;      // kBlockInUse or kBlockFree
    uint32_t reserved;

    void InitInUse(MPHeapBucket* owner, uint32_t blockCapacity, uint32_t size) {
        bucket = owner;
        debug = nullptr;
        capacity = blockCapacity;
        requested = size;
        state = kBlockInUse;
        reserved = 0;
    }
    void* Data() { return this + 1; }

    // Address-sanitizer marks of data bytes [from, to). Blocks above
    // kPoisonLimit stay unmarked: marking costs a memset of an eighth of
    // the block on every call.
    void PoisonData(uint32_t from, uint32_t to) {
        if (capacity <= kPoisonLimit) {
            ORBAL_HEAP_POISON(static_cast<char*>(Data()) + from, to - from);
        }
    }
    void UnpoisonData(uint32_t from, uint32_t to) {
        if (capacity <= kPoisonLimit) {
            ORBAL_HEAP_UNPOISON(static_cast<char*>(Data()) + from, to - from);
        }
    }
    // After an in-place resize from `old` to `requested` bytes.
    void MarkResized(uint32_t old) {
        if (requested < old) {
            PoisonData(requested, old);
        } else {
            UnpoisonData(0, requested);
        }
    }
    static BlockHeader* Of(const void* data) {
        return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(data) - 1);
    }
};
static_assert(sizeof(BlockHeader) == 32);

// One size class of one arena. Its counters and lock share one cache line.
class alignas(64) MPHeapBucket {
public:
    MPHeapBucket() = default;
    MPHeapBucket(const MPHeapBucket&) = delete;
    MPHeapBucket& operator=(const MPHeapBucket&) = delete;
    ~MPHeapBucket();  // gives the free list back to the runtime heap

    void Init(uint32_t blockSize, uint32_t spinCount);
    BlockHeader* Take(uint32_t size);  // null when the runtime heap fails
    void Give(BlockHeader* header);
    void Resize(BlockHeader* header, uint32_t size);  // in place, capacity allows
    void AddTotals(uint32_t& requested, uint32_t& held, uint32_t& used);

private:
    Impl::HeapLock lock_{0};
    uint32_t blockSize_ = 0;
    uint32_t bytesRequested_ = 0;
    uint32_t bytesTaken_ = 0;  // grows only
    uint32_t inUse_ = 0;
    BlockHeader* freeList_ = nullptr;
};

}  // namespace OrbalCore::MPHeap

// The heap object behind a handle.
struct OrbalCore::MPHeap::_THandle {
    explicit _THandle(uint32_t arenaCount);
    ~_THandle();
    _THandle(const _THandle&) = delete;
    _THandle& operator=(const _THandle&) = delete;

    // Round robin over the arenas (see NextTicket), on a line of its own:
    // the fields below are read by every call.
    alignas(64) std::atomic<uint32_t> roundRobin{0};
    alignas(64) uint64_t serial;  // unique per heap of the process, never reused
    uint32_t arenaCount;
    MPHeapBucket* buckets;  // arenaCount rows of kClassCount

    std::mutex debugLock;
    std::set<BlockHeader*> debugBlocks;  // ordered by address for the report
    std::atomic<bool> debugAlloc{false};

    alignas(64) Impl::HeapLock largeLock;
    uint32_t largeRequested = 0;
    uint32_t largeHeld = 0;
    uint32_t largeCount = 0;

    MPHeapBucket& Bucket(uint32_t arena, int sizeClass) {
        return buckets[static_cast<size_t>(arena) * kClassCount + sizeClass];
    }
};

namespace OrbalCore::MPHeap {

struct Totals {
    uint32_t allocated = 0;
    uint32_t blocks = 0;
    uint32_t used = 0;
};

}  // namespace OrbalCore::MPHeap

// A snapshot: the totals of one heap, or of all, at one moment.
struct OrbalCore::MPHeap::Snapshot::_THandle {
    Totals totals;
};

namespace OrbalCore::MPHeap {

// Registry of every live heap, for the process-wide snapshot.
class MPHeapRegistry {
public:
    void Add(_THandle* heap);
    void Remove(_THandle* heap);
    Totals Sum();

private:
    std::mutex lock_;
    std::set<_THandle*> heaps_;
};

// The heap behind every null heap handle.
class DefaultMPHeap {
public:
    DefaultMPHeap();
    ~DefaultMPHeap();
    _THandle* Heap() const { return heap_; }

private:
    _THandle* heap_;
};

_THandle* Resolve(_THandle* heap);  // null -> the default heap (may throw)
Totals HeapTotals(_THandle& heap);
// The smallest class whose blocks hold `size` bytes; -1 for 0 or above 1 GiB.
int SizeClassOf(size_t size);
// The runtime heap.
void* TakeRuntimeMemory(size_t bytes);
void GiveRuntimeMemory(void* memory);

}  // namespace OrbalCore::MPHeap
