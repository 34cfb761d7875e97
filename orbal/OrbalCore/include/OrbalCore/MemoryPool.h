// OrbalCore::MemoryPool: reference-counted byte blocks (_XMemory), the
// payload currency passed between threads and libraries without copying.
//
// A block handle is the address of its first data byte. Each holder owns one
// reference and releases it once; Copy is the only way to add one. Counting
// is atomic, the data is not guarded: a block with more than one holder is
// read-only, and Realloc copies before it writes (copy on write).
//
// Blocks come from one process-wide heap, created on first use and destroyed
// at process exit (writing its leak report); a use after that throws
// std::logic_error "[OrbalCore::XTL::Singleton] Dead reference detected.".
// Every block argument may be null. Data addresses are 8-byte aligned.
// Never mix these blocks with the older XMemory blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OrbalCore {

struct _XMemory;  // opaque: the handle is the data address

namespace MemoryPool {

// A new block of `size` bytes with one reference; null when memory is exhausted.
_XMemory* Alloc(size_t size);
_XMemory* Alloc(size_t size, const char* file, int line);
// Releases one reference; the last one returns the block to the heap.
void Free(_XMemory* block);
// Adds one reference and returns the same handle.
_XMemory* Copy(_XMemory* block);
uint32_t GetSize(const _XMemory* block);  // 0 for null
// The data address of the block (null for null).
inline void* GetData(_XMemory* block) { return block; }
// A new block with the same bytes and one reference; null for null or when
// memory is exhausted.
_XMemory* Clone(_XMemory* block);
_XMemory* Clone(_XMemory* block, const char* file, int line);
// Resizes the caller's reference and returns the handle to use from now on:
//  size 0: releases the reference, returns null;  null block: Alloc(size);
//  sole holder: resized in place when the heap block has room, else moved;
//  shared: a new block with the first min(old, new) bytes, the caller's
//  reference to the old one released (the other holders keep it unchanged).
// Null on failure, the old block and the caller's reference left as they were.
_XMemory* Realloc(_XMemory* block, size_t size);
_XMemory* Realloc(_XMemory* block, size_t size, const char* file, int line);
void EnableDebugAlloc(bool on);

namespace UndocumentedMemoryPool {
// Sets or attaches the block's leak-report file and line; false for null.
bool SetDebugInfo(_XMemory* block, const char* file, int line);
}

namespace Snapshot {
struct _THandle;  // {total allocated size (data bytes), total block size, used block count}
_THandle* CreateHandle();
void DestroyHandle(_THandle* snapshot);
// The memory pool heap's totals, the allocated size in data bytes only.
bool GetSnapshot(_THandle* snapshot);  // false for null
uint32_t GetTotalAllocatedSize(const _THandle* snapshot);  // 0xFFFFFFFF for null
uint32_t GetTotalBlockSize(const _THandle* snapshot);      // 0xFFFFFFFF for null
uint32_t GetUsedBlockCount(const _THandle* snapshot);      // 0xFFFFFFFF for null
}  // namespace Snapshot

// Holds one reference to a block (or none).
class XMemoryPtr {
public:
    XMemoryPtr() = default;
    // Takes over the caller's reference; adds none.
    explicit XMemoryPtr(_XMemory* block) : block_(block) {}
    XMemoryPtr(const XMemoryPtr& other);  // one more reference
    explicit XMemoryPtr(size_t size);     // Alloc(size); empty on failure
    XMemoryPtr(size_t size, const char* file, int line);
    ~XMemoryPtr();
    XMemoryPtr& operator=(const XMemoryPtr& other);

    // Releases the held reference and takes over `block`'s. Always true.
    bool Attach(_XMemory* block);
    // Hands the reference to the caller and empties the pointer.
    _XMemory* Detach();
    _XMemory* Detach(const char* file, int line);  // names the taker for the leak report
    void Clear();

    _XMemory* GetXMemory() const { return block_; }
    void* GetRawPtr() const { return block_; }
    uint32_t GetSize() const { return MemoryPool::GetSize(block_); }

    XMemoryPtr Clone() const;
    XMemoryPtr Clone(const char* file, int line) const;
    // True when the block now has `size` bytes (size 0: emptied, false).
    // On failure the pointer keeps its block and reference unchanged.
    bool Realloc(size_t size);
    bool Realloc(size_t size, const char* file, int line);

private:
    _XMemory* block_ = nullptr;
};

}  // namespace MemoryPool
}  // namespace OrbalCore
