// OrbalCore::Threading::Thread: base class of every dedicated thread. A
// subclass overrides Run; stop is cooperative (Run polls Terminated).
#pragma once

#include <cstdint>

namespace OrbalCore::Threading {

class Thread {
public:
    Thread();
    virtual ~Thread();  // Stop, then free the state
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Clears the stop request, finished flag and return value, then starts a
    // new thread running Run. False when the thread cannot be created.
    bool Start();
    // Requests stop and waits without limit for a started, unfinished thread;
    // then closes the handle. A thread still held at its start gate ends
    // without running Run. Never call it from the thread itself.
    void Stop();
    // Requests stop and returns at once.
    void Terminate();
    // A running thread cannot be suspended on this platform: false.
    bool Suspend();
    // Releases a thread held at its start gate (see SetSuspended); true on a
    // running thread too, false without a thread.
    bool Resume();
    // Nothing when the suspended flag already has the value (it is true on a
    // new object, so SetSuspended(true) before the first Start changes
    // nothing). Otherwise, while no thread runs: true makes the next Start
    // create the thread held at its start gate until Resume. On a running
    // thread: true tries Suspend, false is Resume.
    void SetSuspended(bool suspended);
    bool GetSuspended() const;
    // False only when the time-out ended first; true on a never-started thread.
    bool WaitFor(uint32_t timeoutMs);
    void SetFreeOnTerminate(bool value);
    bool GetFreeOnTerminate() const;
    void SetFinished(bool value);
    bool GetFinished() const;
    bool SetPriority(int priority);
    int GetPriority() const;
    void* GetHandle() const;
    uint32_t GetThreadID() const;

protected:
    virtual void Run() = 0;
    bool Terminated() const;
    void SetReturnValue(int value);
    int GetReturnValue() const;
    // Names the calling thread for debuggers; always continues.
    void SetThreadName(const char* name);

private:
    // Runs Run, absorbs what it throws, marks the object finished (deleting it
    // with free-on-terminate) and returns the return value as exit code.
    static uint32_t ThreadProc(Thread* self);
    struct State;
    State* state_;
};

}  // namespace OrbalCore::Threading
