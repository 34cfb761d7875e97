// mesilo error codes and the per-thread last error.
//
// Every export of mesilo (except GetLastError/SetLastError, the Util helpers
// and the hash functions) stores a code on the calling thread through
// OrbalHost: 0 on success, otherwise one of the codes below.
#pragma once

#include <cstdint>

namespace mesilo {

namespace Error {
inline constexpr uint32_t kWriteFailed = 0x1102;      // writing or flushing the log file failed
inline constexpr uint32_t kInvalidArgument = 0x1103;  // null handle or text, empty path, bad subtype, high < low
inline constexpr uint32_t kNotFound = 0x1107;         // writer not attached, or no writer of that name
inline constexpr uint32_t kNoFile = 0x1108;           // the file writer has no open file
inline constexpr uint32_t kNoFreeBit = 0x110a;        // all 32 writer bits or all 32 tag bits in use
inline constexpr uint32_t kWrongWriterKind = 0x110e;  // the writer is not of the kind the function needs
inline constexpr uint32_t kException = 0x1110;        // an exception was caught inside an export
inline constexpr uint32_t kPathConversion = 0x1204;   // a wide path could not be converted to 8-bit text
inline constexpr uint32_t kAlreadyExists = 0x1205;    // writer name taken, or the file is already the current one
inline constexpr uint32_t kOpenFailed = 0x120f;       // the log file could not be opened
}  // namespace Error

// The last code stored on the calling thread by any library of the foundation
// family (OrbalHost's per-thread code), unchanged.
uint32_t GetLastError();
// Stores `code` with OrbalHost. Neither function resets the code itself.
void SetLastError(uint32_t code);

}  // namespace mesilo
