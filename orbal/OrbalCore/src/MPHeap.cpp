#include "OrbalCore/MPHeap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "MPHeapImpl.h"
#include "OrbalHost.h"
#include "XtlSingleton.h"

namespace OrbalCore::MPHeap {

namespace {

// Spins before a contended class lock parks the thread. A pause costs up to
// ~140 cycles on recent processors, so a hundred of them already outlast any
// critical section of the heap; spinning longer only burns the time of a
// preempted holder.
constexpr uint32_t kSpinCount = 100;

std::atomic<uint64_t> g_nextSerial{1};
std::atomic<uint32_t> g_failuresToInject{0};  // read by every allocation: set only by tests
std::mutex g_injectionLock;
uint32_t g_acquisitionsToSkip = 0;

void WriteToStandardError(const char* line) { std::fputs(line, stderr); }
std::atomic<UndocumentedMPHeap::LeakReportSink> g_leakSink{&WriteToStandardError};

// Every allocation takes the next value of its heap's round-robin counter and
// uses arena (value mod arena count). A thread reserves the values in runs so
// that it does not fight the other threads over the counter's cache line on
// every call; one thread alone still sees consecutive values. A prime run
// length starts the threads' runs at different arenas, so threads that run
// in step do not meet on the same arena turn after turn.
constexpr uint32_t kTicketRun = 61;
constexpr int kTicketCaches = 4;

struct TicketCache {
    uint64_t serial = 0;
    uint32_t next = 0;
    uint32_t left = 0;
};

// Initial-exec: a plain offset from the thread pointer instead of a call per
// allocation; the few bytes fit the static TLS reserve even when the library
// arrives with a plugin loaded later.
__attribute__((tls_model("initial-exec"))) thread_local TicketCache t_tickets[kTicketCaches];
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_ticketVictim = 0;

uint32_t NextTicket(_THandle& heap) {
    TicketCache* cache = nullptr;
    for (TicketCache& candidate : t_tickets) {
        if (candidate.serial == heap.serial) {
            cache = &candidate;
            break;
        }
    }
    if (cache == nullptr) {
        cache = &t_tickets[t_ticketVictim++ % kTicketCaches];
        cache->serial = heap.serial;
        cache->left = 0;
    }
    if (cache->left == 0) {
        cache->next = heap.roundRobin.fetch_add(kTicketRun, std::memory_order_relaxed);
        cache->left = kTicketRun;
    }
    --cache->left;
    return cache->next++;
}

BlockHeader* TakeLarge(_THandle& heap, uint32_t size) {
    auto* header = static_cast<BlockHeader*>(TakeRuntimeMemory(sizeof(BlockHeader) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->InitInUse(nullptr, size, size);
    Impl::HeapLockGuard guard(heap.largeLock);
    heap.largeRequested += size;
    heap.largeHeld += size;
    ++heap.largeCount;
    return header;
}

void GiveLarge(_THandle& heap, BlockHeader* header) {
    {
        Impl::HeapLockGuard guard(heap.largeLock);
        // The requested total follows in-place resizes, so the block leaves
        // it with its current size, not its capacity.
        heap.largeRequested -= header->requested;
        heap.largeHeld -= header->capacity;
        --heap.largeCount;
    }
    header->state = kBlockFree;
    GiveRuntimeMemory(header);
}

bool InjectedFailure() {
    if (g_failuresToInject.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(g_injectionLock);
    if (g_acquisitionsToSkip > 0) {
        --g_acquisitionsToSkip;
        return false;
    }
    const uint32_t pending = g_failuresToInject.load(std::memory_order_relaxed);
    if (pending == 0) {
        return false;
    }
    g_failuresToInject.store(pending - 1, std::memory_order_relaxed);
    return true;
}

BlockHeader* NewBlock(_THandle& heap, size_t size) {
    const uint32_t ticket = NextTicket(heap);
    if (size > kMaxRequestSize || InjectedFailure()) {
        return nullptr;
    }
    const int sizeClass = SizeClassOf(size);
    if (sizeClass < 0) {
        return TakeLarge(heap, static_cast<uint32_t>(size));
    }
    return heap.Bucket(ticket % heap.arenaCount, sizeClass).Take(static_cast<uint32_t>(size));
}

// Gives the block a record of its own and enters it in the debug registry.
void AttachDebugRecord(_THandle& heap, BlockHeader* header, const char* file, int line) {
    DebugRecord* record = nullptr;
    try {
        record = new DebugRecord{file != nullptr ? file : "", line};
    } catch (const std::bad_alloc&) {
        return;  // the block stays usable, only untracked
    }
    std::lock_guard<std::mutex> guard(heap.debugLock);
    try {
        heap.debugBlocks.insert(header);
    } catch (const std::bad_alloc&) {
        delete record;
        return;
    }
    header->debug = record;
}

void DropDebugRecord(_THandle& heap, BlockHeader* header) {
    if (header->debug == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(heap.debugLock);
        heap.debugBlocks.erase(header);
    }
    delete header->debug;
    header->debug = nullptr;
}

bool UpdateDebugRecord(_THandle& heap, BlockHeader* header, const char* file, int line) {
    if (header->debug == nullptr) {
        if (heap.debugAlloc.load(std::memory_order_relaxed)) {
            AttachDebugRecord(heap, header, file, line);
        }
        return true;
    }
    std::lock_guard<std::mutex> guard(heap.debugLock);  // the report reads records
    try {
        header->debug->file = file != nullptr ? file : "";
    } catch (const std::bad_alloc&) {
        return true;  // keeps the old name
    }
    header->debug->line = line;
    return true;
}

// The moved block takes the old block's record and registry entry along.
void MoveDebugRecord(_THandle& heap, BlockHeader* from, BlockHeader* to) {
    if (from->debug == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(heap.debugLock);
    try {
        heap.debugBlocks.insert(to);
    } catch (const std::bad_alloc&) {
        return;  // the record stays with the old block and goes with it
    }
    heap.debugBlocks.erase(from);
    to->debug = from->debug;
    from->debug = nullptr;
}

void FreeBlock(_THandle& heap, BlockHeader* header) {
    if (header->state != kBlockInUse) {
        return;  // freed twice, or not ours: never put a block on a list twice
    }
    DropDebugRecord(heap, header);
    if (header->bucket != nullptr) {
        header->bucket->Give(header);
    } else {
        GiveLarge(heap, header);
    }
}

void ResizeInPlace(_THandle& heap, BlockHeader* header, uint32_t size) {
    if (header->bucket != nullptr) {
        header->bucket->Resize(header, size);
        return;
    }
    const uint32_t old = header->requested;
    {
        Impl::HeapLockGuard guard(heap.largeLock);
        heap.largeRequested += size - old;
    }
    header->requested = size;
    header->MarkResized(old);
}

struct DebugSite {
    const char* file;
    int line;
};

void* AllocImpl(_THandle* handle, size_t size, const DebugSite* site) {
    _THandle& heap = *Resolve(handle);
    BlockHeader* header = NewBlock(heap, size);
    if (header == nullptr) {
        return nullptr;
    }
    if (site != nullptr && heap.debugAlloc.load(std::memory_order_relaxed)) {
        AttachDebugRecord(heap, header, site->file, site->line);
    }
    return header->Data();
}

void* ReallocImpl(_THandle* handle, void* block, size_t size, const DebugSite* site) {
    if (size == 0) {
        Free(handle, block);
        return nullptr;
    }
    if (block == nullptr) {
        return AllocImpl(handle, size, site);
    }
    _THandle& heap = *Resolve(handle);
    BlockHeader* header = BlockHeader::Of(block);
    if (size <= header->capacity) {
        ResizeInPlace(heap, header, static_cast<uint32_t>(size));
        if (site != nullptr) {
            UpdateDebugRecord(heap, header, site->file, site->line);
        }
        return block;
    }
    void* moved = AllocImpl(&heap, size, site);
    if (moved == nullptr) {
        return nullptr;
    }
    BlockHeader* movedHeader = BlockHeader::Of(moved);
    if (site == nullptr) {
        MoveDebugRecord(heap, header, movedHeader);
    }
    std::memcpy(moved, block, std::min<size_t>(size, header->requested));
    FreeBlock(heap, header);
    return moved;
}

void WriteLeakReport(_THandle& heap) {
    std::lock_guard<std::mutex> guard(heap.debugLock);
    if (heap.debugBlocks.empty()) {
        return;
    }
    UndocumentedMPHeap::LeakReportSink sink = g_leakSink.load();
    sink("================= [MPHeapDebug] Memory Leak detected ============================================\n");
    char line[1024];
    for (BlockHeader* header : heap.debugBlocks) {
        std::snprintf(line, sizeof line,
                      "%s(%d) : [MPHeapDebug]Memory Leak: BlockSize(%ubytes) AllocatedSize(%ubytes)\n",
                      header->debug->file.c_str(), header->debug->line, header->capacity,
                      header->requested);
        sink(line);
        // The block itself stays in use; only the bookkeeping goes with the heap.
        delete header->debug;
        header->debug = nullptr;
    }
    heap.debugBlocks.clear();
    sink("=================================================================================================\n");
}

}  // namespace

int SizeClassOf(size_t size) {
    if (size == 0 || size > kLargestClassSize) {
        return -1;
    }
    // Class i holds 4^(i+1) bytes: the first class with 2(i+1) >= ceil(log2 size).
    const int bits = size == 1 ? 0 : 64 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
    return bits <= 2 ? 0 : (bits + 1) / 2 - 1;
}

void* TakeRuntimeMemory(size_t bytes) { return std::malloc(bytes); }

void GiveRuntimeMemory(void* memory) { std::free(memory); }

_THandle::_THandle(uint32_t arenas)
    : serial(g_nextSerial.fetch_add(1)),
      arenaCount(arenas != 0 ? arenas : OrbalHost::GetProcessorCount() + 3),
      buckets(new MPHeapBucket[static_cast<size_t>(arenaCount) * kClassCount]) {
    // Older systems initialise their locks without a spin count.
    const uint32_t spin = OrbalHost::IsWindows2000() ? kSpinCount : 0;
    largeLock.SetSpinCount(spin);
    for (uint32_t arena = 0; arena < arenaCount; ++arena) {
        for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
            Bucket(arena, sizeClass).Init(4u << (2 * sizeClass), spin);
        }
    }
}

_THandle::~_THandle() {
    WriteLeakReport(*this);
    delete[] buckets;
}

_THandle* CreateHandle(uint32_t arenaCount) {
    _THandle* heap = nullptr;
    try {
        heap = new _THandle(arenaCount);
        XTL::Singleton<MPHeapRegistry>::Instance().Add(heap);
    } catch (const std::bad_alloc&) {
        delete heap;
        return nullptr;
    }
    return heap;
}

void DestroyHandle(_THandle* heap) {
    if (heap == nullptr) {
        return;
    }
    // After the registry's exit-time destruction there is nothing to leave.
    if (MPHeapRegistry* registry = XTL::Singleton<MPHeapRegistry>::Existing()) {
        registry->Remove(heap);
    }
    delete heap;
}

void* Alloc(_THandle* heap, size_t size) { return AllocImpl(heap, size, nullptr); }

void* Alloc(_THandle* heap, size_t size, const char* file, int line) {
    const DebugSite site{file, line};
    return AllocImpl(heap, size, &site);
}

void* Realloc(_THandle* heap, void* block, size_t size) { return ReallocImpl(heap, block, size, nullptr); }

void* Realloc(_THandle* heap, void* block, size_t size, const char* file, int line) {
    const DebugSite site{file, line};
    return ReallocImpl(heap, block, size, &site);
}

void Free(_THandle* heap, void* block) {
    if (block == nullptr) {
        return;
    }
    FreeBlock(*Resolve(heap), BlockHeader::Of(block));
}

uint32_t GetSize(_THandle*, const void* block) {
    return block != nullptr ? BlockHeader::Of(block)->requested : 0;
}

void EnableDebugAlloc(_THandle* heap, bool on) {
    Resolve(heap)->debugAlloc.store(on, std::memory_order_relaxed);
}

namespace UndocumentedMPHeap {

bool SetDebugInfo(_THandle* heap, void* block, const char* file, int line) {
    if (block == nullptr) {
        return false;
    }
    return UpdateDebugRecord(*Resolve(heap), BlockHeader::Of(block), file, line);
}

LeakReportSink SetLeakReportSink(LeakReportSink sink) {
    return g_leakSink.exchange(sink != nullptr ? sink : &WriteToStandardError);
}

void FailNextAllocations(uint32_t count, uint32_t skip) {
    std::lock_guard<std::mutex> guard(g_injectionLock);
    g_acquisitionsToSkip = skip;
    g_failuresToInject.store(count, std::memory_order_relaxed);
}

}  // namespace UndocumentedMPHeap

}  // namespace OrbalCore::MPHeap
