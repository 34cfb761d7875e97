// utf: conversions between UTF-16 ("wide" text) and UTF-8 ("ANSI" text).
//
// Two rules for text that is not well formed:
// - lenient (log lines, names shown to people): each unpaired surrogate, and
//   each byte that does not start a valid UTF-8 sequence (overlong forms,
//   encoded surrogates, values past U+10FFFF, cut sequences), becomes U+FFFD
//   and conversion goes on;
// - strict (names that reach the file system): an unpaired surrogate fails
//   the whole conversion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat::utf {

// Units before the terminating 0; 0 for null.
size_t Length(const char16_t* text);

// Lenient UTF-16 to UTF-8, appended to `out`.
void AppendUtf8(std::string& out, std::u16string_view text);
// Lenient UTF-16 to UTF-8 of a zero-terminated text; "" for null.
std::string ToUtf8(const char16_t* text);
inline std::string ToUtf8(std::u16string_view text) {
    std::string out;
    AppendUtf8(out, text);
    return out;
}

// Strict UTF-16 to UTF-8: false on an unpaired surrogate; `out` holds the
// whole text only when true.
bool ToUtf8Strict(std::u16string_view text, std::string& out);

// Lenient UTF-8 to UTF-16, appended to `out`.
void AppendUtf16(std::u16string& out, std::string_view text);
inline std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    AppendUtf16(out, text);
    return out;
}

}  // namespace plat::utf
