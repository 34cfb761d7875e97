// OrbalWire::Connector: outgoing TCP connects on an OrbalCore thread pool.
//
// Every outcome of a connect (connected, refused or failed, timed out,
// interrupted) is delivered as a callback on a worker of the pool given to
// CreateHandle, never in the caller's thread. A connected link stays in the
// connector's active-link list until it closes; OnReceived, OnSent and
// OnDisconnected then serve all of the connector's links.
//
// A connect is blocking (the trailing `async` flag false or absent: the call
// returns once the outcome has been posted, so its callback may run before
// the call returns) or runs in the background (flag true: the connector's
// connect thread watches it; the call returns at once). Set the callbacks
// before the first connect: handlers read them without a lock.
//
// Required before any connect: OnConnected (OnConnectedEx for ConnectEx),
// OnDisconnected, and OnReceived unless the I/O model is kSynchronous; else
// false with 0x03000004. Destroy closes every active link and returns after
// their OnDisconnected ran; background connects still pending end silently.
// Never destroy a connector from a worker of its own pool, nor while a
// blocking connect of it is still running in another thread.
#pragma once

#include <cstdint>

#include "OrbalCore/ThreadPool.h"
#include "OrbalWire/Interrupter.h"
#include "OrbalWire/Link.h"
#include "OrbalWire/OrbalWire.h"

namespace OrbalWire {

// A list of links lent by its owner between LockActiveLinks and
// UnlockActiveLinks (a read lock: do not lock twice on one thread).
namespace ActiveLinkList {
struct _THandle;
// Number of links; 0xFFFFFFFF with 0x03000005 for null.
uint32_t GetSize(_THandle* list);
// The link at `index` (0 is the oldest) without a reference of its own;
// null beyond the end (code untouched) or, with 0x03000005, for null.
Link::_THandle* GetLink(_THandle* list, uint32_t index);
}  // namespace ActiveLinkList

namespace Connector {

struct _THandle;  // opaque

using LinkEventCallback = void (*)(_THandle* connector, Link::_THandle* link, void* user);
using LinkEventCallbackEx = void (*)(_THandle* connector, Link::_THandle* link, void* user, void* connectContext);
using ConnectErrorCallback = void (*)(_THandle* connector, int error, void* user);
using ConnectErrorCallbackEx = void (*)(_THandle* connector, int error, void* user, void* connectContext);

inline constexpr int kDefaultTimeoutMs = 3000;

// Null with 0x03000003 (out of memory) or 0x03000001 (anything else).
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool);
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel);
void DestroyHandle(_THandle* connector);

// Each stores the pair (a null function clears it), code 0, true.
bool SetOnConnected(_THandle* c, const LinkEventCallback& callback, void* user);
bool SetOnConnectedEx(_THandle* c, const LinkEventCallbackEx& callback, void* user);
bool SetOnReceived(_THandle* c, const LinkEventCallback& callback, void* user);
bool SetOnSent(_THandle* c, const LinkEventCallback& callback, void* user);
bool SetOnInterrupted(_THandle* c, const LinkEventCallback& callback, void* user);  // link null
bool SetOnInterruptedEx(_THandle* c, const LinkEventCallbackEx& callback, void* user);
bool SetOnTimeout(_THandle* c, const LinkEventCallback& callback, void* user);  // link null
bool SetOnTimeoutEx(_THandle* c, const LinkEventCallbackEx& callback, void* user);
bool SetOnDisconnected(_THandle* c, const LinkEventCallback& callback, void* user);
bool SetOnConnectError(_THandle* c, const ConnectErrorCallback& callback, void* user);
bool SetOnConnectErrorEx(_THandle* c, const ConnectErrorCallbackEx& callback, void* user);

// Connects to host (dotted text or a name, resolved in the calling thread)
// and port (host order). Blocking: true when connected (code 0); false with
// 0x03010001 (failed; OnConnectError gets the socket error), 0x03010002
// (timed out; OnTimeout), 0x03010006 (interrupted; OnInterrupted). Background:
// true when the connect is under way or done (code 0), false with 0x03010001
// when it failed at once. 0x03010000 when no socket could be made,
// 0x03010001 also when the local bind failed (no outcome then). A time-out of
// 0 or less: blocking without interrupter waits as long as the system does;
// with an interrupter it waits until connected, failed or interrupted;
// background ends timed out at the first check.
bool Connect(_THandle* c, const char* host, uint16_t port);
bool Connect(_THandle* c, const char* host, uint16_t port, bool async);
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs);
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, bool async);
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter);
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
             bool async);
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
             const char* localHost, uint16_t localPort, bool reuse);
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
             const char* localHost, uint16_t localPort, bool reuse, bool async);

// The same; the outcome goes to the Ex callbacks with `context`.
bool ConnectEx(_THandle* c, const char* host, uint16_t port, void* context);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, void* context, bool async);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, void* context);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, void* context, bool async);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
               void* context);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
               void* context, bool async);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
               const char* localHost, uint16_t localPort, bool reuse, void* context);
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* interrupter,
               const char* localHost, uint16_t localPort, bool reuse, void* context, bool async);

// Lends the active-link list under its read lock; unlock once, same thread.
ActiveLinkList::_THandle* LockActiveLinks(_THandle* c);
bool UnlockActiveLinks(_THandle* c);

}  // namespace Connector
}  // namespace OrbalWire
