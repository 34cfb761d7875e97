// Helpers of the advance-patch library: its log, its settings and the
// parsers of what it fetches (kept free of the engine so they can be
// tested and fuzzed alone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "AnteloadArchive.h"

namespace anteload {

// ---- log --------------------------------------------------------------------
// The library's log file: "[hh:mm:ss] text" lines, each appended whole with
// its own open and close. Empty path: lines are dropped.
void OpenLog(const std::string& path);  // creates or empties the file
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string LogPath();

// ---- settings ---------------------------------------------------------------
// HKLM "Software\PelDrovan\Anteload". The archive word and key are
// obfuscation shared with the portal's archive maker, not protection: any
// copy of the library reveals them.
inline constexpr char kNetCheckerValue[] = "NetChecker";
inline constexpr char kDefaultNetChecker[] = "127.0.0.1:7000";
inline constexpr char kDefaultArchiveWord[] = "ozzap";
inline constexpr char kDefaultArchiveKey[] = "Pv3Kq8Zr1Tn6Wb4X";

std::string NetCheckerAddress();
std::string ArchiveWord();  // five lower-case letters, else the default
std::string ArchiveKey();   // 16 printable characters, else the default

// ---- parsers ----------------------------------------------------------------
// The CDN traffic report: words separated by blanks or line feeds,
// alternating a name (must contain "ozzo") and a decimal number. The traffic
// is the sum of the numbers (64-bit) divided by 1024; -1 for a report that
// holds "error", a bad name, a traffic below 1 or a sum at or above
// 2147483647. A last word without a separator after it is not used.
int ParseCdnTraffic(std::string_view report);
// The number at the start of a version file ("%d" rules: optional blanks and
// sign, then digits; 0 when none), as the 32-bit value the "%d" scan stores.
uint32_t ParseVersionText(std::string_view text);
// Leading-digits decimal read of atoi (optional blanks and sign).
int64_t LeadingInt(std::string_view text);

// Trims an install-path value that names a file: the text before the last
// backslash found from the end back to the second character. False when
// there is none.
bool TrimRightAtBackslash(std::string* path);

// Splits an archive member name into the cache's folder key and file name:
// at the last "/" found at position 1 or later; the folder gets a leading
// "/" when missing; no such "/" gives the folder "/".
void SplitCacheName(std::string_view name, std::string* folder, std::string* file);

std::string LowerAscii(std::string_view text);

// The unpack time estimate in seconds: what is left of the archive
// (archiveSize less the compressed bytes done) divided by the rate
// (done bytes per elapsed millisecond, times 1024 / 1000). 0 when nothing
// is left (members whose sizes add up past the archive's do not wrap) or
// the rate is 0; at most INT32_MAX. elapsedMs 0 counts as 1.
int UnzipRemainTime(uint64_t archiveSize, uint64_t compressedDone, uint64_t elapsedMs);

}  // namespace anteload
