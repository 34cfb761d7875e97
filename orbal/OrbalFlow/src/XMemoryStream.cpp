#include "OrbalFlow/XMemoryStream.h"

#include <climits>
#include <cstring>

#include "XStreamCopy.h"

using OrbalFlow::XImpl::ClampLength;

XMemoryStream::XMemoryStream(const XMemoryStream& other) : OrbalFlow::IOrbalFlow(other), memory_(other.memory_) {}

XMemoryStream& XMemoryStream::operator=(const XMemoryStream& other) {
    memory_ = other.memory_;
    return *this;
}

int XMemoryStream::Read(void* buffer, int length) {
    const int copied = CopyTo(buffer, length);
    return RemoveLeft(copied);
}

int XMemoryStream::Write(const void* bytes, int length) {
    // Lengths are signed 32-bit: a stream never grows past INT_MAX.
    if (length <= 0 || bytes == nullptr || length > INT_MAX - GetLength()) return 0;
    const uint32_t old = memory_.GetSize();
    if (XMemoryRealloc(memory_, old + static_cast<uint32_t>(length)).IsEmpty()) return 0;
    std::memcpy(static_cast<char*>(memory_.GetData()) + old, bytes, static_cast<size_t>(length));
    return length;
}

int XMemoryStream::CopyTo(void* buffer, int length) const {
    const int count = ClampLength(length, GetLength());
    if (count > 0) std::memcpy(buffer, memory_.GetData(), static_cast<size_t>(count));
    return count;
}

int XMemoryStream::RemoveLeft(int length) {
    const int count = ClampLength(length, GetLength());
    if (count == 0) return 0;
    const uint32_t rest = memory_.GetSize() - static_cast<uint32_t>(count);
    if (rest == 0) {
        XMemoryFree(memory_);
        return count;
    }
    // Our own block first: other holders keep their bytes.
    if (XMemoryRealloc(memory_, memory_.GetSize()).IsEmpty()) return 0;
    char* data = static_cast<char*>(memory_.GetData());
    std::memmove(data, data + count, rest);
    XMemoryRealloc(memory_, rest);  // shrinking a lone block stays in place
    return count;
}

int XMemoryStream::RemoveRight(int length) {
    const int count = ClampLength(length, GetLength());
    if (count == 0) return 0;
    const uint32_t rest = memory_.GetSize() - static_cast<uint32_t>(count);
    if (XMemoryRealloc(memory_, rest).IsEmpty() && rest != 0) return 0;
    return count;
}

void XMemoryStream::Clear() { XMemoryFree(memory_); }

int XMemoryStream::GetLength() const { return static_cast<int>(memory_.GetSize()); }

int XMemoryStream::SaveToStream(OrbalFlow::IOrbalFlow* target, int length) const {
    return OrbalFlow::XImpl::CopyStream(this, target, length);
}

int XMemoryStream::LoadFromStream(OrbalFlow::IOrbalFlow* source, int length) {
    return OrbalFlow::XImpl::CopyStream(source, this, length);
}

XMemory XMemoryStream::GetXMemory() const { return memory_; }

XMemory XMemoryStream::Detach() {
    XMemory memory = memory_;
    XMemoryFree(memory_);
    return memory;
}

void XMemoryStream::Attach(const XMemory& memory) { memory_ = memory; }
