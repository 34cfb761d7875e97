#include "LinkOwner.h"

namespace OrbalWire::Impl {

using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

LinkOwner::LinkOwner(OrbalCore::ThreadPool::_THandle* p, IOModel::Type model)
    : pool(p), context(CreateAsyncIOThread(p, CompleteAsyncResult)), ioModel(model) {}

LinkOwner::~LinkOwner() = default;

PreActiveList::PreActiveList() = default;

void PreActiveList::Increment() {
    ScopedLock<CriticalSection> guard(lock_);
    if (count_ == 0) idle_.Reset();
    if (++count_ == 0) idle_.Set();
}

void PreActiveList::Decrement() {
    ScopedLock<CriticalSection> guard(lock_);
    if (--count_ == 0) idle_.Set();
}

bool PreActiveList::Wait(uint32_t timeoutMs) {
    const bool seen = idle_.Wait(timeoutMs);
    idle_.Reset();
    return seen;
}

}  // namespace OrbalWire::Impl
