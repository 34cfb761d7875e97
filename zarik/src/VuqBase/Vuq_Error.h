// Per-thread last error of the base layer (a code and a 512-byte message) and
// the life cycle of the per-thread records.
#pragma once

namespace Vuq {

inline constexpr int kErrorMessageSize = 512;

int GetLastError();
// Stores the code; the message keeps its text.
void SetLastError(int code);
// Formats into the thread's message (cut to 511 characters); the code keeps its value.
void SetLastErrorMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The thread's own message storage, valid until the thread ends or detaches.
const char* GetLastErrorMsg();

// Module load: allocates the per-thread slot (records then live on the heap)
// and attaches the calling thread. Records of threads that end are freed by
// the thread's exit, whether or not anyone calls ThreadDetach.
bool Initialize();
bool ThreadAttach();
void ThreadDetach();
void Uninitialize();

}  // namespace Vuq

// Arranges for Vuq::ThreadDetach to run when the calling thread ends.
void Vuq_ArmThreadExit();
