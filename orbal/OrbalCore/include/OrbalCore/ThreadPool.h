// OrbalCore::ThreadPool: worker threads that wait on one completion port and
// run every asynchronous callback of the system: plain work items, I/O-style
// work items and the completions of overlapped operations on bound sockets.
//
// On current systems the port is the platform's completion port; on the
// legacy generation (OrbalHost::IsWindows2000 false) it is an emulation that
// cannot take sockets. Callbacks run on any worker, in any order: two items
// queued one after the other may run at the same time. Callbacks must not let
// exceptions out. Failures show in results and in the Windows last error
// (plat::GetLastError), never in the OrbalHost code.
#pragma once

#include <cstdint>

namespace OrbalCore::ThreadPool {

struct _THandle;

enum ThreadStatus : uint32_t {
    kThreadWaiting = 0,  // waiting for a packet
    kThreadRunning = 1,  // running a callback
};

// A plain work item; its result is not read.
using WorkItemCallback = unsigned int (*)(void* argument);
// An I/O-style callback: (Windows error, byte count, overlapped record). The
// record of a bound socket's operation is its plat::IoOverlapped.
using IOWorkItemCallback = void (*)(uint32_t error, uint32_t bytes, void* overlapped);

// Largest pool; more workers than this are cut to it.
inline constexpr uint32_t kMaxWorkers = 1024;

// Starts `workerCount` workers (0: processor count + 3; at most kMaxWorkers).
// A worker that cannot be started makes the pool smaller. Null when the pool
// cannot be allocated.
_THandle* CreateHandle(uint32_t workerCount);

// Lets every worker finish the packets already queued, waits for all of them,
// frees the pool. Null does nothing. Never call it from a worker of the pool.
void DestroyHandle(_THandle* pool);

// Queues callback(argument). False for a null pool or callback, or when the
// port refuses the packet (the item then never runs).
bool QueueWorkItem(_THandle* pool, WorkItemCallback callback, void* argument);

// Queues callback(first, second, pointer), the same arguments a completion of
// a bound socket brings. False for a null pool or callback, or when the port
// refuses the packet.
bool QueueWorkItem(_THandle* pool, IOWorkItemCallback callback, uint32_t first, uint32_t second, void* pointer);

// Routes every later overlapped operation on `handle` (a socket descriptor) to
// `callback` on a worker. False for a null pool, handle 0, the invalid handle
// (-1 or 0xFFFFFFFF), a null callback, or when the port refuses (legacy
// generation: Windows error 120, call not implemented).
bool BindCompletionCallback(_THandle* pool, intptr_t handle, IOWorkItemCallback callback);

// Workers started; 0xFFFFFFFF for a null pool.
uint32_t GetPoolSize(_THandle* pool);

// The worker's thread id / status (a snapshot). False for a null pool, an
// index not below the pool size or a null pointer.
bool GetThreadID(_THandle* pool, uint32_t index, uint32_t* threadId);
bool GetThreadStatus(_THandle* pool, uint32_t index, ThreadStatus* status);

}  // namespace OrbalCore::ThreadPool
