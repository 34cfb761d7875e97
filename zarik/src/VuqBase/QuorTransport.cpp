#include "VuqBase/QuorTransport.h"

#include <cstring>

namespace {

size_t FieldsSize(uint32_t mask, const wisp::ByteBlock* fields) {
    size_t size = 0;
    for (int n = 0; n < QuorTransport::kFieldCount; ++n) {
        if ((mask & QuorTransport::MaskBit(n)) == 0) continue;
        size_t length = fields[n].GetLength();
        size += 1 + (length > QuorTransport::kMaxFieldLength ? QuorTransport::kMaxFieldLength : length);
    }
    return size;
}

bool WriteGroup(wisp::MemoryWriter& writer, uint32_t mask, const wisp::ByteBlock* fields) {
    if (!writer.WriteUInt32BE(mask)) return false;
    for (int n = 0; n < QuorTransport::kFieldCount; ++n) {
        if ((mask & QuorTransport::MaskBit(n)) == 0) continue;
        size_t length = fields[n].GetLength();
        if (!writer.WriteByte(static_cast<uint8_t>(length)) || !writer.Write(fields[n].GetData(), length)) {
            return false;
        }
    }
    return true;
}

void PutBigEndian(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

void QuorTransport::Reset() {
    m_major = 1;
    m_minor = 0;
    m_headerLength = 0;
    m_mask1 = 0;
    m_mask2 = 0;
    for (wisp::ByteBlock& field : m_fields1) field.Free();
    for (wisp::ByteBlock& field : m_fields2) field.Free();
}

bool QuorTransport::SetBytes(wisp::ByteBlock& field, const void* bytes, size_t length) {
    // The NUL after the bytes lets text fields go out as C strings.
    if (!field.Assign(bytes, length)) return false;
    field.c_str();
    return true;
}

void QuorTransport::SetField(int n, const char* text, int length) {
    if (n < 0 || n >= kFieldCount || text == nullptr) return;
    size_t count = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    if (count > kMaxFieldLength) count = kMaxFieldLength;
    if (SetBytes(m_fields1[n], text, count)) m_mask1 |= MaskBit(n);
}

void QuorTransport::SetPayloadSize(uint32_t value) {
    uint8_t bytes[4];
    PutBigEndian(bytes, value, 4);
    SetField(kFieldPayloadSize, reinterpret_cast<const char*>(bytes), 4);
}

void QuorTransport::SetTrID(uint32_t value) {
    uint8_t bytes[4];
    PutBigEndian(bytes, value, 4);
    SetField(kFieldTrID, reinterpret_cast<const char*>(bytes), 4);
}

void QuorTransport::SetCMMD(uint32_t value) {
    uint8_t bytes[2];
    PutBigEndian(bytes, value & 0xFFFF, 2);
    if (SetBytes(m_fields2[kField2Command], bytes, 2)) m_mask2 |= MaskBit(kField2Command);
}

uint32_t QuorTransport::GetInt32Field(int n) const {
    size_t length = 0;
    const char* bytes = n == -1 ? GetField(2, kField2Command, &length) : GetField(1, n, &length);
    if (bytes == nullptr || length != 4) return 0;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

const char* QuorTransport::GetField(int group, int n, size_t* length) const {
    if (length != nullptr) *length = 0;
    if (n < 0 || n >= kFieldCount || (group != 1 && group != 2)) return nullptr;
    uint32_t mask = group == 1 ? m_mask1 : m_mask2;
    if ((mask & MaskBit(n)) == 0) return nullptr;
    const wisp::ByteBlock& field = group == 1 ? m_fields1[n] : m_fields2[n];
    if (length != nullptr) *length = field.GetLength();
    return field.GetData() != nullptr ? field.GetData() : "";
}

const char* QuorTransport::GetFieldText(int n) {
    if ((m_mask1 & MaskBit(n)) == 0) return nullptr;
    return m_fields1[n].c_str();
}

size_t QuorTransport::GetTransportSize() const {
    return m_headerLength != 0 ? m_headerLength : GetBuiltSize();
}

size_t QuorTransport::GetBuiltSize() const {
    if (m_mask1 == 0 && m_mask2 == 0) return 4;
    size_t size = 4;
    if (m_mask1 != 0) size += 4 + FieldsSize(m_mask1, m_fields1);
    if (m_mask2 != 0) {
        // Group 2 needs M1 before it, zero or not.
        if (m_mask1 == 0) size += 4;
        size += 4 + FieldsSize(m_mask2, m_fields2);
    }
    return size;
}

bool QuorTransport::WriteTransport(wisp::MemoryWriter& writer) const {
    // Sized from the fields: a header read from the wire may have been
    // longer than its fields (trailing bytes are not kept).
    size_t size = GetBuiltSize();
    if (size > kMaxHeaderLength) return false;
    wisp::MemoryWriter header;
    const uint8_t head[4] = {kMagic, static_cast<uint8_t>((m_major << 4) | (m_minor & 0x0F)),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (!header.Write(head, sizeof head)) return false;
    if (size != 4) {
        if (!WriteGroup(header, m_mask1, m_fields1)) return false;
        if (m_mask2 != 0 && !WriteGroup(header, m_mask2, m_fields2)) return false;
    }
    return writer.Write(header.GetData(), header.GetLength());
}

bool QuorTransport::ReadGroup(wisp::MemoryReader& reader, uint32_t mask, wisp::ByteBlock* fields) {
    for (int n = 0; n < kFieldCount; ++n) {
        if ((mask & MaskBit(n)) == 0) continue;
        uint8_t length = 0;
        if (!reader.ReadByte(length)) return false;
        const uint8_t* bytes = reader.Take(length);
        if (bytes == nullptr || !SetBytes(fields[n], bytes, length)) return false;
    }
    return true;
}

bool QuorTransport::ReadFields(const void* bytes, size_t length) {
    wisp::MemoryReader reader(bytes, length);
    if (!reader.ReadUInt32BE(m_mask1) || !ReadGroup(reader, m_mask1, m_fields1)) return false;
    if (reader.GetRemaining() == 0) return true;
    if (!reader.ReadUInt32BE(m_mask2)) return false;
    return ReadGroup(reader, m_mask2, m_fields2);
}
