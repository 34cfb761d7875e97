// Conversions between UTF-8, UTF-16 and UTF-32 by the Unicode Standard's rules,
// and between wide text and the "ANSI" code page (UTF-8 here).
#pragma once

#include <cstdint>
#include <string>

namespace Vuq_Utf {

enum Result : int {
    kOk = 0,               // the whole source was converted
    kSourceExhausted = 1,  // the source ends inside a character
    kTargetExhausted = 2,  // the target is full
    kSourceIllegal = 3,    // the source holds an illegal value
};

enum Flags : int {
    kStrict = 0,
    kLenient = 1,  // passes lone surrogates on, or replaces by U+FFFD, where strict refuses
};

// Each converter moves both start pointers past what it converted. On results
// 1 and 3 the source pointer stops at the start of the offending character, on
// result 2 at the first character that did not fit.
int Utf32ToUtf16(const char32_t** sourceStart, const char32_t* sourceEnd, char16_t** targetStart, char16_t* targetEnd, int flags);
int Utf16ToUtf32(const char16_t** sourceStart, const char16_t* sourceEnd, char32_t** targetStart, char32_t* targetEnd, int flags);
int Utf16ToUtf8(const char16_t** sourceStart, const char16_t* sourceEnd, unsigned char** targetStart, unsigned char* targetEnd, int flags);
int Utf8ToUtf16(const unsigned char** sourceStart, const unsigned char* sourceEnd, char16_t** targetStart, char16_t* targetEnd, int flags);
int Utf32ToUtf8(const char32_t** sourceStart, const char32_t* sourceEnd, unsigned char** targetStart, unsigned char* targetEnd, int flags);
int Utf8ToUtf32(const unsigned char** sourceStart, const unsigned char* sourceEnd, char32_t** targetStart, char32_t* targetEnd, int flags);

// One well-formed sequence of 1 to 4 bytes (no overlong forms, surrogates or
// values above U+10FFFF).
bool IsLegalUtf8(const unsigned char* sequence, int length);
// False when the sequence announced by its first byte runs past end.
bool IsLegalUtf8Sequence(const unsigned char* sequence, const unsigned char* end);

}  // namespace Vuq_Utf

namespace Vuq {

// Strict conversions; any fault gives an empty string.
std::u16string Utf8ToWide(const char* utf8);
std::string WideToUtf8(const char16_t* text);

// The "ANSI" code page is UTF-8; like the system conversion these never fail
// on bad input: each byte or unit that cannot be converted becomes U+FFFD.
std::u16string AnsiToWide(const char* text);
std::string WideToAnsi(const char16_t* text);

}  // namespace Vuq
