// The old generation's timers, on one process-wide timer queue whose
// scheduler thread runs the callbacks, one at a time. Two forms: functions
// over raw timer handles, and timer objects behind the IXTimer interface.
//
// On the legacy OS generation every operation fails: the handle functions
// with last error 120 (not implemented), XCreateTimer with null.
// Stopping or deleting a timer waits until its running callback has
// returned, so never do it from that callback (it then returns at once and
// the timer goes when the callback ends). After the queue's exit-time
// destruction the functions throw std::logic_error("Dead Reference Detected").
#pragma once

#include <cstdint>

class IXTimer;

// The callback of the handle functions: (parameter, 1 for a timer firing).
typedef void (*XTimerQueueCallback)(void* parameter, unsigned char timerFired);
// The callback of a timer object: (the timer, its user data).
typedef void (*XTimerCallback)(IXTimer* timer, void* userData);

// Windows timer-queue flags; others pass and are ignored.
inline constexpr uint32_t XWT_EXECUTEDEFAULT = 0x00000000;
inline constexpr uint32_t XWT_EXECUTEONLYONCE = 0x00000008;

class IXTimer {
public:
    virtual ~IXTimer() = default;
    // Fires every interval, the first time one interval after Start: 1. 0
    // when the interval is 0, the timer already runs, or scheduling failed.
    virtual int Start() = 0;
    // Stops and waits for a running callback: 1.
    virtual int Stop() = 0;
    // Stores the interval; a started timer fires next that long after the change.
    virtual void SetInterval(uint32_t milliseconds) = 0;
    virtual uint32_t GetInterval() = 0;
    // A value kept for the caller (1 at first); changed only while stopped.
    virtual void SetMode(int value) = 0;
    virtual int GetMode() = 0;
    virtual void SetCallback(const XTimerCallback& callback, void* userData) = 0;
};

// A timer that fires after `milliseconds` and then, when `periodic` is not 0,
// every `milliseconds`. Null on failure.
void* XCreateTimerQueueTimer(XTimerQueueCallback callback, void* parameter, uint32_t milliseconds, int periodic,
                             uint32_t flags);
// Deletes the timer, waiting for its running callback; `unused` is not read.
// 1, or 0 with the last error (6 for a handle that is no live timer).
int XDestroyTimerQueueTimer(void* timer, void* unused);
// Next firing `dueMilliseconds` from now, then every `periodMilliseconds` (0: once).
int XChangeTimerQueueTimer(void* timer, uint32_t dueMilliseconds, uint32_t periodMilliseconds);

// A new, stopped timer object (interval 0, mode 1, no callback), or null.
IXTimer* XCreateTimer();
// Stops and deletes it; null does nothing.
void XDestroyTimer(IXTimer* timer);
