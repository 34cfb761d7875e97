// QuorWriter: builds the header of an outgoing Quor packet. The caller sends
// the header bytes, then exactly as many body bytes as it announced.
#pragma once

// This header differs between the two variants of the base layer: a file
// that includes it is compiled once per variant (zarik/CMakeLists.txt).
#if defined(VUQ_BASE_BOTH_VARIANTS)
#error "a source compiled once for both variants of the base layer includes a header that differs between them"
#endif

#include <cstdint>

#include "VuqBase/QuorTransport.h"
#include "wisp/MemoryIO.h"

class QuorWriter {
public:
    // The tag every header of ours carries in group-1 field 13.
    static constexpr const char* kTag = "zarik";

#if defined(VUQ_VARIANT_TAMVEX)
    // Serialises a header: tag, text6 and text7 (each only when non-empty,
    // cut to 255 bytes), transaction id, body length and the command word as
    // given. The download engine only sends requests, so its build has no
    // reply flag. Returns the header length.
    uint16_t Build(uint16_t command, const char* text6, const char* text7, uint32_t trid, uint32_t bodyLength);
#else
    // Serialises a header: tag, text6 and text7 (each only when non-empty,
    // cut to 255 bytes), transaction id, body length and the command word
    // (0x8000 added for a reply). Returns the header length.
    uint16_t Build(uint16_t command, const char* text6, const char* text7, uint32_t trid, uint32_t bodyLength,
                   bool reply);
#endif

    const char* GetData() const { return m_memory.GetData(); }
    size_t GetLength() const { return m_memory.GetLength(); }
    QuorTransport& GetTransport() { return m_transport; }

private:
    QuorTransport m_transport;
    wisp::MemoryWriter m_memory;
};
