// Counting the records an object has posted and not finished yet, and a
// one-shot signal: the one scheme by which every owner in the library (new
// and old generation) waits for its outstanding records before it goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace OrbalWire::Impl {

// Outcomes posted to the pool whose record has not finished yet. The owner's
// destroy waits until none is left, whatever it takes: a record that ran
// after the owner was freed would reach freed memory. The record lowers the
// count as its very last step, and the waiter can only return after the
// lowering thread left the mutex, so the count may be freed right after.
class OutcomeCount {
public:
    void Raise();
    void Lower();
    void WaitIdle();
    // False when the count was not 0 within `timeoutMs` (0xFFFFFFFF: no limit).
    bool WaitIdleFor(uint32_t timeoutMs);

private:
    std::mutex m_;
    std::condition_variable idle_;
    int32_t count_ = 0;
};

// A one-shot signal with the same freeing guarantee as OutcomeCount.
class Latch {
public:
    void Set();
    void Wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace OrbalWire::Impl
