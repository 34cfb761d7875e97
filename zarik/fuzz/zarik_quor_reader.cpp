// Quor packets from the wire: recognition and header reading must never
// fault or over-read; a packet found complete lies within the bytes, and its
// header reads the same way through ReadTransport and after re-serialising.
#include <cstdint>
#include <cstdlib>

#include "VuqBase/QuorReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorReader reader;
    int h = reader.Parse(data, size);
    if (h < -1) std::abort();

    wisp::MemoryReader in(data, size);
    QuorReader direct;
    bool read = direct.ReadTransport(in);
    if (in.GetPosition() > size) std::abort();
    if (h <= 0) return 0;

    if (static_cast<size_t>(h) > size || !read) std::abort();
    if (in.GetPosition() != static_cast<size_t>(h)) std::abort();
    if ((reader.GetMask1() & QuorTransport::MaskBit(QuorTransport::kFieldPayloadSize)) != 0 &&
        uint64_t{static_cast<uint32_t>(h)} + reader.GetPayloadSize() > size) {
        std::abort();
    }
    if (direct.GetCmmd() != reader.GetCmmd() || direct.GetMask1() != reader.GetMask1()) std::abort();

    wisp::MemoryWriter writer;
    if (!reader.WriteTransport(writer)) std::abort();
    wisp::MemoryReader rewritten(writer.GetData(), writer.GetLength());
    QuorReader again;
    if (!again.ReadTransport(rewritten) || rewritten.GetRemaining() != 0) std::abort();
    if (again.GetCmmd() != reader.GetCmmd() || again.GetTrID() != reader.GetTrID() ||
        again.GetPayloadSize() != reader.GetPayloadSize()) {
        std::abort();
    }
    return 0;
}
