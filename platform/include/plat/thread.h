// thread: start threads (also held at a start gate), wait for them, name them
// and set their priority (best effort).
//
// A thread is a plat::Waitable: its handle becomes signalled when the thread
// has ended, after its thread-local clean-up (mutexes it still owned are
// abandoned by then). Thread ids are the kernel's 32-bit ids, printable in
// decimal, unique among running threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "plat/sync.h"

namespace plat {

// Windows thread priorities (the values callers pass and read back).
namespace priority {
inline constexpr int kIdle = -15;
inline constexpr int kLowest = -2;
inline constexpr int kBelowNormal = -1;
inline constexpr int kNormal = 0;
inline constexpr int kAboveNormal = 1;
inline constexpr int kHighest = 2;
inline constexpr int kTimeCritical = 15;
inline constexpr int kErrorReturn = 0x7FFFFFFF;  // GetThreadPriority on a bad handle
}  // namespace priority

// The calling thread's id.
uint32_t CurrentThreadId();

// Starts `body` on a new thread; its result becomes the exit code (an
// exception that escapes `body` ends the thread with exit code 0xFFFFFFFF).
// With `held`, the thread waits at a start gate until ResumeThread (or
// CancelThread) before `body` runs. Returns the thread's handle and stores its
// id in *threadId; a null handle when the thread cannot be created (error 8).
Handle StartThread(std::function<uint32_t()> body, bool held, uint32_t* threadId = nullptr);

// Waits for the thread to end: true when it has, false when the time-out
// ended first (or the handle is no thread handle; see WaitOne).
inline bool JoinThread(const Handle& thread, uint32_t timeoutMs) {
    return WaitOne(thread, timeoutMs) == wait::kObject0;
}

// Opens the gate of a held thread. Returns the previous hold count: 1 when it
// let the thread go, 0 when the thread was not held; -1 with error 6 for a
// handle that is not a thread.
int32_t ResumeThread(const Handle& thread);

// Lets a held thread end without running its body (exit code 0). False when
// the thread is not held at its gate.
bool CancelThread(const Handle& thread);

// True while the thread waits at its start gate.
bool IsThreadHeld(const Handle& thread);

// The id of a thread handle, 0 (error 6) for anything else.
uint32_t GetThreadId(const Handle& thread);

// Stores the exit code (kStillActive while it runs). False (error 6) for a
// handle that is not a thread.
bool GetThreadExitCode(const Handle& thread, uint32_t* exitCode);

// Best effort: the value is recorded and read back; the scheduler is asked to
// follow as far as an unprivileged process may. False with error 87 for a
// value outside the Windows set, error 6 for a handle that is not a thread.
bool SetThreadPriority(const Handle& thread, int priority);
int GetThreadPriority(const Handle& thread);

// Names a thread of this process for debuggers and process listings: the
// first 15 bytes reach the system. SetThreadName takes any thread id of this
// process (false, error 87, for 0 or an id of no thread here).
bool SetCurrentThreadName(const char* name);
bool SetThreadName(uint32_t threadId, const char* name);
// The system's name of a thread of this process; empty when unknown.
std::string GetThreadName(uint32_t threadId);

}  // namespace plat
