// OrbalWire::Link: one connected TCP socket, handed out by a connector or an
// acceptor, reference counted (AddRef/Release; the last Release destroys it).
//
// Sends go out in the order they were queued, one in flight at a time; each
// finished buffer fires the owner's OnSent. Receives are posted one per Recv
// call, may be outstanding several at a time, and are delivered in the order
// they were posted: their bytes are appended to the link's read stream and
// OnReceived fires once per receive. Close shuts the socket down; exactly one
// OnDisconnected follows. Events of a link run one at a time on pool workers
// under the link's event lock (recursive: a handler may call Send, Recv,
// LockReadStream or Close on the same link).
//
// A link made under IOModel::kSynchronous has a blocking socket: Send and
// Recv run the socket call in the calling thread and fire OnSent and
// OnReceived there.
//
// int results: 0 success, -1 failure; every function stores its code (see
// OrbalWire.h). A null handle stores 0x03000005 and fails.
#pragma once

#include <cstdint>

#include "OrbalCore/MemoryPool.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Address.h"

namespace OrbalWire {

namespace FilterChain {
struct _THandle;  // a filter chain lent by its link between lock and unlock
}
namespace Filter {
struct _THandle;
}

namespace Link {

struct _THandle;  // opaque

using DataReleaseCallback = void (*)(_THandle* link, void* context);
using FilterErrorCallback = void (*)(_THandle* link, Filter::_THandle* filter, uint32_t filterKey,
                                     uint32_t errorCode, void* context);
using FilteredRecvCallback = void (*)(_THandle* link, void* context);

// The new count; neither stores a code.
long AddRef(_THandle* link);
long Release(_THandle* link);

// Shuts the socket down and closes it; pending sends and receives end without
// events of their own, and OnDisconnected follows once. False with 0x03010004
// when the link was closed already.
bool Close(_THandle* link);

// Borrowed from the link, valid while it lives.
Address::_THandle* GetLocalAddress(_THandle* link);
Address::_THandle* GetRemoteAddress(_THandle* link);

// Queues the first `length` bytes of `buffer` (the link takes its own
// reference). 0x03000002 for a null buffer or a length outside 1..size;
// 0x03010004 on a closed link (also while earlier sends are still queued).
int Send(_THandle* link, OrbalCore::_XMemory* buffer, int length);
int Send(_THandle* link, OrbalCore::_XMemory* buffer);
// Copies the bytes into a new buffer first (0x03000003 when out of memory).
int Send(_THandle* link, const void* bytes, int length);

// Posts one receive of up to `length` bytes; the caller posts the next one,
// typically from OnReceived. 0x03000002 for length <= 0, 0x03010004 on a
// closed link, 0x03010005 when the I/O engine refuses the operation.
int Recv(_THandle* link, int length);

void* GetData(_THandle* link);
bool SetData(_THandle* link, void* data);
// `release` is called as (link, releaseContext) when the link is destroyed.
bool SetData(_THandle* link, void* data, DataReleaseCallback release, void* releaseContext);

bool SetOnSendFilterError(_THandle* link, FilterErrorCallback callback, void* context);
bool SetOnRecvFilterError(_THandle* link, FilterErrorCallback callback, void* context);
bool SetOnFilteredRecv(_THandle* link, FilteredRecvCallback callback, void* context);

// Lends the read stream: read and remove bytes with the OrbalFlow functions
// between the two calls, never destroy it. While it is locked, the link's
// events wait.
OrbalFlow::_THandle* LockReadStream(_THandle* link);
bool UnlockReadStream(_THandle* link);

// The oldest buffer that passed the receive filters, removed from the queue;
// the caller releases it with OrbalCore::MemoryPool::Free. Null when none.
OrbalCore::_XMemory* GetFilteredReadMemory(_THandle* link);

// Socket options. 0x03010004 on a closed link, 0xFFFFFFFF when the socket
// call fails; the getters then return -1 (GetNoDelay false).
bool SetSendBufferSize(_THandle* link, int size);
int GetSendBufferSize(_THandle* link);
bool SetRecvBufferSize(_THandle* link, int size);
int GetRecvBufferSize(_THandle* link);
bool SetNoDelay(_THandle* link, bool noDelay);
bool GetNoDelay(_THandle* link);

// Lend a filter chain for editing (see FilterChain.h) under the chain's lock.
FilterChain::_THandle* LockSendFilterChain(_THandle* link);
bool UnlockSendFilterChain(_THandle* link);
FilterChain::_THandle* LockRecvFilterChain(_THandle* link);
bool UnlockRecvFilterChain(_THandle* link);

}  // namespace Link
}  // namespace OrbalWire
