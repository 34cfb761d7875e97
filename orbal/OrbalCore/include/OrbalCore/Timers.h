// OrbalCore::Timers: periodic timers with a resolution of 100 ms.
//
// A timer queue is a thread that ticks every 100 ms (plus the time its ticks
// take) and tells each registered timer; a timer counts ticks and, every
// max(1, period / 100) of them, queues its callback on the queue's thread
// pool, so callbacks never run on the ticking thread. Two firings of one timer
// may run at once when a callback takes longer than the period.
//
// Destroy timers before their queue, and queues before their pool. Never
// destroy a timer from its own callback (the destruction waits for it).
#pragma once

#include <cstdint>

#include "OrbalCore/ThreadPool.h"

namespace OrbalCore::Timers {

namespace TimerQueue {
struct _THandle;
// A started queue on `pool` (null: the process-wide default timer pool, of
// processors + 3 workers). Null when the queue or its thread cannot be made.
_THandle* CreateHandle(ThreadPool::_THandle* pool);
// Stops the thread and frees the queue; null does nothing.
void DestroyHandle(_THandle* queue);
}  // namespace TimerQueue

namespace Timer {
struct _Handle;
using Callback = void (*)(void* userData);
// A running timer on `queue` (null: the process-wide default timer queue).
// Null on failure, also for a null callback.
_Handle* CreateHandle(TimerQueue::_THandle* queue, uint32_t periodMs, Callback callback, void* userData);
// Unregisters the timer, waits until its queued and running callbacks are
// done, frees it; null does nothing.
void DestroyHandle(_Handle* timer);
// Stops ticking (callbacks already queued still run). False for null or a
// timer already stopped. The tick count is kept for ResumeTimer.
bool StopTimer(_Handle* timer);
// Registers a stopped timer again. False for null or a running timer.
bool ResumeTimer(_Handle* timer);
}  // namespace Timer

}  // namespace OrbalCore::Timers
