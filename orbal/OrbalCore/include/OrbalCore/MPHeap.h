// OrbalCore::MPHeap: the foundation's multi-arena heap.
//
// A heap has several arenas, each with 15 size classes of 4 * 4^i bytes
// (4, 16, 64 ... 1 GiB) kept on free lists; successive allocations take the
// arenas in turn, so threads allocating at once mostly take different locks.
// Sizes of 0 or above 1 GiB are "large" blocks taken from the runtime heap
// directly. Freed class blocks stay with their class until the heap is
// destroyed: a class's footprint is its high-water mark.
//
// A null heap handle means the process-wide default heap everywhere except
// DestroyHandle. The default heap and the heap registry are created on first
// use and destroyed at process exit; a use after that throws std::logic_error
// "[OrbalCore::XTL::Singleton] Dead reference detected.".
//
// Any thread may allocate and free at any time. A block is freed or
// reallocated through the heap that made it, by one thread at a time.
// Blocks are aligned to 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OrbalCore::MPHeap {

struct _THandle;  // a heap, opaque

// Arena count 0 means the processor count plus 3. Null when out of memory.
_THandle* CreateHandle(uint32_t arenaCount);
// Destroys the heap: writes the leak report when debug-tracked blocks remain,
// gives the free lists back. Blocks still in use are not freed. Null: nothing.
void DestroyHandle(_THandle* heap);

// Null when memory is exhausted or size is beyond 4 GiB less a few bytes.
// Alloc(0) returns a distinct block with no usable bytes.
void* Alloc(_THandle* heap, size_t size);
// Also records file and line for the leak report while debug allocation is on.
void* Alloc(_THandle* heap, size_t size, const char* file, int line);

// Size 0 frees and returns null; a null block allocates. Grows or shrinks in
// place while the block's capacity allows, else moves (the first
// min(old, new) bytes copied). On failure returns null and the block is
// left as it was.
void* Realloc(_THandle* heap, void* block, size_t size);
void* Realloc(_THandle* heap, void* block, size_t size, const char* file, int line);

void Free(_THandle* heap, void* block);  // null does nothing

// The size last asked for by Alloc or Realloc; 0 for null.
uint32_t GetSize(_THandle* heap, const void* block);

// Affects later calls of the debug forms only.
void EnableDebugAlloc(_THandle* heap, bool on);

namespace UndocumentedMPHeap {

// Sets the block's file and line, or attaches a record when it has none and
// debug allocation is on (null file = ""). False for a null block.
bool SetDebugInfo(_THandle* heap, void* block, const char* file, int line);

// Where leak reports go, one call per line (each line ends in '\n').
// Null restores the default, standard error. Returns the previous sink.
using LeakReportSink = void (*)(const char* line);
LeakReportSink SetLeakReportSink(LeakReportSink sink);

// Test aid: after `skip` more block acquisitions (any heap, any thread), the
// next `count` fail as if the runtime heap were exhausted. 0 turns it off.
void FailNextAllocations(uint32_t count, uint32_t skip = 0);

}  // namespace UndocumentedMPHeap

namespace Snapshot {

struct _THandle;  // {total allocated size, total block size, used block count}

_THandle* CreateHandle();  // zeroed
void DestroyHandle(_THandle* snapshot);
// Fills the snapshot with the heap's totals; false for a null snapshot.
bool GetSnapshot(_THandle* snapshot, MPHeap::_THandle* heap);
// Sums over every live heap of the process; false for a null snapshot.
bool GetAllSnapshot(_THandle* snapshot);
// Bytes asked for by blocks in use.
uint32_t GetTotalAllocatedSize(const _THandle* snapshot);  // 0xFFFFFFFF for null
// Bytes of blocks the heap holds (in use or on free lists).
uint32_t GetTotalBlockSize(const _THandle* snapshot);      // 0xFFFFFFFF for null
uint32_t GetUsedBlockCount(const _THandle* snapshot);      // 0xFFFFFFFF for null

namespace UndocumentedSnapshot {
void SetTotalAllocatedSize(_THandle* snapshot, uint32_t value);
}

}  // namespace Snapshot

}  // namespace OrbalCore::MPHeap
