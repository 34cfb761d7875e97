// TEMPORARY: stand-in for CriticalSection and RWCriticalSection until the real
// implementations land; delete this file when they do.
#include <mutex>
#include <shared_mutex>

#include "OrbalCore/Threading.h"

namespace OrbalCore::Threading {

struct CriticalSection::State {
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection(uint32_t) : state_(new State) {}
CriticalSection::~CriticalSection() { delete state_; }
void CriticalSection::Lock() { state_->mutex.lock(); }
void CriticalSection::Enter() { state_->mutex.lock(); }
void CriticalSection::Unlock() { state_->mutex.unlock(); }
void CriticalSection::Leave() { state_->mutex.unlock(); }
bool CriticalSection::TryEnter() { return state_->mutex.try_lock(); }

struct RWCriticalSection::State {
    std::mutex mutex;
    int active = 0;  // n > 0 readers, -1 writer
    std::shared_mutex rw;
};

RWCriticalSection::RWCriticalSection() : state_(new State) {}
RWCriticalSection::~RWCriticalSection() { delete state_; }
void RWCriticalSection::ReadLock() {
    state_->rw.lock_shared();
    std::lock_guard<std::mutex> g(state_->mutex);
    ++state_->active;
}
void RWCriticalSection::WriteLock() {
    state_->rw.lock();
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->active = -1;
}
void RWCriticalSection::ReadUnlock() { InternalUnlock(); }
void RWCriticalSection::WriteUnlock() { InternalUnlock(); }
void RWCriticalSection::InternalUnlock() {
    bool writer;
    {
        std::lock_guard<std::mutex> g(state_->mutex);
        writer = state_->active < 0;
        state_->active = writer ? 0 : state_->active - 1;
    }
    if (writer) state_->rw.unlock();
    else state_->rw.unlock_shared();
}

}  // namespace OrbalCore::Threading
