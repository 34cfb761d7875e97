// TVFP packets from a tracker connection: parsing must never fault or read
// past the input; whatever parses must build and parse again to a packet
// of the same length; a parsed packet cut by one byte is incomplete, never malformed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tamvexcore/TvfpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const int available = static_cast<int>(size);
    TvfpPacket packet;
    TvfpPacket::ParseFailure failure = TvfpPacket::ParseFailure::kNone;
    const int used = packet.Parse(data, available, &failure);
    if (used < 0) {
        if (failure == TvfpPacket::ParseFailure::kNone) std::abort();
        return 0;
    }
    if (used == 0 || used > available || failure != TvfpPacket::ParseFailure::kNone) std::abort();

    TvfpPacket cut;
    if (cut.Parse(data, used - 1, &failure) != -1 || failure != TvfpPacket::ParseFailure::kIncomplete) std::abort();

    // Lists and tables gain their counts when written again: room for that.
    std::vector<uint8_t> built(size * 8 + 4096);
    const int length = packet.Build(built.data(), static_cast<int>(built.size()));
    if (length <= 0) std::abort();
    TvfpPacket again;
    if (again.Parse(built.data(), length) != length) std::abort();
    if (again.GetName() != packet.GetName() || again.GetCommandCode() != packet.GetCommandCode() ||
        again.GetShortValue() != packet.GetShortValue() || again.GetValueCount() != packet.GetValueCount()) {
        std::abort();
    }
    // Same length, not same bytes: a map read from the wire lists the keys
    // that share a bucket in the reverse order of their reading.
    std::vector<uint8_t> rebuilt(built.size());
    if (again.Build(rebuilt.data(), static_cast<int>(rebuilt.size())) != length) std::abort();
    return 0;
}
