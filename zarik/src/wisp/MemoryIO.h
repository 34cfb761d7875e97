// wisp::MemoryWriter and wisp::MemoryReader: the byte sinks and sources of the
// wisp codecs. Integers on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wisp/ByteBlock.h"

namespace wisp {

// Reverses the four bytes of a 32-bit value (host order to big-endian and back
// on a little-endian host).
inline uint32_t SwapBytes32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Owns one growable byte block, allocated at 256 bytes at construction.
class MemoryWriter {
public:
    static constexpr size_t kInitialSize = 256;

    MemoryWriter();

    // Appends n bytes: a block without data starts at 256 bytes, a full one
    // doubles until it fits. Appending 0 bytes succeeds and changes nothing.
    // False when memory cannot be had (nothing is appended then).
    bool Write(const void* bytes, size_t n);
    bool WriteByte(uint8_t value);
    bool WriteUInt16BE(uint16_t value);
    bool WriteUInt32BE(uint32_t value);
    bool WriteUInt64BE(uint64_t value);

    const char* GetData() const { return m_block.GetData(); }
    size_t GetLength() const { return m_block.GetLength(); }
    // Forgets the bytes written; the memory is kept for the next use.
    void Clear() { m_block.Clear(); }
    ByteBlock& GetBlock() { return m_block; }

private:
    bool Grow(size_t n);

    ByteBlock m_block;
};

// A view over a caller's bytes (data, length, position); it owns nothing, and
// every read is bounded by the length.
class MemoryReader {
public:
    MemoryReader() = default;
    MemoryReader(const void* data, size_t length) : m_pData(static_cast<const uint8_t*>(data)), m_nLength(length) {}

    // Copies min(n, remaining) bytes and advances. Returns the count copied;
    // 0 at the end; -1 when the reader has no data or a length of 0.
    int Read(void* out, size_t n);
    // Copies n bytes found k bytes past the position without advancing;
    // false unless all of them are there.
    bool PeekAt(size_t k, void* out, size_t n) const;
    // Reads exactly n bytes; when the bytes run out, sets the Windows last
    // error to ERROR_BROKEN_PIPE and fails (the position is then at the end).
    bool ReadExact(void* out, size_t n);
    // Passes over n bytes; the same failure as ReadExact.
    bool Skip(size_t n);
    // The next n bytes in place, passed over; null (the same failure as
    // ReadExact) when fewer remain.
    const uint8_t* Take(size_t n);

    bool ReadByte(uint8_t& value) { return ReadExact(&value, 1); }
    bool ReadUInt16BE(uint16_t& value);
    bool ReadUInt32BE(uint32_t& value);
    bool ReadUInt64BE(uint64_t& value);

    const uint8_t* GetData() const { return m_pData; }
    size_t GetLength() const { return m_nLength; }
    size_t GetPosition() const { return m_nPosition; }
    size_t GetRemaining() const { return m_nLength - m_nPosition; }

private:
    bool RunDry();

    const uint8_t* m_pData = nullptr;
    size_t m_nLength = 0;
    size_t m_nPosition = 0;
};

}  // namespace wisp
