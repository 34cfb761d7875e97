// Waiting for many threads the way a multi-object wait must: at most 64
// handles per wait, full groups first, then the remainder.
#pragma once

#include <cstddef>

namespace OrbalCore::ThreadPoolImpl {

inline constexpr size_t kMaxWaitObjects = 64;

// Calls wait(first, count) for each group of [0, total) in order.
template <class F>
void ForEachWaitGroup(size_t total, F&& wait) {
    for (size_t first = 0; first < total; first += kMaxWaitObjects) {
        const size_t left = total - first;
        wait(first, left < kMaxWaitObjects ? left : kMaxWaitObjects);
    }
}

}  // namespace OrbalCore::ThreadPoolImpl
