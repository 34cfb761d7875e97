#include "OrbalCore/MemoryPool.h"

namespace OrbalCore::MemoryPool {

XMemoryPtr::XMemoryPtr(const XMemoryPtr& other) : block_(Copy(other.block_)) {}

XMemoryPtr::XMemoryPtr(size_t size) : block_(Alloc(size)) {}

XMemoryPtr::XMemoryPtr(size_t size, const char* file, int line) : block_(Alloc(size, file, line)) {}

XMemoryPtr::~XMemoryPtr() { Free(block_); }

XMemoryPtr& XMemoryPtr::operator=(const XMemoryPtr& other) {
    if (this != &other) {
        _XMemory* incoming = Copy(other.block_);
        Free(block_);
        block_ = incoming;
    }
    return *this;
}

bool XMemoryPtr::Attach(_XMemory* block) {
    Free(block_);
    block_ = block;
    return true;
}

_XMemory* XMemoryPtr::Detach() {
    _XMemory* block = block_;
    block_ = nullptr;
    return block;
}

_XMemory* XMemoryPtr::Detach(const char* file, int line) {
    UndocumentedMemoryPool::SetDebugInfo(block_, file, line);
    return Detach();
}

void XMemoryPtr::Clear() {
    Free(block_);
    block_ = nullptr;
}

XMemoryPtr XMemoryPtr::Clone() const { return XMemoryPtr(MemoryPool::Clone(block_)); }

XMemoryPtr XMemoryPtr::Clone(const char* file, int line) const {
    return XMemoryPtr(MemoryPool::Clone(block_, file, line));
}

namespace {
// A failed resize keeps the held block; only an emptying resize (size 0)
// gives the reference up.
bool Adopt(_XMemory*& held, _XMemory* result, size_t size) {
    if (result != nullptr || size == 0) {
        held = result;
    }
    return result != nullptr;
}
}  // namespace

bool XMemoryPtr::Realloc(size_t size) { return Adopt(block_, MemoryPool::Realloc(block_, size), size); }

bool XMemoryPtr::Realloc(size_t size, const char* file, int line) {
    return Adopt(block_, MemoryPool::Realloc(block_, size, file, line), size);
}

}  // namespace OrbalCore::MemoryPool
