#include "VuqBase/QuorReader.h"

namespace {

constexpr uint16_t kReplyBit = 0x8000;
// The fixed part of a header: magic, version, header length.
constexpr size_t kHeadSize = 4;

uint16_t BigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

}  // namespace

void QuorReader::Forget() {
    Reset();
    m_command = 0;
    m_bReply = false;
}

int QuorReader::Parse(const void* bytes, size_t length) {
    Forget();
    const auto* run = static_cast<const uint8_t*>(bytes);
    if (run == nullptr || length < kHeadSize) return kIncomplete;
    if (run[0] != kMagic) return kMalformed;
    size_t h = BigEndian16(run + 2);
    if (h > length) return kIncomplete;
    // A header shorter than its fixed part, or too short to hold M1, can
    // never be read, whatever follows: say so at once rather than after the
    // body it implies.
    if (h < kHeadSize || (h > kHeadSize && h < kHeadSize + 4)) return kMalformed;

    // The whole header is at hand: read it (malformed fields show now), then
    // look for the end of the body without copying it.
    wisp::MemoryReader reader(run, h);
    if (!ReadTransport(reader)) return kMalformed;
    if (!HasWholeBody(run, length, h)) {
        Forget();
        return kIncomplete;
    }
    return static_cast<int>(h);
}

bool QuorReader::HasWholeBody(const uint8_t* bytes, size_t length, size_t h) const {
    if ((m_mask1 & MaskBit(kFieldPayloadSize)) != 0) {
        // Counted body; a field 0 that is not 4 bytes long counts as 0.
        return uint64_t{h} + GetPayloadSize() <= length;
    }
    // Chunked body: 16-bit lengths, ended by an empty chunk.
    size_t position = h;
    for (;;) {
        if (length - position < 2) return false;
        size_t chunk = BigEndian16(bytes + position);
        position += 2;
        if (chunk == 0) return true;
        if (length - position < chunk) return false;
        position += chunk;
    }
}

bool QuorReader::ReadTransport(wisp::MemoryReader& reader) {
    Forget();
    uint8_t head[kHeadSize];
    if (!reader.ReadExact(head, sizeof head) || head[0] != kMagic) return false;
    uint16_t h = BigEndian16(head + 2);
    if (h < kHeadSize) return false;
    size_t rest = h - kHeadSize;
    if (rest > 0) {
        const uint8_t* fields = reader.Take(rest);
        if (fields == nullptr || !ReadFields(fields, rest)) {
            Forget();
            return false;
        }
    }
    m_major = static_cast<uint8_t>(head[1] >> 4);
    m_minor = static_cast<uint8_t>(head[1] & 0x0F);
    m_headerLength = h;
    size_t commandLength = 0;
    const char* command = GetField(2, kField2Command, &commandLength);
    if (command != nullptr && commandLength == 2) {
        m_command = BigEndian16(reinterpret_cast<const uint8_t*>(command));
        m_bReply = (m_command & kReplyBit) != 0;
    }
    return true;
}
