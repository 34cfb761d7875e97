// The utilities the download engine's sessions and records call by these
// names: the stored-record digest, strict UTF-8/UTF-16 conversions and the
// folder maker for Windows-style paths.
#pragma once

#include <string>

namespace Vuq::Util {

// SHA-1 of the bytes; a run shorter than 20 bytes is hashed as that run
// followed by zero bytes up to 20. Always true.
bool Sha1Digest(const void* data, int length, unsigned char digest[20]);

// Strict conversions: the empty text for an ill-formed or truncated
// sequence, a surrogate code point or one above U+10FFFF (to wide), or an
// unpaired surrogate (to UTF-8).
std::u16string Utf8ToWide(const char* utf8);
std::string WideToUtf8(const char16_t* text);

// Creates every missing folder along a backslash-separated path. A leading
// drive letter and colon name a drive (kept beneath the state root, as every
// Windows-style path is here) and are not a folder to make; a path starting
// with a separator is on drive C. Stops at the first failure (false).
bool CreateDirectoryPath(const char* path);
bool CreateDirectoryPath(const char16_t* path);

}  // namespace Vuq::Util
