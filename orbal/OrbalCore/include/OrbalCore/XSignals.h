// XSignals: request/reply rendezvous by number. A thread registers an id
// (XAddSignal), sends a request carrying it by a channel of its own and waits
// on the id (XWaitSignal); the thread that receives the reply sets the id with
// a pointer-sized value (XSetSignal), which wakes the waiter and hands it the
// value.
//
// Each set wakes at most one wait: a set before the wait is kept until a wait
// takes it, two sets before one wait leave the second value and one wake-up,
// and a second wait after one set times out. Remove an id only when no
// thread waits on it any more. Kernel events and request items are recycled
// through process-wide pools, so a request costs no allocation in the steady
// state. Nothing here sets the Windows last error.
#pragma once

#include <cstdint>

// A new, empty signals object; null when memory is short.
void* XCreateSignals();
// 0 for null; else gives every id back and deletes the object: 1.
int XDestroySignals(void* signals);
// 1 when `id` was registered; 0 for a null object, id 0, an id already
// registered, or when no event could be had.
int XAddSignal(void* signals, uint32_t id);
// 0 for a null object; else forgets `id` if registered: 1.
int XRemoveSignal(void* signals, uint32_t id);
// Stores `value` for `id` and wakes one wait: 1; 0 for a null object or an
// unknown id.
int XSetSignal(void* signals, uint32_t id, void* value);
// Waits up to `milliseconds` for a set of `id`. Returns the wait result
// (XWAIT_OBJECT_0, XWAIT_TIMEOUT, ...) and on success stores the value in
// *value (when not null); XWAIT_FAILED for a null object or an unknown id.
uint32_t XWaitSignal(void* signals, uint32_t id, void** value, uint32_t milliseconds);
