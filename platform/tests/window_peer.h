// What the window tests and their peer program agree on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/window.h"

namespace window_peer {

// Messages the peer's window answers (sent unless noted).
inline constexpr uint32_t kQueryRecords = plat::wm::kUser + 101;  // -> records received in order
inline constexpr uint32_t kQueryPosts = plat::wm::kUser + 102;    // wParam n -> -1 incomplete, 1 ok, 0 wrong
inline constexpr uint32_t kCallBack = plat::wm::kUser + 103;      // wParam window, lParam x -> send(kCalled, x) + 1000
inline constexpr uint32_t kCalled = plat::wm::kUser + 110;       // what the peer sends back in kCallBack
inline constexpr uint32_t kDie = plat::wm::kUser + 104;           // the peer ends inside the send
inline constexpr uint32_t kSenderPid = plat::wm::kUser + 105;     // -> MessageSenderProcessId()
inline constexpr uint32_t kSleep = plat::wm::kUser + 106;         // wParam ms, then -> 7
inline constexpr uint32_t kFlood = plat::wm::kUser + 107;       // posted: wParam window, lParam n: n sends of kFloodSize copy data
inline constexpr uint32_t kQueryFlood = plat::wm::kUser + 108;  // -> flood sends answered with the right digest
inline constexpr uint32_t kSetupStatus = 1026;                  // WM_USER + 2, posted: wParam sequence number
inline constexpr uint32_t kSetupDone = 1027;                    // WM_USER + 3, posted

inline constexpr uintptr_t kFrameworkData = 3333;
inline constexpr size_t kFloodSize = 1 << 20;

// Patch progress record: 160 bytes of text and a 32-bit value.
struct ProgressRecord {
    char text[160];
    uint32_t index;
};
static_assert(sizeof(ProgressRecord) == 164);

inline uint32_t Digest(const void* data, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<const uint8_t*>(data)[i];
        h *= 16777619u;
    }
    return (h ^ static_cast<uint32_t>(n)) & 0x7FFFFFFFu;
}

}  // namespace window_peer
