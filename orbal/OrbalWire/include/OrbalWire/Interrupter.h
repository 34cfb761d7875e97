// OrbalWire::Interrupter: a settable signal (a manual-reset event) that a
// caller hands to a connect to cut it short.
#pragma once

namespace OrbalWire::Interrupter {

struct _THandle;  // opaque

// A new interrupter, not set. Null with 0x03000003 (out of memory) or
// 0x03000001; success stores 0.
_THandle* CreateHandle();
// Stores 0, also for null.
void DestroyHandle(_THandle* interrupter);

// Sets the signal (and the target it was bound to, whose result is then the
// result). Setting twice is setting once. 0x03000005 for null.
bool Set(_THandle* interrupter);
// Clears the signal. 0x03000005 for null.
bool Reset(_THandle* interrupter);

}  // namespace OrbalWire::Interrupter
