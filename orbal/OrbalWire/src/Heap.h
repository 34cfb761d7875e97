// Objects of the library live in the default MPHeap.
#pragma once

#include <cstddef>

namespace OrbalWire::Impl {

// A block of the default MPHeap; when it is exhausted the new-handler runs
// and the allocation is retried; without one std::bad_alloc is thrown.
void* HeapAlloc(size_t size);
void HeapFree(void* block);

// Base of every class whose objects come from the default MPHeap.
struct HeapObject {
    static void* operator new(size_t size) { return HeapAlloc(size); }
    static void operator delete(void* block) { HeapFree(block); }
};

}  // namespace OrbalWire::Impl
