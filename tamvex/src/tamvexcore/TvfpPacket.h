// TvfpPacket: one frame of the tracker connection. Header fields are
// big-endian except the version:
//
//   "TVFP"  version 01 00  flags16
//   [0x8000 name: len8 bytes]  [0x4000 short value: 16]  [0x2000 body length: 32]
//   [0x1000 checksum: 20 bytes, never written, skipped]  [0x0800 command code: 32]
//   body: one Hessian 1.0 message (kind, 01 00, call name or fault pairs,
//         values, 'z')
//
// Build always writes the body length, and the name, short value and
// command code only when they are set; the tracker's packets therefore have
// flags 0x2800 and a 16-byte header. Other flag bits are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wisp/HessianMessage.h"
#include "wisp/VariantList.h"

class TvfpPacket {
public:
    static constexpr uint16_t kFlagName = 0x8000;
    static constexpr uint16_t kFlagShortValue = 0x4000;
    static constexpr uint16_t kFlagBodyLength = 0x2000;
    static constexpr uint16_t kFlagChecksum = 0x1000;
    static constexpr uint16_t kFlagCommandCode = 0x0800;
    static constexpr size_t kMaxNameLength = 255;  // its length travels in one byte
    static constexpr int kFixedHeaderSize = 8;     // magic, version, flags
    static constexpr int kChecksumSize = 20;

    // What Parse found when it returned -1.
    enum class ParseFailure {
        kNone,
        kIncomplete,  // a correct start of a packet: more bytes may complete it
        kMalformed,   // no byte that may follow makes this a packet
    };

    // Empty name, short value and command code 0, message kind 0 ('m')
    // without method name or fault, no values.
    TvfpPacket() = default;
    ~TvfpPacket() = default;
    TvfpPacket(const TvfpPacket&) = delete;
    TvfpPacket& operator=(const TvfpPacket&) = delete;

    // Writes the packet into buffer[capacity]; returns its length, or -1
    // when it does not fit (the platform's last error is then
    // ERROR_BROKEN_PIPE) or cannot be written (a name over 255 bytes, a
    // message the Hessian writer refuses). The buffer may hold part of the
    // packet after a failure.
    int Build(void* buffer, int capacity) const;

    // Reads one packet from the start of bytes[available] into the record
    // (cleared first). Returns the bytes it used, or -1 when no complete,
    // well-formed packet is there; `failure` (optional) then tells an
    // incomplete packet from a malformed one. A packet with a body length
    // uses its header and that many body bytes, whatever the message took
    // of them; without one, the body is the rest of the bytes and the
    // packet ends with its message.
    int Parse(const void* bytes, int available, ParseFailure* failure = nullptr);

    // A byte string of at most 255 bytes (Build refuses longer ones).
    const std::string& GetName() const { return m_name; }
    void SetName(const void* bytes, size_t length);
    void SetName(const std::string& name) { m_name = name; }
    int16_t GetShortValue() const { return m_nShortValue; }
    void SetShortValue(int16_t value) { m_nShortValue = value; }
    // The tracker's request codes (1000 to 1003) and their replies.
    int32_t GetCommandCode() const { return m_nCommandCode; }
    void SetCommandCode(int32_t code) { m_nCommandCode = code; }

    // The message header: kind, method name, fault.
    wisp::HessianMessage& GetMessage() { return m_message; }
    const wisp::HessianMessage& GetMessage() const { return m_message; }
    // The message's values, in order.
    wisp::VariantList& GetValues() { return m_values; }
    const wisp::VariantList& GetValues() const { return m_values; }
    size_t GetValueCount() const { return m_values.GetCount(); }

    // Empty name, both numbers 0, kind 0 without fault or method, no values.
    void Clear();

private:
    std::string m_name;
    int16_t m_nShortValue = 0;
    int32_t m_nCommandCode = 0;
    wisp::HessianMessage m_message;
    wisp::VariantList m_values;
};
