// Result codes of divuvez (an unsigned 32-bit status; bit 0x1000 means
// success). The program shows every code without that bit to the user in
// hexadecimal, so the numbers are part of what users report.
#pragma once

#include <cstdint>

namespace divuvez {

inline constexpr uint32_t kSuccessBit = 0x1000;
inline constexpr uint32_t kDone = 4096;
inline constexpr uint32_t kAlreadyRunning = 0x11000;  // another copy runs (or the mutex cannot be made)
inline constexpr uint32_t kRunUpdateCopy = 128;       // the new own copy is in place; run it
inline constexpr uint32_t kListDownload = 129;        // the update list cannot be downloaded
inline constexpr uint32_t kListParse = 130;           // the update list cannot be parsed
inline constexpr uint32_t kFileDownload = 131;        // a download to a file failed
inline constexpr uint32_t kListContent = 132;         // "update", "name" or "version" missing, or refused
inline constexpr uint32_t kCopyVersion = 133;         // the downloaded own copy has another version
inline constexpr uint32_t kUrlTooLong = 136;          // a URL does not fit its buffer
inline constexpr uint32_t kListUrl = 137;             // the update list URL cannot be made (or is not allowed)
inline constexpr uint32_t kRuntimeLoad = 144;
inline constexpr uint32_t kRuntimeUnload = 145;
inline constexpr uint32_t kRuntimeExport = 146;
inline constexpr uint32_t kReplaceFailed = 147;       // the update copy cannot take the program's place
inline constexpr uint32_t kStartFailed = 149;         // a program cannot be started
inline constexpr uint32_t kRegisterLoad = 151;
inline constexpr uint32_t kRegisterExport = 152;
inline constexpr uint32_t kRegisterFailed = 153;

inline constexpr bool Succeeded(uint32_t code) { return (code & kSuccessBit) != 0; }

}  // namespace divuvez
