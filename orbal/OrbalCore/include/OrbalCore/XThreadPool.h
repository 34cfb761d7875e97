// Old-generation thread pool: an opaque pool on the same completion port as
// OrbalCore::ThreadPool (the platform's port, or the emulation on the legacy
// generation), with a pool of its own for the records of I/O-style items.
// The old-generation network classes run their completions and queued work
// on it. Every function returns 1 (or a pointer) on success, and 0 (or null,
// or -1) with the Windows last error (plat::GetLastError) on failure.
#pragma once

#include <cstdint>

// A plain work item; its result is not read.
using XWorkItemFunction = uint32_t (*)(void* argument);
// (Windows error, bytes, overlapped record): I/O-style items and completions
// of a bound socket's overlapped operations.
using XIOCompletionCallback = void (*)(uint32_t error, uint32_t bytes, void* overlapped);

// A pool of exactly `workerCount` workers (1 to 1024; else null with error
// 87). Null (error 14) when the pool cannot be allocated, null without a
// further code when the port or a worker cannot be made.
void* XCreateThreadPool(uint32_t workerCount);
// Runs the work queued so far, stops every worker, frees the pool. Null:
// 0 with error 87. Never call it from a worker of the pool.
int XDestroyThreadPool(void* pool);
// The number of workers; -1 with error 87 for null.
int XGetThreadPoolSize(void* pool);
// Queues function(argument). 0 with error 6 for a null pool, 87 for a null
// function, or 0 when the port refuses the packet.
int XQueueWorkItem(void* pool, XWorkItemFunction function, void* argument);
// Queues callback(error, bytes, overlapped). 0 with error 6 for a null pool,
// 87 for a null callback, or 0 when the port refuses the packet.
int XQueueWorkItem(void* pool, XIOCompletionCallback callback, uint32_t error, uint32_t bytes, void* overlapped);
// Routes the later overlapped operations of `handle` (a socket descriptor) to
// `callback` on a worker. 0 with error 6 for a null pool, a null or invalid
// handle, or a null callback; 0 with the port's error when it refuses (the
// legacy generation: 120, call not implemented).
int XBindCompletionCallback(void* pool, intptr_t handle, XIOCompletionCallback callback);
