// What a secure session reads from a peer before and after the key is
// agreed: negotiation packets cut from a byte stream and their three
// message readers, and tunnel records in their TCP and UDP forms. Nothing
// may fault or over-read; every packet and record found lies within the
// bytes and a record's plain length never exceeds its ciphertext.
#include <cstdint>
#include <cstdlib>

#include "zarik/ZarikSecureProtocol.h"

namespace {

void ReadPackets(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        ZarikSecure::Packet packet;
        int error = 0;
        const ZarikSecure::ParseResult result = ZarikSecure::ParsePacket(data + at, size - at, &packet, &error);
        if (result != ZarikSecure::ParseResult::kPacket) return;
        if (packet.size == 0 || packet.size > size - at) std::abort();
        const char* badKey = nullptr;
        ZarikSecure::Negotiation negotiation;
        ZarikSecure::NegotiationRes answer;
        ZarikSecure::CreatedSession created;
        if (!ZarikSecure::ReadNegotiation(packet.map, &negotiation, &badKey) && badKey == nullptr) std::abort();
        badKey = nullptr;
        if (!ZarikSecure::ReadNegotiationRes(packet.map, &answer, &badKey) && badKey == nullptr) std::abort();
        badKey = nullptr;
        if (!ZarikSecure::ReadCreatedSession(packet.map, &created, &badKey) && badKey == nullptr) std::abort();
        at += packet.size;
    }
}

void ReadRecords(const uint8_t* data, size_t size, bool tcp) {
    const size_t header = tcp ? ZarikSecure::kTcpHeaderSize : ZarikSecure::kUdpHeaderSize;
    size_t at = 0;
    while (at < size) {
        uint32_t cipher = 0;
        uint32_t plain = 0;
        if (ZarikSecure::ReadTunnelRecord(data + at, size - at, tcp, &cipher, &plain) !=
            ZarikSecure::RecordResult::kRecord)
            return;
        if (plain > cipher || header + cipher > size - at) std::abort();
        at += header + cipher;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadPackets(data, size);
    ReadRecords(data, size, true);
    ReadRecords(data, size, false);
    return 0;
}
