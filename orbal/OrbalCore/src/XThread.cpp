#include "OrbalCore/XThread.h"

#include <atomic>

#include "OrbalCore/Threading.h"
#include "ThreadControl.h"
#include "XText.h"
#include "plat/host.h"
#include "plat/sync.h"
#include "plat/thread.h"

namespace {
constexpr uint32_t kCallingThread = 0xFFFFFFFF;
}

struct XThread::State {
    plat::Handle handle;
    bool createdSuspended = true;
    bool suspended = true;  // the class's own record, see SetSuspended
    // Written by one thread and read by another.
    std::atomic<bool> finished{false};
    bool freeOnTerminate = false;
    std::atomic<int> returnValue{0};
    uint32_t threadId = 0;
    std::atomic<bool> terminateRequested{false};
};

XThread::XThread() : state_(new State) {}

XThread::~XThread() {
    Destroy();
    delete state_;
}

void XThread::Create(bool suspended) {
    State* s = state_;
    // Always start at the gate, so the handle and id are stored before Run
    // can end (and, with free-on-terminate, delete this object).
    uint32_t id = 0;
    plat::Handle handle = plat::StartThread([self = this] { return ThreadProc(self); }, true, &id);
    s->createdSuspended = suspended;
    s->handle = handle;
    if (!handle) return;
    s->threadId = id;
    if (!suspended) plat::ResumeThread(handle);  // `this` may be gone from here on
}

uint32_t XThread::ThreadProc(XThread* self) {
    if (self == nullptr) return 0;
    if (!self->state_->terminateRequested) OrbalCore::Threading::Impl::RunAbsorbing([self] { self->Run(); });
    return OrbalCore::Threading::Impl::FinishThread(self, self->state_);
}

void XThread::Destroy() {
    State* s = state_;
    if (s->threadId != 0 && !s->finished && s->handle) {
        s->terminateRequested = true;
        if (s->createdSuspended && plat::ResumeThread(s->handle) == 1) s->suspended = false;
        plat::WaitOne(s->handle, plat::wait::kInfinite);
    }
    s->handle.Reset();
}

bool XThread::Suspend() { return OrbalCore::Threading::Impl::RefuseSuspend(state_->handle); }

bool XThread::Resume() { return OrbalCore::Threading::Impl::ResumeHeldThread(state_->handle, &state_->suspended); }

void XThread::SetSuspended(bool suspended) {
    if (state_->suspended == suspended) return;
    if (suspended) {
        Suspend();
    } else {
        Resume();
    }
}

bool XThread::GetSuspended() const { return state_->suspended; }

void XThread::Terminate() { state_->terminateRequested = true; }

uint32_t XThread::WaitFor(uint32_t milliseconds, bool alertable) {
    const plat::Handle handle = state_->handle;
    uint32_t code = 0;
    if (!handle) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return code;
    }
    plat::WaitOne(handle, milliseconds, alertable);
    plat::GetThreadExitCode(handle, &code);
    return code;
}

bool XThread::Join() {
    const plat::Handle handle = state_->handle;
    return plat::WaitOne(handle, plat::wait::kInfinite) != plat::wait::kFailed;
}

void XThread::SetFinished(bool finished) { state_->finished = finished; }

bool XThread::GetFinished() const { return state_->finished; }

void XThread::SetFreeOnTerminate(bool freeOnTerminate) { state_->freeOnTerminate = freeOnTerminate; }

bool XThread::GetFreeOnTerminate() const { return state_->freeOnTerminate; }

int XThread::GetPriority() { return plat::GetThreadPriority(state_->handle); }

bool XThread::SetPriority(int priority) { return plat::SetThreadPriority(state_->handle, priority); }

void* XThread::GetHandle() const { return state_->handle.Raw(); }

uint32_t XThread::GetThreadID() const { return state_->threadId; }

bool XThread::Terminated() const { return state_->terminateRequested; }

void XThread::SetReturnValue(int value) { state_->returnValue = value; }

int XThread::GetReturnValue() const { return state_->returnValue; }

void XThread::SetThreadName(const char* name) { OrbalCore::Threading::SetThreadName(kCallingThread, name); }

int XSetThreadNameA(uint32_t threadId, const char* name) {
    return OrbalCore::Threading::SetThreadName(threadId, name) ? 1 : 0;
}

int XSetThreadNameW(uint32_t threadId, const char16_t* name) {
    if (threadId == 0) return 0;
    if (name == nullptr) return XSetThreadNameA(threadId, nullptr);
    return XSetThreadNameA(threadId, OrbalCore::XImpl::Utf8FromUtf16(name).c_str());
}
