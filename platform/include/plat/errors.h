// Numeric codes that callers compare against, kept with their Windows values.
#pragma once

#include <cstdint>

namespace plat {

// Exit code of a thread or process that has not ended yet (STILL_ACTIVE).
inline constexpr uint32_t kStillActive = 259;

// Windows last-error numbers (plat::GetLastError).
namespace err {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kBadExeFormat = 193;  // ERROR_BAD_EXE_FORMAT: not a program this system can run
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kCrc = 23;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kHandleDiskFull = 39;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBadPathname = 161;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kNotOwner = 288;
inline constexpr uint32_t kTooManyPosts = 298;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIoIncomplete = 996;
inline constexpr uint32_t kIoPending = 997;
inline constexpr uint32_t kNotFound = 1168;
inline constexpr uint32_t kCantResolveFilename = 1921;
inline constexpr uint32_t kTimeout = 1460;
}  // namespace err

// Results of the wait functions.
namespace wait {
inline constexpr uint32_t kObject0 = 0x00000000;      // WAIT_OBJECT_0 (+ index)
inline constexpr uint32_t kAbandoned0 = 0x00000080;   // WAIT_ABANDONED_0 (+ index)
inline constexpr uint32_t kIoCompletion = 0x000000C0; // WAIT_IO_COMPLETION
inline constexpr uint32_t kTimeout = 0x00000102;      // WAIT_TIMEOUT
inline constexpr uint32_t kFailed = 0xFFFFFFFF;       // WAIT_FAILED
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;     // INFINITE time-out
inline constexpr uint32_t kMaxObjects = 64;           // MAXIMUM_WAIT_OBJECTS
}  // namespace wait

}  // namespace plat
