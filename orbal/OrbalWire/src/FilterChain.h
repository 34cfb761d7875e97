// The object behind a filter chain handle: the ordered entries of one
// direction of a link, guarded by a lock of the link's.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "OrbalCore/MemoryPool.h"
#include "OrbalCore/Threading.h"
#include "OrbalWire/Link.h"

namespace OrbalWire::Impl {

// One filter of a chain with its stream context.
struct FilterChainEntry {
    Filter::_THandle* filter = nullptr;
    void* context = nullptr;
    uint32_t key = 0;
};

class FilterChain {
public:
    enum class Direction { kSend, kRecv };
    explicit FilterChain(Direction direction) : direction_(direction) {}

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    Direction GetDirection() const { return direction_; }

    // The chain's lock, taken by the link around every run and edit.
    OrbalCore::Threading::CriticalSection& Lock() { return lock_; }

    // Runs the chain over `length` bytes; each output that passed every
    // filter goes to `emit` (a new block with one reference, the callee's).
    // 0 when the chain passed, else the code that stopped it.
    template <class Emit>
    uint32_t Run(Link::_THandle* link, const void* bytes, uint32_t length, Emit&& emit);

    static FilterChain* From(OrbalWire::FilterChain::_THandle* h) { return reinterpret_cast<FilterChain*>(h); }
    OrbalWire::FilterChain::_THandle* Handle() { return reinterpret_cast<OrbalWire::FilterChain::_THandle*>(this); }

    std::vector<FilterChainEntry>& Entries() { return entries_; }

private:
    Direction direction_;
    OrbalCore::Threading::CriticalSection lock_{4000};
    std::vector<FilterChainEntry> entries_;
};

template <class Emit>
uint32_t FilterChain::Run(Link::_THandle*, const void* bytes, uint32_t length, Emit&& emit) {
    // No filter kind exists yet that can be added to a chain: the data pass
    // unchanged.
    OrbalCore::_XMemory* out = OrbalCore::MemoryPool::Alloc(length);
    if (out == nullptr && length != 0) return 0x03000003;
    if (length != 0) std::memcpy(OrbalCore::MemoryPool::GetData(out), bytes, length);
    emit(out);
    return 0;
}

}  // namespace OrbalWire::Impl
