// The old generation's reference-counted byte block, XMemory, and the small
// object base class XSmallObject.
//
// A block is a 12-byte header (reference count, capacity, size) followed by
// the data, so the data is 4-byte aligned. Blocks come from eleven size
// classes of 1024 * 4^i bytes (1 KiB .. 1 GiB) kept on free stacks for reuse;
// larger requests go to the C heap directly. A block whose count is above 1 is
// read-only by convention: writers first make their own copy (XMemoryRealloc
// or XMemoryClone). XMemory and the new generation's _XMemory never mix.
#pragma once

#include <cstddef>
#include <cstdint>

struct MEMORY_BLOCK;

class XMemory {
public:
    XMemory() : block_(nullptr) {}
    XMemory(const XMemory& other);
    ~XMemory();
    // Holding the same block already changes nothing.
    XMemory& operator=(const XMemory& other);

    uint32_t GetSize() const;
    int IsEmpty() const { return block_ == nullptr ? 1 : 0; }
    // Compare blocks, not data.
    bool operator==(const XMemory& other) const { return block_ == other.block_; }
    bool operator!=(const XMemory& other) const { return block_ != other.block_; }
    // The data, null when empty.
    void* GetData();
    const void* GetData() const;
    operator void*() { return GetData(); }
    operator const void*() const { return GetData(); }

private:
    friend XMemory XMemoryAlloc(uint32_t size);
    friend void XMemoryFree(XMemory& memory);
    friend XMemory XMemoryClone(XMemory& memory);
    friend XMemory XMemoryRealloc(XMemory& memory, uint32_t size);

    // Adopts one reference.
    explicit XMemory(MEMORY_BLOCK* block) : block_(block) {}
    void Free();
    // A block with count 1 and the size; null for 0 or when memory is short.
    static MEMORY_BLOCK* InternalAlloc(uint32_t size);
    int Alloc(uint32_t size);
    // 1; 0 when a needed new block could not be had (the object unchanged).
    int Realloc(uint32_t size);
    XMemory Clone() const;

    MEMORY_BLOCK* block_;
};

// A new block of `size` bytes, count 1; empty for 0 or when memory is short.
XMemory XMemoryAlloc(uint32_t size);
// Releases the reference; `memory` is empty afterwards.
void XMemoryFree(XMemory& memory);
// A new block with a copy of the data; empty for an empty argument.
XMemory XMemoryClone(XMemory& memory);
// Resizes `memory`: in place while it holds the block alone and the capacity
// allows, else into a new block (min of the sizes copied; other holders keep
// the old block). Size 0 empties it. Returns a further reference to the
// result. A growing resize that finds no memory leaves `memory` unchanged and
// returns an empty XMemory.
XMemory XMemoryRealloc(XMemory& memory, uint32_t size);
// The size, 0 when empty.
uint32_t XMemorySize(XMemory& memory);

// Base class whose objects come from the process heap. Allocation failure
// throws std::bad_alloc; a use after the allocator's exit-time destruction
// throws std::logic_error("Dead Reference Detected").
class XSmallObject {
public:
    XSmallObject() = default;
    XSmallObject(const XSmallObject&) = default;
    XSmallObject& operator=(const XSmallObject&) { return *this; }
    virtual ~XSmallObject() = default;

    static void* operator new(size_t size);
    static void operator delete(void* pointer, size_t size);
};
