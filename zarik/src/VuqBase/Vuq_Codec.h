// Percent-encoding, hex text and the escape form of log and record texts.
#pragma once

#include <string>

namespace Vuq {

// Letters, digits, "_.-" and the characters of `keep` pass; every other byte
// becomes "%XX". A length of -1 means strlen(data).
std::string UrlEncode(const char* data, int length, const char* keep);
// Decodes "%XX" (either case) into out[capacity]; *written counts the bytes.
// False for a null argument, a bad escape or a full buffer (bytes written so
// far stay). No terminating zero is written.
bool UrlDecode(const char* text, char* out, int capacity, int* written);

// Two uppercase hex digits per byte. A length of -1 means strlen(data).
std::string HexEncode(const unsigned char* data, int length);
// Pairs of hex digits (either case) into out, then a zero byte: out needs
// length / 2 + 1 bytes. False for an odd length or a non-hex character.
// A length of 0 or less means strlen(hex).
bool HexDecode(unsigned char* out, const char* hex, int length);

}  // namespace Vuq

namespace Vuq::Util {

// TAB, LF, CR, space and '%' become %09, %0A, %0D, %20, %25.
std::string EscapeText(const char* text);
// "%XX" with uppercase digits gives the byte; decoding stops (keeping what was
// decoded) at a '%' not followed by two such digits.
std::string UnescapeText(const char* text);

}  // namespace Vuq::Util
