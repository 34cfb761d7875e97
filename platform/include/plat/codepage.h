// codepage: text in the Windows code pages our programs and the portal's
// files use, to and from UTF-8 and UTF-16 (iconv), and the lead-byte test
// that splitting multi-byte text needs.
//
// Code pages are named by their Windows numbers. kAnsi (0) is "the system's
// ANSI code page" of the Windows build; here it is UTF-8 unless
// PELMORA_CODEPAGE names another supported number (read on every call, so
// a test or a user with Korean text files can switch it): the Korean (949),
// Japanese (932), simplified (936) and traditional (950) Chinese and
// Western (1252) pages of the portal's sites, the US OEM page (437) and
// UTF-8 (65001).
//
// Conversions follow the Windows calls with no flags: a byte sequence that
// is not valid in the source page becomes U+FFFD, a character the target
// page lacks becomes '?'; `lossless` (when given) says whether neither
// happened. An unsupported code page converts nothing and sets
// err::kInvalidParameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::codepage {

inline constexpr uint32_t kAnsi = 0;       // CP_ACP: the system code page (see above)
inline constexpr uint32_t kOem = 1;        // CP_OEMCP: 437 here
inline constexpr uint32_t kUsOem = 437;
inline constexpr uint32_t kJapanese = 932;
inline constexpr uint32_t kChineseSimplified = 936;
inline constexpr uint32_t kKorean = 949;
inline constexpr uint32_t kChineseTraditional = 950;
inline constexpr uint32_t kWestern = 1252;
inline constexpr uint32_t kUtf8 = 65001;   // CP_UTF8

// The number kAnsi stands for now.
uint32_t SystemCodePage();
bool IsSupported(uint32_t codePage);

// Text of `codePage` to UTF-16 and UTF-8, and back.
std::u16string ToUtf16(std::string_view text, uint32_t codePage = kAnsi, bool* lossless = nullptr);
std::string FromUtf16(std::u16string_view text, uint32_t codePage = kAnsi, bool* lossless = nullptr);
std::string ToUtf8(std::string_view text, uint32_t codePage, bool* lossless = nullptr);
std::string FromUtf8(std::string_view utf8, uint32_t codePage, bool* lossless = nullptr);

// UTF-8 and UTF-16 directly (no iconv): unpaired surrogates and invalid
// UTF-8 become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// True when `byte` opens a two-byte character in a double-byte code page
// (IsDBCSLeadByteEx): 932 0x81-0x9F and 0xE0-0xFC; 936, 949 and 950
// 0x81-0xFE. Always false for single-byte pages and UTF-8.
bool IsLeadByte(uint8_t byte, uint32_t codePage = kAnsi);

// Bytes of the character starting at text[0] (1 or 2; UTF-8: 1 to 4 for a
// well-formed sequence, else 1); 0 for empty text. A lead byte at the very
// end counts as one byte.
size_t CharLength(std::string_view text, uint32_t codePage = kAnsi);

}  // namespace plat::codepage
