// OrbalWire::Acceptor: listening TCP sockets (bindings) whose accepted
// connections become links handed to OnAccepted on a worker of the pool.
//
// Bindings are declared (AddBinding, SetDefaultPort) and listen from the next
// Start; Start restarts every binding, Stop stops them all (active links stay
// open). Start needs OnAccepted, OnClosed and, unless the I/O model is
// kSynchronous, OnReceived (else 0x03000004). Accepted links stay in the
// active-link list until they close (OnClosed). Destroy stops every binding,
// closes the active links and returns after their OnClosed ran; never
// destroy an acceptor from a worker of its own pool.
#pragma once

#include <cstdint>

#include "OrbalCore/ThreadPool.h"
#include "OrbalWire/Connector.h"
#include "OrbalWire/Link.h"
#include "OrbalWire/OrbalWire.h"

namespace OrbalWire::Acceptor {

struct _THandle;  // opaque

using LinkEventCallback = void (*)(_THandle* acceptor, Link::_THandle* link, void* user);

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool);
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel);
void DestroyHandle(_THandle* acceptor);

// False with 0x03000004 (callbacks missing), 0x03010003 (no binding, or a
// binding could not listen: every binding is then stopped).
bool Start(_THandle* acceptor);
// Stops every binding (bindings stay declared). Code 0, true.
bool Stop(_THandle* acceptor);

// Replaces the default binding ("0.0.0.0", port); 0 removes it. The same port
// again changes nothing. False with 0x03010003 when that binding exists.
bool SetDefaultPort(_THandle* acceptor, uint16_t port, bool reuse = true);
uint16_t GetDefaultPort(_THandle* acceptor);
// Declares a binding (host null or "" means "0.0.0.0"); 0x03010003 when the
// same host text and port exist.
bool AddBinding(_THandle* acceptor, const char* host, uint16_t port, bool reuse = true);
// Stops and removes the binding; 0xFFFFFFFF when there is none. Removing
// ("0.0.0.0", default port) clears the default port.
bool RemoveBinding(_THandle* acceptor, const char* host, uint16_t port);
bool ClearBindings(_THandle* acceptor);

ActiveLinkList::_THandle* LockActiveLinks(_THandle* acceptor);
bool UnlockActiveLinks(_THandle* acceptor);

bool SetOnAccepted(_THandle* acceptor, const LinkEventCallback& callback, void* user);
bool SetOnReceived(_THandle* acceptor, const LinkEventCallback& callback, void* user);
bool SetOnSent(_THandle* acceptor, const LinkEventCallback& callback, void* user);
bool SetOnClosed(_THandle* acceptor, const LinkEventCallback& callback, void* user);

}  // namespace OrbalWire::Acceptor
