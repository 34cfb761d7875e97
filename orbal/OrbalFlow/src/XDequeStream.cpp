#include "OrbalFlow/XDequeStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "XStreamCopy.h"

using OrbalFlow::XImpl::ClampLength;

namespace {
constexpr size_t kBlockSize = 16;
constexpr size_t kFirstTableSize = 8;
}  // namespace

// Blocks table[first] .. table[first + used - 1] hold the bytes, the first
// byte at offset `head` of the first block. The blocks and the table come
// zero-filled from the process heap (the C heap here).
struct XDequeStream::Queue {
    char** table = nullptr;
    size_t tableSize = 0;
    size_t first = 0;
    size_t used = 0;
    size_t head = 0;
    size_t length = 0;

    char* Block(size_t index) const { return table[first + index]; }

    // A free slot after the last block: slots freed at the front are reused
    // first, else the table doubles. False without memory.
    bool MakeSlot() {
        if (first + used < tableSize) return true;
        if (first > 0) {
            std::memmove(table, table + first, used * sizeof(char*));
            std::memset(table + used, 0, first * sizeof(char*));
            first = 0;
            return true;
        }
        const size_t size = tableSize == 0 ? kFirstTableSize : tableSize * 2;
        auto** grown = static_cast<char**>(std::calloc(size, sizeof(char*)));
        if (grown == nullptr) return false;
        if (used > 0) std::memcpy(grown, table + first, used * sizeof(char*));
        std::free(table);
        table = grown;
        tableSize = size;
        first = 0;
        return true;
    }

    bool AddBlock() {
        if (!MakeSlot()) return false;
        char* block = static_cast<char*>(std::calloc(1, kBlockSize));
        if (block == nullptr) return false;
        table[first + used++] = block;
        return true;
    }

    void FreeFront() {
        std::free(table[first]);
        table[first++] = nullptr;
        --used;
    }

    void FreeBack() {
        std::free(table[first + used - 1]);
        table[first + used - 1] = nullptr;
        --used;
    }

    void Clear() {
        while (used > 0) FreeBack();
        std::free(table);
        *this = Queue();
    }

    // Calls visit(pointer, count) for the stored bytes [0, count) in order.
    template <class Visit>
    void ForEachRun(size_t count, Visit visit) const {
        size_t position = head;
        while (count > 0) {
            const size_t offset = position % kBlockSize;
            const size_t run = count < kBlockSize - offset ? count : kBlockSize - offset;
            visit(Block(position / kBlockSize) + offset, run);
            position += run;
            count -= run;
        }
    }
};

XDequeStream::XDequeStream() : queue_(new Queue) {}

XDequeStream::~XDequeStream() {
    queue_->Clear();
    delete queue_;
}

int XDequeStream::Read(void* buffer, int length) { return RemoveLeft(CopyTo(buffer, length)); }

int XDequeStream::Write(const void* bytes, int length) {
    if (length <= 0 || bytes == nullptr || length > INT_MAX - GetLength()) return 0;
    Queue& q = *queue_;
    const char* from = static_cast<const char*>(bytes);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const size_t position = q.head + q.length;
        if (position / kBlockSize >= q.used && !q.AddBlock()) break;
        const size_t offset = position % kBlockSize;
        const size_t run = left < kBlockSize - offset ? left : kBlockSize - offset;
        std::memcpy(q.Block(position / kBlockSize) + offset, from, run);
        from += run;
        left -= run;
        q.length += run;
    }
    return length - static_cast<int>(left);
}

int XDequeStream::CopyTo(void* buffer, int length) const {
    const int count = ClampLength(length, GetLength());
    char* to = static_cast<char*>(buffer);
    queue_->ForEachRun(static_cast<size_t>(count), [&](const char* run, size_t bytes) {
        std::memcpy(to, run, bytes);
        to += bytes;
    });
    return count;
}

int XDequeStream::RemoveLeft(int length) {
    const int count = ClampLength(length, GetLength());
    Queue& q = *queue_;
    q.head += static_cast<size_t>(count);
    q.length -= static_cast<size_t>(count);
    while (q.used > 0 && q.head >= kBlockSize) {
        q.FreeFront();
        q.head -= kBlockSize;
    }
    if (q.length == 0) Clear();
    return count;
}

int XDequeStream::RemoveRight(int length) {
    const int count = ClampLength(length, GetLength());
    Queue& q = *queue_;
    q.length -= static_cast<size_t>(count);
    const size_t needed = (q.head + q.length + kBlockSize - 1) / kBlockSize;
    while (q.used > needed) q.FreeBack();
    if (q.length == 0) Clear();
    return count;
}

void XDequeStream::Clear() { queue_->Clear(); }

int XDequeStream::GetLength() const { return static_cast<int>(queue_->length); }

int XDequeStream::SaveToStream(OrbalFlow::IOrbalFlow* target, int length) const {
    return OrbalFlow::XImpl::CopyStream(this, target, length);
}

int XDequeStream::LoadFromStream(OrbalFlow::IOrbalFlow* source, int length) {
    return OrbalFlow::XImpl::CopyStream(source, this, length);
}
