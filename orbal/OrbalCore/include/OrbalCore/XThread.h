// The old generation's thread class, thread naming and thread pool.
//
// XThread: a subclass overrides Run, which polls Terminated; Destroy (and the
// destructor) request the stop and wait for the thread.
//
// The thread pool sits behind an opaque pointer. Its workers wait on a
// completion port (the platform's port on the current OS generation, an
// emulation on the legacy one, which cannot take sockets) and run plain work
// items, I/O-style work items and the completions of overlapped operations on
// bound sockets, on any worker, in any order. Callbacks must not throw.
// Failures return 0 / null / -1 with the Windows last error (plat::GetLastError):
// 87 invalid parameter, 6 invalid handle, 14 out of memory.
#pragma once

#include <cstdint>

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

// A plain work item; its result is not read.
typedef uint32_t (*XWorkItemFunction)(void* argument);
// An I/O-style callback: (Windows error, bytes, overlapped record). For a
// bound socket the record is the operation's plat::IoOverlapped.
typedef void (*XCompletionCallback)(uint32_t error, uint32_t bytes, void* overlapped);

// Largest pool.
inline constexpr uint32_t XMAX_THREAD_POOL_SIZE = 1024;

// A pool of exactly `workerCount` running workers (1 to 1024; else null,
// error 87). Null when the port or a worker cannot be made.
void* XCreateThreadPool(uint32_t workerCount);
// Lets the workers finish what was queued, waits for all of them and frees
// the pool: 1; 0 (error 87) for null. Never from a worker of the pool.
int XDestroyThreadPool(void* pool);
// Workers of the pool; -1 (error 87) for null.
int XGetThreadPoolSize(void* pool);
// Queues function(argument): 1 when the port took it.
int XQueueWorkItem(void* pool, XWorkItemFunction function, void* argument);
// Queues callback(error, bytes, overlapped) with exactly these values.
int XQueueWorkItem(void* pool, XCompletionCallback callback, uint32_t error, uint32_t bytes, void* overlapped);
// Routes every later overlapped operation on the socket `handle` to
// `callback` on a worker. 0 with error 6 for a null pool or callback or an
// invalid handle (0, -1); on the legacy generation 0 with error 120.
int XBindCompletionCallback(void* pool, intptr_t handle, XCompletionCallback callback);
