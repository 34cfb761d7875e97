#include "VuqBase/Vuq_BinaryScanner.h"

#include <cstring>

void Vuq_BinaryScanner::ReadBytes(void* out, int count) {
    if (count < 0 || m_nLength - m_nPosition < count) throw Vuq_BinaryScannerException{kNotEnoughInput};
    if (count == 0) return;
    std::memcpy(out, m_pData + m_nPosition, static_cast<size_t>(count));
    m_nPosition += count;
}

uint8_t Vuq_BinaryScanner::ReadU8() {
    uint8_t value;
    ReadBytes(&value, 1);
    return value;
}

uint16_t Vuq_BinaryScanner::ReadU16() {
    unsigned char bytes[2];
    ReadBytes(bytes, 2);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t Vuq_BinaryScanner::ReadU32() {
    unsigned char bytes[4];
    ReadBytes(bytes, 4);
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void Vuq_BinaryScanner::ReadText(int length, std::string& out) {
    if (m_nLength - m_nPosition < length) throw Vuq_BinaryScannerException{kNotEnoughInput};
    out.assign(reinterpret_cast<const char*>(m_pData + m_nPosition), static_cast<size_t>(length));
    m_nPosition += length;
}

void Vuq_BinaryScanner::ReadString16(std::string& out) { ReadText(ReadU16(), out); }

void Vuq_BinaryScanner::ReadString8(std::string& out) { ReadText(ReadU8(), out); }
