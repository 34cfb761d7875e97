// BitField: the piece bit set of a download, sized by the metainfo's piece
// count and exchanged with peers as it is in memory. Bit i is the bit
// 0x80 >> (i % 8) of byte i / 8 (most significant bit first); the byte length
// is ceil(bit length / 8). It counts its clear bits (m_numfalse) so that "is
// anything missing" is a field read. No lock: its owner serialises use.
#pragma once

#include <cstdint>

#include "VuqBase/Vuq_Buffer.h"

class BitField {
public:
    BitField() = default;
    ~BitField() = default;
    BitField(const BitField&) = delete;
    BitField& operator=(const BitField&) = delete;

    // Sets the bit length to n and the bytes: a copy of ceil(n / 8) bytes
    // when given (bits past n in the last byte are copied as given and not
    // counted), else that many zero bytes.
    void Assign(uint32_t bitLength, const void* bytes);

    // Set bits among the first bitCount bits of the byte run.
    static uint32_t CountSetBits(uint32_t bitCount, const void* bytes);

    uint32_t GetBitLength() const { return m_bitLength; }
    uint32_t GetByteLength() const { return m_buffer.GetLength(); }
    // The bytes (null before the first Assign of a non-empty set).
    const unsigned char* GetBytes() const { return m_buffer.GetBuffer(); }
    // Clear bits among the first bit-length bits.
    uint32_t GetNumFalse() const { return m_numfalse; }

    // Sets or clears one bit, keeping the clear-bit count current. An index
    // past the bytes is reported as an assertion and changes nothing.
    void SetBit(uint32_t index, bool value);
    // False for an index past the bytes.
    bool GetBit(uint32_t index) const;

private:
    Vuq_Buffer m_buffer;
    uint32_t m_bitLength = 0;
    uint32_t m_numfalse = 0;
};
