// The lock of each heap size class and of the large-block totals: taken once
// per heap call and held for a few instructions, so it spins briefly and then
// parks the thread on the lock word instead of making a system call.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrbalCore/Threading.h"

namespace OrbalCore::Impl {

class HeapLock {
public:
    // spinCount: attempts before parking (0 parks at once).
    explicit HeapLock(uint32_t spinCount = 4000) : spinCount_(spinCount) {}
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;

    void SetSpinCount(uint32_t spinCount) { spinCount_ = spinCount; }

    void Lock() {
        uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            LockContended();
        }
    }

    void Unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) {
            state_.notify_one();
        }
    }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kLocked = 1;
    static constexpr uint32_t kLockedWithWaiters = 2;

    void LockContended() {
        for (uint32_t i = 0; i < spinCount_; ++i) {
            uint32_t expected = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            CpuRelax();
        }
        // Whoever takes the lock from here on may leave sleepers behind, so
        // it marks the word; the unlock that sees the mark wakes one.
        while (state_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree) {
            state_.wait(kLockedWithWaiters, std::memory_order_relaxed);
        }
    }

    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> state_{kFree};
    uint32_t spinCount_;
};

// Held with Threading::ScopedLock<HeapLock>.
using HeapLockGuard = Threading::ScopedLock<HeapLock>;

}  // namespace OrbalCore::Impl
