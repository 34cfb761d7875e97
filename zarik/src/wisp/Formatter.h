// wisp::Formatter: the printf-style engine of the wisp library. It writes
// through windows of output room that the writer (a subclass) hands out, so
// the writer decides where the text goes and how it grows. Integers,
// characters and texts only; no floating point.
//
// Specification: % [flags: - 0 + space # '] [width | *] [. precision | .*]
// [l | ll | z] conversion, with conversions d i u x X o b p c s and "%%".
// The ' flag groups digits: ',' every 3 for d, i, u; ' ' every 4 for b.
// An invalid specification is printed literally from its '%'.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace wisp {

class Formatter {
public:
    virtual ~Formatter() = default;

    // Formats into the writer; returns the characters produced, or -1 when
    // begin or next failed (formatting stops at once) or commit failed.
    // No terminating NUL is written.
    static int Format(Formatter& writer, const char* format, va_list args);
    static int FormatArgs(Formatter& writer, const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
    // Set the first window (m_pOut, m_nRoom); false stops the formatting.
    virtual bool begin() = 0;
    // The window is full: provide another; false stops the formatting.
    virtual bool next() = 0;
    // Done: n bytes of the last window were used; false makes the result -1.
    virtual bool commit(size_t n) = 0;

    char* m_pOut = nullptr;
    size_t m_nRoom = 0;

private:
    friend class FormatterEngine;
};

}  // namespace wisp
