// wisp::HessianStreamReader: decodes Hessian values (the grammar of
// wisp/Hessian.h) from a pull source instead of a block in memory, for
// transports that hand bytes over as they come. Only the download engine's
// build of the base layer carries it.
//
// The source answers Read(buffer, n) with the bytes it copied: 0 at its end,
// negative on failure. A short source is asked again until the value's bytes
// are complete. Like the memory decoder it allocates only for bytes that have
// arrived, and a value that fails part-way is left to the caller to discard.
#pragma once

// This header differs between the two variants of the base layer: a file
// that includes it is compiled once per variant (zarik/CMakeLists.txt).
#if defined(VUQ_BASE_BOTH_VARIANTS)
#error "a source compiled once for both variants of the base layer includes a header that differs between them"
#endif

#if defined(VUQ_VARIANT_TAMVEX)

#include <cstddef>
#include <cstdint>

#include "wisp/Variant.h"

namespace wisp {

class HessianStreamSource {
public:
    virtual ~HessianStreamSource() = default;
    virtual int Read(void* buffer, size_t n) = 0;
};

class HessianStreamReader {
public:
    // Peeked bytes wait here until read; one tag byte is the most ever held.
    static constexpr size_t kPushbackSize = 8;

    explicit HessianStreamReader(HessianStreamSource& source) : m_source(source) {}

    // Decodes one value ('z' gives the end marker). False on an unknown tag,
    // a malformed container, too deep a nesting, a failed source, or a source
    // at its end (the thread's last error is then ERROR_BROKEN_PIPE).
    bool ReadValue(Variant& value);

    // Exactly n bytes: the pushback first, then the source. False as above.
    bool Read(void* buffer, size_t n);
    // The next byte without consuming it.
    bool Peek(uint8_t& byte);

private:
    bool ReadValue(Variant& out, int depth);
    bool ReadByte(uint8_t& byte) { return Read(&byte, 1); }
    bool ReadBE(uint64_t& value, int bytes);
    bool Expect(uint8_t tag);
    bool SkipOptionalCount();
    bool ReadChunked(uint8_t first, Variant& out);
    bool ReadItems(class VariantList& list, int depth);
    bool ReadList(Variant& out, int depth);
    bool ReadMap(Variant& out, int depth);
    bool ReadTable(Variant& out, int depth);
    bool ReadName(char* name, size_t& length);

    HessianStreamSource& m_source;
    uint8_t m_pushback[kPushbackSize] = {};
    size_t m_pushed = 0;
};

}  // namespace wisp

#endif  // VUQ_VARIANT_TAMVEX
