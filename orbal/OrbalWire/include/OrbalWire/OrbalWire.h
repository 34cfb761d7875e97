// OrbalWire: TCP links, connectors, acceptors, UDP listeners, addresses and
// interrupters, reached through handle functions in one namespace per kind.
//
// Every handle function stores a code with OrbalHost::SetLastError: 0 on
// success (pure getters store nothing on success), else one of the codes
// below; read it with OrbalHost::GetLastError on the same thread right after
// the call. Events of the network objects run on a worker of the
// OrbalCore::ThreadPool given to their owner, never in the caller's thread
// (except links made with IOModel::kSynchronous, see Link.h).
#pragma once

#include <cstdint>

namespace OrbalWire {

namespace ErrorCode {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kUnexpected = 0x03000001;        // an object could not be made
inline constexpr uint32_t kInvalidArgument = 0x03000002;   // null pointer, length <= 0 or beyond the buffer
inline constexpr uint32_t kOutOfMemory = 0x03000003;
inline constexpr uint32_t kInvalidState = 0x03000004;
inline constexpr uint32_t kNullHandle = 0x03000005;
inline constexpr uint32_t kSocketCreate = 0x03010000;
inline constexpr uint32_t kConnectFailed = 0x03010001;
inline constexpr uint32_t kConnectTimeout = 0x03010002;
inline constexpr uint32_t kBindListen = 0x03010003;
inline constexpr uint32_t kClosed = 0x03010004;            // link or socket closed, or the socket refused at once
inline constexpr uint32_t kEngineRefused = 0x03010005;     // the I/O engine refused the operation
inline constexpr uint32_t kInterrupted = 0x03010006;
inline constexpr uint32_t kSocketOption = 0x03010007;
inline constexpr uint32_t kPortUnreachable = 0x03010008;
inline constexpr uint32_t kFilterLoad = 0x03020000;
inline constexpr uint32_t kFilterResult = 0x03020001;
inline constexpr uint32_t kFilterHeld = 0x03020002;
inline constexpr uint32_t kSocketCall = 0xFFFFFFFF;        // a synchronous socket call failed; or a filter's own error
}  // namespace ErrorCode

namespace IOModel {
enum Type : uint32_t {
    kOverlapped = 0,   // sends and receives finish on a pool worker
    kSynchronous = 1,  // blocking socket; Send and Recv run, and fire their events, in the caller's thread
};
}  // namespace IOModel

}  // namespace OrbalWire
