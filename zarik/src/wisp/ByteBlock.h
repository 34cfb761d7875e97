// wisp::ByteBlock: a growable run of bytes (data, capacity, length) that the
// codecs fill and hand out. Appends grow the block from 64 bytes by doubling.
// An allocation failure leaves the block as it was and reports false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wisp {

class ByteBlock {
public:
    ByteBlock() = default;
    ~ByteBlock();
    ByteBlock(const ByteBlock& other);
    ByteBlock& operator=(const ByteBlock& other);
    ByteBlock(ByteBlock&& other) noexcept;
    ByteBlock& operator=(ByteBlock&& other) noexcept;

    char* GetData() { return m_pData; }
    const char* GetData() const { return m_pData; }
    size_t GetLength() const { return m_nLength; }
    size_t GetCapacity() const { return m_nCapacity; }

    // Room for length + n bytes: a block without data starts at 64 bytes, a
    // full one doubles until it fits. n = 0 does nothing.
    bool Reserve(size_t n);
    // Reallocates to exactly n bytes, keeping what fits (n = 0 frees the data).
    bool Resize(size_t n);
    // Replaces the data by a fresh allocation of n bytes; the old bytes are
    // not kept and the length becomes 0.
    bool Allocate(size_t n);
    // Sets the length; false when it exceeds the capacity.
    bool SetLength(size_t length);

    bool Append(const void* bytes, size_t count);
    // Replaces the content with the text (null counts as empty).
    bool Assign(const char* text);
    bool Assign(const void* bytes, size_t count);
    // Writes a NUL after the bytes (growing by one when full) and returns the
    // data; an empty block returns an empty constant text.
    const char* c_str();

    void Clear() { m_nLength = 0; }
    // Frees the data: capacity and length 0.
    void Free();

private:
    char* m_pData = nullptr;
    size_t m_nCapacity = 0;
    size_t m_nLength = 0;
};

}  // namespace wisp
