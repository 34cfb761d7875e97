// Text helpers shared by the logger and the writers (UTF-16/UTF-8
// conversions are the platform's, plat/utf.h).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace mesilo::detail {

// A narrow name packed two bytes per 16-bit unit, first byte in the low half
// (an odd last byte gets a high half of 0). Keeps the rule of the Windows build that a
// narrow and a wide name of the same letters are different names.
std::u16string PackNarrowName(const char* name);

// The formatter behind the wide printf forms, writing 16-bit text to `out`.
// %s, %ls, %ws and %c take 16-bit text, %hs, %S, %hc and %C narrow text;
// numbers follow the C library. Returns the length of the result, or -1 for
// a format it rejects (an unknown conversion, or %n).
int FormatWide(std::u16string& out, const char16_t* format, va_list args);

}  // namespace mesilo::detail
