#include "OrbalFlow/OrbalFlow.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "OrbalCore/MPHeap.h"

using OrbalCore::_XMemory;
namespace MemoryPool = OrbalCore::MemoryPool;
namespace MPHeap = OrbalCore::MPHeap;

// Streams are small records of the default heap.
struct OrbalFlow::_THandle {
    _XMemory* block;  // one reference; null while the stream is empty
    char* file;       // null, or the creator's file name (a copy)
    int line;
};

namespace OrbalFlow {

namespace {

// Record allocations follow operator new: retry through the new-handler,
// throw without one.
template <class AllocFn>
void* AllocRecord(AllocFn alloc) {
    for (;;) {
        if (void* memory = alloc()) {
            return memory;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

// A named stream's records are booked to its creator as well.
_THandle* NewStream(const char* file, int line, bool named) {
    const char* name = file != nullptr ? file : "";
    auto* stream = static_cast<_THandle*>(AllocRecord([&] {
        return named ? MPHeap::Alloc(nullptr, sizeof(_THandle), name, line) : MPHeap::Alloc(nullptr, sizeof(_THandle));
    }));
    stream->block = nullptr;
    stream->file = nullptr;
    stream->line = line;
    if (named) {
        const size_t bytes = std::strlen(name) + 1;
        try {
            stream->file = static_cast<char*>(
                AllocRecord([&] { return MPHeap::Alloc(nullptr, bytes, name, line); }));
        } catch (...) {
            MPHeap::Free(nullptr, stream);
            throw;
        }
        std::memcpy(stream->file, name, bytes);
    }
    return stream;
}

int Length(const _THandle* stream) { return static_cast<int>(MemoryPool::GetSize(stream->block)); }

char* Bytes(const _THandle* stream) { return static_cast<char*>(MemoryPool::GetData(stream->block)); }

// The stream's block resized to `size` (copied first when shared); null on
// failure, the stream untouched. Named streams book the block to their creator.
_XMemory* Resized(const _THandle* stream, int size) {
    if (stream->file != nullptr) {
        return MemoryPool::Realloc(stream->block, static_cast<size_t>(size), stream->file, stream->line);
    }
    return MemoryPool::Realloc(stream->block, static_cast<size_t>(size));
}

void Release(_THandle* stream) {
    MemoryPool::Free(stream->block);
    stream->block = nullptr;
}

_THandle* CloneImpl(_THandle* stream, const char* file, int line, bool named) {
    if (stream == nullptr) {
        return nullptr;
    }
    _THandle* clone = NewStream(file, line, named);
    const int length = Length(stream);
    if (Write(clone, Bytes(stream), length) != length) {
        DestroyHandle(clone);
        return nullptr;
    }
    return clone;
}

enum class End { kFront, kBack };

// Removes min(length, stream length) bytes at one end; -1 when a shared block
// needs a private copy that cannot be made (the stream keeps its bytes).
int Remove(_THandle* stream, int length, End end) {
    if (stream == nullptr || length < 0) {
        return -1;
    }
    const int total = Length(stream);
    const int count = std::min(length, total);
    if (count == 0) {
        return 0;
    }
    if (count == total) {
        Release(stream);
        return count;
    }
    if (end == End::kFront) {
        // Make the block the stream's own (copied when others hold it), so
        // the bytes can move within it.
        _XMemory* own = Resized(stream, total);
        if (own == nullptr) {
            return -1;
        }
        stream->block = own;
        std::memmove(Bytes(stream), Bytes(stream) + count, static_cast<size_t>(total - count));
    }
    // Shrinking a block held alone stays in place and cannot fail; a shared
    // one (only at the back) is copied first.
    _XMemory* shrunk = Resized(stream, total - count);
    if (shrunk == nullptr) {
        return -1;
    }
    stream->block = shrunk;
    return count;
}

}  // namespace

_THandle* CreateHandle() { return NewStream(nullptr, 0, false); }

_THandle* CreateHandle(const char* file, int line) { return NewStream(file, line, true); }

void DestroyHandle(_THandle* stream) {
    if (stream == nullptr) {
        return;
    }
    Release(stream);
    MPHeap::Free(nullptr, stream->file);
    MPHeap::Free(nullptr, stream);
}

_THandle* Clone(_THandle* stream) { return CloneImpl(stream, nullptr, 0, false); }

_THandle* Clone(_THandle* stream, const char* file, int line) { return CloneImpl(stream, file, line, true); }

bool Attach(_THandle* stream, _XMemory* block) {
    if (stream == nullptr) {
        return false;
    }
    Release(stream);
    stream->block = block;
    return true;
}

_XMemory* Detach(_THandle* stream) {
    if (stream == nullptr) {
        return nullptr;
    }
    _XMemory* block = stream->block;
    stream->block = nullptr;
    return block;
}

_XMemory* Detach(_THandle* stream, const char* file, int line) {
    if (stream == nullptr) {
        return nullptr;
    }
    MemoryPool::UndocumentedMemoryPool::SetDebugInfo(stream->block, file, line);
    return Detach(stream);
}

_XMemory* GetXMemory(_THandle* stream) { return stream != nullptr ? stream->block : nullptr; }

int GetLength(_THandle* stream) { return stream != nullptr ? Length(stream) : -1; }

bool Clear(_THandle* stream) {
    if (stream == nullptr) {
        return false;
    }
    Release(stream);
    return true;
}

int Write(_THandle* stream, const void* bytes, int length) {
    if (stream == nullptr || length < 0 || (length > 0 && bytes == nullptr)) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    const int old = Length(stream);
    if (old > INT_MAX - length) {
        return -1;
    }
    // Appending the stream's own bytes: they may move with the block.
    const char* source = static_cast<const char*>(bytes);
    const char* begin = Bytes(stream);
    const bool own = begin != nullptr && source >= begin && source < begin + old;
    const ptrdiff_t offset = own ? source - begin : 0;
    _XMemory* grown = Resized(stream, old + length);
    if (grown == nullptr) {
        return -1;
    }
    stream->block = grown;
    if (own) {
        source = Bytes(stream) + offset;
    }
    std::memmove(Bytes(stream) + old, source, static_cast<size_t>(length));
    return length;
}

int Peek(_THandle* stream, void* buffer, int length) {
    if (stream == nullptr || length < 0) {
        return -1;
    }
    const int count = std::min(length, Length(stream));
    if (count > 0) {
        if (buffer == nullptr) {
            return -1;
        }
        std::memcpy(buffer, Bytes(stream), static_cast<size_t>(count));
    }
    return count;
}

int Read(_THandle* stream, void* buffer, int length) {
    const int count = Peek(stream, buffer, length);
    if (count <= 0) {
        return count;
    }
    return RemoveLeft(stream, count);
}

int RemoveLeft(_THandle* stream, int length) { return Remove(stream, length, End::kFront); }

int RemoveRight(_THandle* stream, int length) { return Remove(stream, length, End::kBack); }

}  // namespace OrbalFlow
