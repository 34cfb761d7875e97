// Small helpers of the base layer: text search and formatting, IPv4 text
// tests, tokens, the program's folder and folder creation.
#pragma once

// This header differs between the two variants of the base layer: a file
// that includes it is compiled once per variant (zarik/CMakeLists.txt).
#if defined(VUQ_BASE_BOTH_VARIANTS)
#error "a source compiled once for both variants of the base layer includes a header that differs between them"
#endif

#include <cstdarg>
#include <string>

namespace Vuq::Util {

// Last occurrence of the character, or null.
char* StrRChr(char* text, int character);
const char* StrRChr(const char* text, int character);
char16_t* WcsRChr(char16_t* text, char16_t character);
const char16_t* WcsRChr(const char16_t* text, char16_t character);

// printf into buffer[size]: at most size - 1 characters and a NUL. Returns the
// characters written, or -1 (empty buffer) when the text does not fit.
int FormatString(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatStringV(char* buffer, int size, const char* format, va_list args);

// The OS-generation tests of the callers; this build always runs the NT
// family paths and is never Windows XP SP2.
bool IsWindowsNT();
bool IsWindowsXPSP2();

// Four decimal groups of at most 255 joined by three dots, under 16 characters.
bool IsIPv4Address(const char* text);
// 10.x, 172.16-31.x or 192.168.x (the text is not otherwise checked).
bool IsPrivateIPv4Address(const char* text);
// Token `index` (from 0) of the text split at any of the delimiter characters;
// empty tokens count; "" past the last token.
std::string GetToken(const char* text, const char* delimiters, int index);

// Folder of the running program, without a trailing separator ("" when unknown).
std::u16string GetModuleFileDir();
std::string GetModuleFileDirA();

// Creates every missing folder of the path ('/' or '\\' separators). A part of
// the path that exists already is passed over.
bool CreateDirectoryTree(const char16_t* path);
bool CreateDirectoryTree(const char* path);

}  // namespace Vuq::Util

#if defined(VUQ_VARIANT_TAMVEX)
namespace Vuq {
// Upper-case hexadecimal text of the bytes, "%02X" each; a length of -1
// takes the C-string length of the input. Empty for no bytes or a null input.
std::string ToHexString(const void* bytes, int length);
}  // namespace Vuq
#endif
