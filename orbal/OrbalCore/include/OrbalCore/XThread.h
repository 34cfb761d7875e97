// The old generation's thread class and thread naming (its thread pool is in
// XThreadPool.h).
//
// XThread: a subclass overrides Run, which polls Terminated; Destroy (and the
// destructor) request the stop and wait for the thread.
#pragma once

#include <cstdint>

#include "OrbalCore/XThreadPool.h"

class XThread {
public:
    XThread();
    // Destroy, then frees the state. A subclass ends its thread (Destroy)
    // before its own members go.
    virtual ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Starts the thread, held before Run when `suspended` (until Resume).
    // GetHandle is null when the start failed.
    void Create(bool suspended);
    // For a started, unfinished thread: requests the stop, lets a thread
    // created suspended go (Run is then skipped when the stop came first) and
    // waits without limit; then closes the handle. The thread id stays.
    // Never call it from the thread itself.
    void Destroy();
    // A running thread cannot be stopped at an arbitrary point on this
    // platform: false (last error 120).
    bool Suspend();
    // Lets a thread created suspended run; true on a running thread too.
    bool Resume();
    void SetSuspended(bool suspended);
    bool GetSuspended() const;
    // Requests the stop and returns at once.
    void Terminate();
    // Waits up to the time-out, then returns the exit code: 259 (still
    // active) while the thread runs; 0 (last error 6) without a thread.
    uint32_t WaitFor(uint32_t milliseconds, bool alertable = false);
    // Waits without limit; false only when the wait failed.
    bool Join();
    void SetFinished(bool finished);
    bool GetFinished() const;
    void SetFreeOnTerminate(bool freeOnTerminate);
    bool GetFreeOnTerminate() const;
    int GetPriority();
    bool SetPriority(int priority);
    void* GetHandle() const;
    operator void*() const { return GetHandle(); }
    uint32_t GetThreadID() const;

protected:
    virtual void Run() = 0;
    bool Terminated() const;
    void SetReturnValue(int value);
    int GetReturnValue() const;
    // Names the calling thread for debuggers; always continues.
    void SetThreadName(const char* name);

private:
    static uint32_t ThreadProc(XThread* self);
    struct State;
    State* state_;
};

// Names thread `threadId` for debuggers: 0 for id 0, else 1.
int XSetThreadNameA(uint32_t threadId, const char* name);
int XSetThreadNameW(uint32_t threadId, const char16_t* name);
