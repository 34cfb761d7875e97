#include "Heap.h"

#include <new>

#include "OrbalCore/MPHeap.h"

namespace OrbalWire::Impl {

void* HeapAlloc(size_t size) {
    for (;;) {
        if (void* block = OrbalCore::MPHeap::Alloc(nullptr, size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void HeapFree(void* block) { OrbalCore::MPHeap::Free(nullptr, block); }

}  // namespace OrbalWire::Impl
