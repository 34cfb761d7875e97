#include "CompletionPort.h"

#include "plat/host.h"

namespace OrbalCore::ThreadPoolImpl {

using Threading::ScopedLock;

bool IOCompletionPortWin98::Associate(intptr_t, uintptr_t) {
    plat::SetLastError(plat::err::kCallNotImplemented);
    return false;
}

bool IOCompletionPortWin98::Supports(uint32_t) {
    plat::SetLastError(plat::err::kCallNotImplemented);
    return false;
}

bool IOCompletionPortWin98::Post(uint32_t bytes, uintptr_t key, void* overlapped) {
    {
        ScopedLock<Threading::CriticalSection> hold(lock_);
        queue_.push_back(Entry{key, bytes, overlapped});  // an exception leaves the lock and passes on
    }
    event_.Set();
    return true;
}

bool IOCompletionPortWin98::Get(uint32_t* bytes, uintptr_t* key, void** overlapped, uint32_t timeoutMs) {
    if (bytes == nullptr || key == nullptr || overlapped == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return false;
    }
    *overlapped = nullptr;
    lock_.Enter();
    while (queue_.empty()) {
        lock_.Leave();
        if (!event_.Wait(timeoutMs)) {
            plat::SetLastError(plat::err::kWaitTimeout);
            return false;
        }
        lock_.Enter();
    }
    const Entry e = queue_.front();
    queue_.pop_front();
    // The event wakes one waiter per set: pass the wake on while work remains.
    if (!queue_.empty()) event_.Set();
    lock_.Leave();
    *bytes = e.bytes;
    *key = e.key;
    *overlapped = e.overlapped;
    return true;
}

}  // namespace OrbalCore::ThreadPoolImpl
