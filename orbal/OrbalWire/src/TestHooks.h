// Test aids of the engines (process-wide, for tests only).
#pragma once

#include <cstdint>

namespace OrbalWire::Impl::TestHooks {

// The next receive issued on any link completes late: its completion is held
// back until the completion of another record has run.
void HoldNextRecv();
// The next send issued carries at most `bytes` bytes, so that it completes
// partially.
void LimitNextSend(uint32_t bytes);
// The next record the library posts to a pool is refused, as by a pool that
// can take no more packets.
void RefuseNextPost();
// The next operation issued on any link or listener is refused, as by an
// engine that can take no more operations.
void RefuseNextIssue();

}  // namespace OrbalWire::Impl::TestHooks
