#include "tamvexcore/TvfpPacket.h"

#include <cstring>

#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "wisp/MemoryIO.h"

namespace {

constexpr char kMagic[4] = {'T', 'V', 'F', 'P'};
constexpr uint8_t kVersion[2] = {0x01, 0x00};

void PutBE16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void PutBE32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint16_t GetBE16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t GetBE32(const uint8_t* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

int NoRoom() {
    plat::SetLastError(plat::err::kBrokenPipe);
    return -1;
}

}  // namespace

void TvfpPacket::SetName(const void* bytes, size_t length) {
    if (bytes == nullptr || length == 0) {
        m_name.clear();
        return;
    }
    m_name.assign(static_cast<const char*>(bytes), length);
}

void TvfpPacket::Clear() {
    m_name.clear();
    m_nShortValue = 0;
    m_nCommandCode = 0;
    m_message.Reset();
    m_message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    m_message.SetMethod(nullptr);
    m_values.Clear();
}

int TvfpPacket::Build(void* buffer, int capacity) const {
    if (buffer == nullptr || capacity < kFixedHeaderSize) return NoRoom();
    if (m_name.size() > kMaxNameLength) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, kMagic, sizeof kMagic);
    std::memcpy(out + 4, kVersion, sizeof kVersion);

    uint16_t flags = kFlagBodyLength;
    if (!m_name.empty()) flags |= kFlagName;
    if (m_nShortValue != 0) flags |= kFlagShortValue;
    if (m_nCommandCode != 0) flags |= kFlagCommandCode;
    PutBE16(out + 6, flags);

    int h = kFixedHeaderSize;
    if (!m_name.empty()) {
        const int n = static_cast<int>(m_name.size());
        if (capacity < h + 1 + n) return NoRoom();
        out[h] = static_cast<uint8_t>(n);
        std::memcpy(out + h + 1, m_name.data(), m_name.size());
        h += 1 + n;
    }
    if (m_nShortValue != 0) {
        if (capacity < h + 2) return NoRoom();
        PutBE16(out + h, static_cast<uint16_t>(m_nShortValue));
        h += 2;
    }
    if (capacity < h + 4) return NoRoom();
    uint8_t* bodyLength = out + h;
    PutBE32(bodyLength, 0);
    h += 4;
    if (m_nCommandCode != 0) {
        if (capacity < h + 4) return NoRoom();
        PutBE32(out + h, static_cast<uint32_t>(m_nCommandCode));
        h += 4;
    }

    wisp::MemoryWriter body;
    if (!m_message.Write(body, m_values)) return -1;
    if (body.GetLength() > static_cast<size_t>(capacity - h)) return NoRoom();
    std::memcpy(out + h, body.GetData(), body.GetLength());
    PutBE32(bodyLength, static_cast<uint32_t>(body.GetLength()));
    return h + static_cast<int>(body.GetLength());
}

int TvfpPacket::Parse(const void* bytes, int available, ParseFailure* failure) {
    Clear();
    ParseFailure ignored = ParseFailure::kNone;
    ParseFailure& why = failure != nullptr ? *failure : ignored;
    why = ParseFailure::kNone;
    auto incomplete = [&] {
        why = ParseFailure::kIncomplete;
        return -1;
    };
    auto malformed = [&] {
        Clear();
        why = ParseFailure::kMalformed;
        return -1;
    };

    if (bytes == nullptr || available <= 0) return incomplete();
    const auto* in = static_cast<const uint8_t*>(bytes);
    const size_t a = static_cast<size_t>(available);
    // Whatever part of the magic is here must be right for more bytes to help.
    if (std::memcmp(in, kMagic, a < sizeof kMagic ? a : sizeof kMagic) != 0) return malformed();
    if (a < static_cast<size_t>(kFixedHeaderSize)) return incomplete();

    const uint16_t flags = GetBE16(in + 6);  // the version is not looked at
    size_t p = kFixedHeaderSize;
    if ((flags & kFlagName) != 0) {
        if (a < p + 1 || a < p + 1 + in[p]) return incomplete();
        m_name.assign(reinterpret_cast<const char*>(in + p + 1), in[p]);
        p += 1 + static_cast<size_t>(in[p]);
    }
    if ((flags & kFlagShortValue) != 0) {
        if (a < p + 2) return incomplete();
        m_nShortValue = static_cast<int16_t>(GetBE16(in + p));
        p += 2;
    }
    uint32_t b = 0;
    if ((flags & kFlagBodyLength) != 0) {
        if (a < p + 4) return incomplete();
        b = GetBE32(in + p);
        p += 4;
    }
    if ((flags & kFlagChecksum) != 0) {
        VUQ_LOG(VUQ_LOG_ERROR, "TvfpPacket::Parse() - unexpected Checksum(nOptions=%d)",
                static_cast<int>(static_cast<int16_t>(flags)));
        Vuq_Assert("FALSE", __FILE__, __LINE__);
        if (a < p + kChecksumSize) return incomplete();
        p += kChecksumSize;
    }
    if ((flags & kFlagCommandCode) != 0) {
        if (a < p + 4) return incomplete();
        m_nCommandCode = static_cast<int32_t>(GetBE32(in + p));
        p += 4;
    }

    // With a body length the whole body is at hand before it is read, so a
    // body that does not read is malformed. Without one the body is all that
    // has arrived, and a message that runs out of bytes may yet complete.
    const bool bounded = b != 0;
    if (bounded && a - p < b) return incomplete();
    const size_t bodySize = bounded ? b : a - p;
    wisp::MemoryReader reader(in + p, bodySize);
    plat::SetLastError(0);
    if (!m_message.Read(m_values, reader)) {
        const bool ranDry = plat::GetLastError() == plat::err::kBrokenPipe;
        if (!bounded && ranDry) {
            Clear();
            return incomplete();
        }
        return malformed();
    }
    return static_cast<int>(p + (bounded ? bodySize : reader.GetPosition()));
}
