// OrbalFlow stream handles: first-in first-out byte buffers over one
// OrbalCore memory block, written at the end, read or removed at the front
// and trimmed at the end.
//
// A handle owns one reference to its block (none while empty); the stream's
// length is the block's size. Every change goes through
// OrbalCore::MemoryPool::Realloc: a block that others also hold is copied
// first, so they never see the stream's changes; a block held alone grows in
// place while its heap size class has room. A block obtained with
// GetXMemory is valid only until the next change of the stream.
//
// Streams have no lock: a handle is used by one thread at a time.
// A null handle makes every operation fail at once (-1, false or null).
// Lengths are signed 32-bit; a negative length fails with -1.
#pragma once

#include "OrbalCore/MemoryPool.h"

namespace OrbalFlow {

struct _THandle;  // a stream, opaque

// An empty stream. The record comes from the default heap; when that is
// exhausted the new-handler runs, and without one std::bad_alloc is thrown.
_THandle* CreateHandle();
// Also names the stream for leak reports (null file = "").
_THandle* CreateHandle(const char* file, int line);
// Releases the block and frees the stream. Null does nothing.
void DestroyHandle(_THandle* stream);

// A new stream with its own copy of the bytes; null for a null stream or
// when the copy cannot be made.
_THandle* Clone(_THandle* stream);
_THandle* Clone(_THandle* stream, const char* file, int line);

// Releases the current block and takes over the caller's reference to `block`.
bool Attach(_THandle* stream, OrbalCore::_XMemory* block);
// Hands the block's reference to the caller and leaves the stream empty.
OrbalCore::_XMemory* Detach(_THandle* stream);
// The same, first naming the taker in the block's leak-report record.
OrbalCore::_XMemory* Detach(_THandle* stream, const char* file, int line);
// The block, without adding a reference.
OrbalCore::_XMemory* GetXMemory(_THandle* stream);

int GetLength(_THandle* stream);
bool Clear(_THandle* stream);  // releases the block: the stream is empty

// Appends `length` bytes; returns length, or -1 when memory is exhausted
// (the stream is then unchanged).
int Write(_THandle* stream, const void* bytes, int length);
// Copies min(length, stream length) bytes from the front; returns the count.
int Peek(_THandle* stream, void* buffer, int length);
// As Peek, then removes those bytes. -1 when the stream shares its block and
// no private copy can be made (the stream is then unchanged).
int Read(_THandle* stream, void* buffer, int length);
// Remove min(length, stream length) bytes from the front or the end and
// return that count; -1 on exhausted memory, the stream unchanged.
int RemoveLeft(_THandle* stream, int length);
int RemoveRight(_THandle* stream, int length);

}  // namespace OrbalFlow
