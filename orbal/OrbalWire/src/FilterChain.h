// The filter behind a filter handle, and the object behind a filter chain
// handle: the ordered entries of one direction of a link, guarded by a lock
// of the link's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Heap.h"
#include "OrbalCore/MemoryPool.h"
#include "OrbalCore/Threading.h"
#include "OrbalWire/Filter.h"
#include "OrbalWire/Link.h"

namespace plat {
class Module;
}

namespace OrbalWire::Impl {

class Filter : public HeapObject {
public:
    explicit Filter(const char* fileName) : fileName_(fileName) {}
    virtual ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Loads the plug-in; true when at least one of its functions exists.
    bool Load();
    void Unload();
    void SetFilterName(const char* name) { name_ = name; }
    const std::string& FilterName() const { return name_; }
    long AddRef() { return ++refs_; }
    long Release();

    FilterFunction SendFunction() const { return send_; }
    FilterFunction RecvFunction() const { return recv_; }

    static Filter* From(OrbalWire::Filter::_THandle* h) { return reinterpret_cast<Filter*>(h); }
    OrbalWire::Filter::_THandle* Handle() { return reinterpret_cast<OrbalWire::Filter::_THandle*>(this); }

private:
    plat::Module* module_ = nullptr;
    FilterFunction send_ = nullptr;
    FilterFunction recv_ = nullptr;
    std::string fileName_;
    std::string name_;
    std::atomic<long> refs_{1};
};

// The streams of one chain entry: what the filter left unread stays in its
// input for the next call.
struct FilterContext {
    FilterContext(uint32_t k);
    ~FilterContext();
    FilterContext(const FilterContext&) = delete;
    FilterContext& operator=(const FilterContext&) = delete;

    OrbalFlow::_THandle* input;
    OrbalCore::Threading::CriticalSection inputLock{4000};
    OrbalFlow::_THandle* output;
    OrbalCore::Threading::CriticalSection outputLock{4000};
    uint32_t key;
};

struct FilterChainEntry {
    Filter* filter = nullptr;  // one reference
    std::shared_ptr<FilterContext> context;
};

class FilterChain {
public:
    enum class Direction { kSend, kRecv };
    // `closed` (the link's closed event) ends the repeats of a result 3.
    FilterChain(Direction direction, OrbalCore::Threading::ManualResetEvent* closed)
        : direction_(direction), closed_(closed) {}
    ~FilterChain();
    FilterChain(const FilterChain&) = delete;
    FilterChain& operator=(const FilterChain&) = delete;

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    Direction GetDirection() const { return direction_; }

    // The chain's lock, taken by the link around every run and edit.
    OrbalCore::Threading::CriticalSection& Lock() { return lock_; }

    // The link's filter-error event of this direction.
    void SetOnError(Link::FilterErrorCallback function, void* context) { onError_ = {function, context}; }

    // Runs the chain over `length` bytes; each output that passed every
    // filter goes to `emit` (a new block with one reference, the callee's;
    // null for an empty output). A send chain emits once, all its outputs in
    // one block. 0 when the chain passed, else the code that stopped it.
    template <class Emit>
    uint32_t Run(Link::_THandle* link, const void* bytes, uint32_t length, Emit&& emit) {
        return RunEntries(link, bytes, length, &emit, [](void* e, OrbalCore::_XMemory* block) {
            (*static_cast<std::remove_reference_t<Emit>*>(e))(block);
        });
    }

    // Editing (under the lock).
    bool Add(Filter* filter, uint32_t key);
    bool Remove(Filter* filter);
    void RemoveAll();
    Filter* At(uint32_t index) const;
    // Index of the first entry with the filter, -1 when none.
    int64_t IndexOf(Filter* filter) const;
    uint32_t KeyAt(uint32_t index) const { return entries_[index].context->key; }

    static FilterChain* From(OrbalWire::FilterChain::_THandle* h) { return reinterpret_cast<FilterChain*>(h); }
    OrbalWire::FilterChain::_THandle* Handle() { return reinterpret_cast<OrbalWire::FilterChain::_THandle*>(this); }

private:
    using EmitFn = void (*)(void* state, OrbalCore::_XMemory* block);
    struct RunState;

    uint32_t RunEntries(Link::_THandle* link, const void* bytes, uint32_t length, void* emitState, EmitFn emit);
    // Runs the entries from `index` over the bytes.
    uint32_t RunFrom(RunState& run, size_t index, const void* bytes, uint32_t length);
    void FireError(Link::_THandle* link, Filter* filter, uint32_t key, uint32_t code) const;

    struct ErrorPair {
        Link::FilterErrorCallback function = nullptr;
        void* context = nullptr;
    };

    Direction direction_;
    OrbalCore::Threading::ManualResetEvent* closed_;
    OrbalCore::Threading::CriticalSection lock_{4000};
    std::vector<FilterChainEntry> entries_;
    ErrorPair onError_;
};

}  // namespace OrbalWire::Impl
