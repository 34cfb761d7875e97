// QuorTransport: the header record of a Quor packet, the framed
// request/response message of the P2P servers. Wire layout (big-endian):
//
//   0xCF | version (major << 4 | minor) | header length H (16 bits, all
//   header bytes from offset 0) | M1 (32 bits) | group-1 fields |
//   [M2 (32 bits) | group-2 fields] | ... up to H | body
//
// Field i (0 to 30) of a group is present when bit (31 - i) of the group's
// mask is set; a field is one length byte and that many bytes. M1 is left out
// only when the header holds no field at all; M2 only when group 2 is empty.
//
// Fields in use: group 1: 0 body length (4 bytes; without it the body is
// chunked), 6 and 7 sender texts, 10 transaction id (4 bytes), 13 the tag
// "zarik"; group 2: 0 the command word (2 bytes, bit 15 = reply). Others are
// kept as opaque bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wisp/ByteBlock.h"
#include "wisp/MemoryIO.h"

class QuorTransport {
public:
    static constexpr uint8_t kMagic = 0xCF;
    static constexpr int kFieldCount = 31;
    // A field's length is one byte on the wire.
    static constexpr size_t kMaxFieldLength = 255;
    // The header length is 16 bits on the wire.
    static constexpr size_t kMaxHeaderLength = 0xFFFF;

    static constexpr int kFieldPayloadSize = 0;
    static constexpr int kFieldText6 = 6;
    static constexpr int kFieldText7 = 7;
    static constexpr int kFieldTrID = 10;
    static constexpr int kFieldTag = 13;
    // Group-2 field of the command word.
    static constexpr int kField2Command = 0;

    static constexpr uint32_t MaskBit(int field) { return 0x80000000u >> field; }

    QuorTransport() { Reset(); }

    // Version 1.0, header length 0, no fields.
    void Reset();

    // Group-1 field n (0 to 30) = length bytes of the text (-1: its C-string
    // length). At most 255 bytes are kept, since that is all a field can
    // carry. Nothing happens for n out of range or a null text.
    void SetField(int n, const char* text, int length);
    void SetPayloadSize(uint32_t value);
    void SetTrID(uint32_t value);
    // Group-2 field 0 = the low 16 bits of the value.
    void SetCMMD(uint32_t value);

    // Group-1 field n, or for n = -1 group-2 field 0, as a big-endian 32-bit
    // value; 0 when the field is absent or not exactly 4 bytes long.
    uint32_t GetInt32Field(int n) const;
    // The stored text of field 6 or 7, or null when the field is absent.
    const char* GetField6Text() { return GetFieldText(kFieldText6); }
    const char* GetField7Text() { return GetFieldText(kFieldText7); }
    // Group-1 (group 1) or group-2 (group 2) field n: its bytes and length,
    // or null when absent.
    const char* GetField(int group, int n, size_t* length) const;

    uint8_t GetMajorVersion() const { return m_major; }
    uint8_t GetMinorVersion() const { return m_minor; }
    uint32_t GetMask1() const { return m_mask1; }
    uint32_t GetMask2() const { return m_mask2; }

    // The header length read from the wire, or while none was read, the
    // length of the header as built.
    size_t GetTransportSize() const;

    // Appends the serialised header; false (nothing appended) when it would
    // be 65,536 bytes or longer, or when an append fails.
    bool WriteTransport(wisp::MemoryWriter& writer) const;

    // Reads M1 and its fields, then M2 and its fields, from the header bytes
    // after offset 4. False when a field runs past the bytes or 1 to 3 bytes
    // stand where M2 would start; bytes after group 2 are ignored.
    bool ReadFields(const void* bytes, size_t length);

protected:
    friend class QuorReader;

    const char* GetFieldText(int n);
    // The header length that the masks and fields make.
    size_t GetBuiltSize() const;
    static bool ReadGroup(wisp::MemoryReader& reader, uint32_t mask, wisp::ByteBlock* fields);
    static bool SetBytes(wisp::ByteBlock& field, const void* bytes, size_t length);

    uint8_t m_major = 1;
    uint8_t m_minor = 0;
    uint16_t m_headerLength = 0;
    uint32_t m_mask1 = 0;
    wisp::ByteBlock m_fields1[kFieldCount];
    uint32_t m_mask2 = 0;
    wisp::ByteBlock m_fields2[kFieldCount];
};
