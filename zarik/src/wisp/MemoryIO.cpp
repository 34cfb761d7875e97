#include "wisp/MemoryIO.h"

#include <cstring>

#include "plat/host.h"

namespace wisp {

MemoryWriter::MemoryWriter() { m_block.Allocate(kInitialSize); }

bool MemoryWriter::Grow(size_t n) {
    size_t need = m_block.GetLength() + n;
    if (need < n) return false;
    if (m_block.GetData() != nullptr && need <= m_block.GetCapacity()) return true;
    size_t capacity = m_block.GetData() != nullptr ? m_block.GetCapacity() : kInitialSize;
    while (capacity < need) {
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
    }
    return m_block.Resize(capacity);
}

bool MemoryWriter::Write(const void* bytes, size_t n) {
    if (n == 0) return true;
    if (!Grow(n)) return false;
    size_t length = m_block.GetLength();
    std::memcpy(m_block.GetData() + length, bytes, n);
    m_block.SetLength(length + n);
    return true;
}

bool MemoryWriter::WriteByte(uint8_t value) { return Write(&value, 1); }

bool MemoryWriter::WriteUInt16BE(uint16_t value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return Write(bytes, sizeof bytes);
}

bool MemoryWriter::WriteUInt32BE(uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return Write(bytes, sizeof bytes);
}

bool MemoryWriter::WriteUInt64BE(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return Write(bytes, sizeof bytes);
}

int MemoryReader::Read(void* out, size_t n) {
    if (m_pData == nullptr || m_nLength == 0) return -1;
    size_t count = n < GetRemaining() ? n : GetRemaining();
    if (count > 0) std::memcpy(out, m_pData + m_nPosition, count);
    m_nPosition += count;
    return static_cast<int>(count);
}

bool MemoryReader::PeekAt(size_t k, void* out, size_t n) const {
    if (k > GetRemaining() || n > GetRemaining() - k) return false;
    if (n > 0) std::memcpy(out, m_pData + m_nPosition + k, n);
    return true;
}

bool MemoryReader::RunDry() {
    m_nPosition = m_nLength;
    plat::SetLastError(plat::err::kBrokenPipe);
    return false;
}

bool MemoryReader::ReadExact(void* out, size_t n) {
    if (n > GetRemaining()) return RunDry();
    if (n > 0) std::memcpy(out, m_pData + m_nPosition, n);
    m_nPosition += n;
    return true;
}

bool MemoryReader::Skip(size_t n) {
    if (n > GetRemaining()) return RunDry();
    m_nPosition += n;
    return true;
}

const uint8_t* MemoryReader::Take(size_t n) {
    if (n > GetRemaining()) {
        RunDry();
        return nullptr;
    }
    const uint8_t* bytes = m_pData + m_nPosition;
    m_nPosition += n;
    return bytes;
}

bool MemoryReader::ReadUInt16BE(uint16_t& value) {
    uint8_t bytes[2];
    if (!ReadExact(bytes, sizeof bytes)) return false;
    value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool MemoryReader::ReadUInt32BE(uint32_t& value) {
    uint8_t bytes[4];
    if (!ReadExact(bytes, sizeof bytes)) return false;
    value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    return true;
}

bool MemoryReader::ReadUInt64BE(uint64_t& value) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (!ReadUInt32BE(high) || !ReadUInt32BE(low)) return false;
    value = (uint64_t{high} << 32) | low;
    return true;
}

}  // namespace wisp
