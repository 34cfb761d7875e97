// Steps that both generations' thread classes take alike.
#pragma once

#include <cstdint>

#include "plat/host.h"
#include "plat/sync.h"
#include "plat/thread.h"

namespace OrbalCore::Threading::Impl {

// Runs `run`; an exception that leaves it is absorbed, and the thread ends as
// if it had returned.
template <class Run>
void RunAbsorbing(Run run) {
    try {
        run();
    } catch (...) {
    }
}

// The end of a thread procedure: reads what the object asks for, marks it
// finished (the owner may delete it from then on), deletes it itself with
// free-on-terminate, and gives the exit code.
template <class Object, class State>
uint32_t FinishThread(Object* self, State* state) {
    const bool freeOnTerminate = state->freeOnTerminate;
    const int returnValue = state->returnValue;
    state->finished = true;
    if (freeOnTerminate) delete self;
    return static_cast<uint32_t>(returnValue);
}

// Stopping a running thread at an arbitrary point is unsafe here (it may hold
// a lock); only a thread held at its start gate counts as suspended.
inline bool RefuseSuspend(const plat::Handle& thread) {
    plat::SetLastError(thread ? plat::err::kCallNotImplemented : plat::err::kInvalidHandle);
    return false;
}

// Opens a held thread's gate; clears *suspended once it runs. False without a thread.
inline bool ResumeHeldThread(const plat::Handle& thread, bool* suspended) {
    if (!thread) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return false;
    }
    const int32_t previous = plat::ResumeThread(thread);
    if (previous < 0) return false;
    if (previous == 1) *suspended = false;
    return true;
}

}  // namespace OrbalCore::Threading::Impl
