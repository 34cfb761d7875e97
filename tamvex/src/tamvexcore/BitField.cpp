#include "tamvexcore/BitField.h"

#include <array>
#include <cstring>

#include "VuqBase/Vuq_Log.h"

namespace {

// Per-byte bit counts, filled once before first use.
const std::array<uint8_t, 256>& BitCounts() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> counts{};
        for (int value = 0; value < 256; ++value) {
            int bits = 0;
            for (int v = value; v != 0; v >>= 1) bits += v & 1;
            counts[static_cast<size_t>(value)] = static_cast<uint8_t>(bits);
        }
        return counts;
    }();
    return table;
}

uint32_t ByteLengthOf(uint32_t bitLength) { return bitLength / 8 + (bitLength % 8 != 0 ? 1 : 0); }

}  // namespace

void BitField::Assign(uint32_t bitLength, const void* bytes) {
    m_bitLength = bitLength;
    const uint32_t byteLength = ByteLengthOf(bitLength);
    if (m_buffer.GetCapacity() < byteLength) m_buffer.Reserve(byteLength);
    if (byteLength > 0) {
        if (bytes != nullptr) {
            std::memcpy(m_buffer.GetBuffer(), bytes, byteLength);
            m_numfalse = bitLength - CountSetBits(bitLength, bytes);
        } else {
            std::memset(m_buffer.GetBuffer(), 0, byteLength);
            m_numfalse = bitLength;
        }
    } else {
        m_numfalse = 0;
    }
    m_buffer.SetLength(byteLength);
}

uint32_t BitField::CountSetBits(uint32_t bitCount, const void* bytes) {
    if (bitCount == 0 || bytes == nullptr) return 0;
    const auto* data = static_cast<const uint8_t*>(bytes);
    const auto& counts = BitCounts();
    uint32_t total = 0;
    const uint32_t whole = bitCount / 8;
    for (uint32_t i = 0; i < whole; ++i) total += counts[data[i]];
    const uint32_t rest = bitCount % 8;
    for (uint32_t bit = 0; bit < rest; ++bit) {
        if ((data[whole] & (0x80u >> bit)) != 0) ++total;
    }
    return total;
}

void BitField::SetBit(uint32_t index, bool value) {
    if (index / 8 >= m_buffer.GetLength()) {
        Vuq_Assert("index < m_ulDataLen", __FILE__, __LINE__);
        return;
    }
    unsigned char& byte = m_buffer.GetBuffer()[index / 8];
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (index % 8));
    const bool was = (byte & mask) != 0;
    if (was == value) return;
    if (value) {
        byte = static_cast<unsigned char>(byte | mask);
        // Bits past the bit length live in the last byte but are not counted.
        if (index < m_bitLength) {
            if (m_numfalse > 0) {
                --m_numfalse;
            } else {
                Vuq_Assert("m_numfalse > 0", __FILE__, __LINE__);
            }
        }
    } else {
        byte = static_cast<unsigned char>(byte & ~mask);
        if (index < m_bitLength) ++m_numfalse;
    }
}

bool BitField::GetBit(uint32_t index) const {
    if (index / 8 >= m_buffer.GetLength()) return false;
    return (m_buffer.GetBuffer()[index / 8] & (0x80u >> (index % 8))) != 0;
}
