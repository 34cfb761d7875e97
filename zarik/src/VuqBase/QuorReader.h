// QuorReader: recognises and parses the Quor packet at the front of a byte
// run. It peeks at the run without copying the body and never consumes: the
// caller advances its own position by GetTransportSize() + the body length.
//
// A counted body (group-1 field 0 present) is that many bytes after the
// header; a chunked body is 16-bit-length chunks ended by an empty chunk, and
// is only recognised for completeness.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VuqBase/QuorTransport.h"
#include "wisp/MemoryIO.h"

class QuorReader : public QuorTransport {
public:
    static constexpr int kMalformed = -1;
    static constexpr int kIncomplete = 0;

    // -1 when the bytes at the front are malformed, 0 when they do not yet
    // hold a whole packet, else the header length H. After a positive result
    // the reader holds the packet's header fields.
    int Parse(const void* bytes, size_t length);
    // Reads a header from the reader, consuming it; false when malformed or
    // short.
    bool ReadTransport(wisp::MemoryReader& reader);

    // The command word (0 unless group-2 field 0 is 2 bytes long).
    uint16_t GetCmmd() const { return m_command; }
    bool IsReply() const { return m_bReply; }
    uint32_t GetPayloadSize() const { return GetInt32Field(kFieldPayloadSize); }
    uint32_t GetTrID() const { return GetInt32Field(kFieldTrID); }

private:
    // No header, no command.
    void Forget();
    // Whether the run holds the whole body after a header of h bytes.
    bool HasWholeBody(const uint8_t* bytes, size_t length, size_t h) const;

    uint16_t m_command = 0;
    bool m_bReply = false;
};
