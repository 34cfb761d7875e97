#include <chrono>
#include <thread>

#include "OrbalCore/Threading.h"

namespace OrbalCore::Threading {

namespace Interlocked {

#define ORBAL_INTERLOCKED(T)                                                           \
    T Increment(volatile T* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); } \
    T Decrement(volatile T* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); } \
    T Exchange(volatile T* target, T value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); } \
    T CompareExchange(volatile T* target, T exchange, T comparand) {                   \
        __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, \
                                    __ATOMIC_SEQ_CST);                                 \
        return comparand;                                                              \
    }

ORBAL_INTERLOCKED(int32_t)
ORBAL_INTERLOCKED(uint32_t)

#undef ORBAL_INTERLOCKED

}  // namespace Interlocked

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace OrbalCore::Threading
