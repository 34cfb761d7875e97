#include "OrbalCore/Thread.h"

#include <atomic>

#include "OrbalCore/Threading.h"
#include "ThreadControl.h"
#include "plat/host.h"
#include "plat/sync.h"
#include "plat/thread.h"

namespace OrbalCore::Threading {

namespace {
constexpr uint32_t kCallingThread = 0xFFFFFFFF;
}

struct Thread::State {
    plat::Handle handle;
    bool suspended = true;   // the class's own record, see SetSuspended
    bool startHeld = false;  // SetSuspended(true) while not running: the next Start holds the thread
    bool freeOnTerminate = false;
    // Written by the owner and read by the thread (or the other way round).
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    std::atomic<int> returnValue{0};
    uint32_t threadId = 0;
};

Thread::Thread() : state_(new State) {}

Thread::~Thread() {
    Stop();
    delete state_;
}

bool Thread::Start() {
    State* s = state_;
    s->stopRequested = false;
    s->finished = false;
    s->returnValue = 0;
    const bool held = s->startHeld;
    s->startHeld = false;
    // The thread always starts at its gate, so the handle and id are stored
    // before Run can end (and, with free-on-terminate, delete this object).
    uint32_t id = 0;
    plat::Handle handle = plat::StartThread([self = this] { return ThreadProc(self); }, true, &id);
    if (!handle) return false;
    s->handle = handle;
    s->threadId = id;
    s->suspended = held;
    if (!held) plat::ResumeThread(handle);  // `this` may be gone from here on
    return true;
}

uint32_t Thread::ThreadProc(Thread* self) {
    if (self == nullptr) return 0;
    Impl::RunAbsorbing([self] { self->Run(); });
    return Impl::FinishThread(self, self->state_);
}

void Thread::Stop() {
    State* s = state_;
    if (s->threadId != 0 && !s->finished) {
        s->stopRequested = true;
        // A thread still held at its gate would wait forever: let it end
        // without running Run.
        const bool cancelled = plat::CancelThread(s->handle);
        plat::WaitOne(s->handle, plat::wait::kInfinite);
        if (cancelled) s->finished = true;
    }
    s->handle.Reset();
}

void Thread::Terminate() { state_->stopRequested = true; }

bool Thread::Suspend() { return Threading::Impl::RefuseSuspend(state_->handle); }

bool Thread::Resume() { return Threading::Impl::ResumeHeldThread(state_->handle, &state_->suspended); }

void Thread::SetSuspended(bool suspended) {
    State* s = state_;
    // Nothing when the flag already says so: it starts true, so this call on
    // a new thread changes nothing and Start runs the thread.
    if (s->suspended == suspended) return;
    if (!s->handle || s->finished) {
        // Not running: the choice applies to the next Start.
        s->startHeld = suspended;
        s->suspended = suspended;
        return;
    }
    if (suspended) {
        Suspend();
    } else {
        Resume();
    }
}

bool Thread::GetSuspended() const { return state_->suspended; }

bool Thread::WaitFor(uint32_t timeoutMs) {
    const plat::Handle handle = state_->handle;
    if (!handle) return true;  // nothing to wait for
    const uint32_t result = plat::WaitOne(handle, timeoutMs);
    return result != plat::wait::kTimeout &&
           !(result >= plat::wait::kAbandoned0 && result < plat::wait::kAbandoned0 + plat::wait::kMaxObjects);
}

void Thread::SetFreeOnTerminate(bool value) { state_->freeOnTerminate = value; }

bool Thread::GetFreeOnTerminate() const { return state_->freeOnTerminate; }

void Thread::SetFinished(bool value) { state_->finished = value; }

bool Thread::GetFinished() const { return state_->finished; }

bool Thread::SetPriority(int priority) {
    if (!state_->handle) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return false;
    }
    return plat::SetThreadPriority(state_->handle, priority);
}

int Thread::GetPriority() const {
    if (!state_->handle) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return plat::priority::kErrorReturn;
    }
    return plat::GetThreadPriority(state_->handle);
}

void* Thread::GetHandle() const { return state_->handle.Raw(); }

uint32_t Thread::GetThreadID() const { return state_->threadId; }

bool Thread::Terminated() const { return state_->stopRequested; }

void Thread::SetReturnValue(int value) { state_->returnValue = value; }

int Thread::GetReturnValue() const { return state_->returnValue; }

void Thread::SetThreadName(const char* name) { Threading::SetThreadName(kCallingThread, name); }

}  // namespace OrbalCore::Threading
