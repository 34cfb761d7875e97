#include "plat/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "plat/host.h"

namespace plat {

namespace {

// Linux names carry 15 bytes plus the terminator.
constexpr size_t kNameLength = 15;

class ThreadObject final : public Waitable {
public:
    ThreadObject(std::function<uint32_t()> body, bool held) : body_(std::move(body)), held_(held) {}

    // --- on the new thread
    // Publishes the id, then waits at the gate. False when cancelled there.
    bool Enter() {
        std::unique_lock<std::mutex> lock(lock_);
        id_ = CurrentThreadId();
        alive_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        return !cancelled_;
    }
    uint32_t RunBody() {
        uint32_t code = 0xFFFFFFFF;
        try {
            code = body_();
        } catch (...) {
            // Nothing above the thread could catch it: the thread just ends.
        }
        body_ = nullptr;  // captured state is freed on its own thread
        return code;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(lock_);
        alive_ = false;  // from here the id may be reused: no more scheduler calls
    }
    void MarkEnded(uint32_t code) {
        DispatchGuard guard(*this);
        ended_ = true;
        exitCode_ = code;
        WakeWaiters();
    }

    // --- on the starting thread
    uint32_t AwaitId() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return id_ != 0; });
        return id_;
    }

    // --- any thread
    int32_t Resume() {
        std::lock_guard<std::mutex> lock(lock_);
        if (!held_) return 0;
        held_ = false;
        changed_.notify_all();
        return 1;
    }
    bool Cancel() {
        std::lock_guard<std::mutex> lock(lock_);
        if (!held_) return false;
        held_ = false;
        cancelled_ = true;
        changed_.notify_all();
        return true;
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(lock_);
        return held_;
    }
    uint32_t Id() {
        std::lock_guard<std::mutex> lock(lock_);
        return id_;
    }
    uint32_t ExitCode() {
        DispatchGuard guard(*this);
        return ended_ ? exitCode_ : kStillActive;
    }
    void SetPriority(int value, int nice) {
        std::lock_guard<std::mutex> lock(lock_);
        priority_ = value;
        // Raising priority needs privileges: a refusal keeps the recorded value.
        if (alive_) setpriority(PRIO_PROCESS, static_cast<id_t>(id_), nice);
    }
    int Priority() {
        std::lock_guard<std::mutex> lock(lock_);
        return priority_;
    }

protected:
    bool IsSignalledFor(const WaitingThread&) const override { return ended_; }

private:
    std::function<uint32_t()> body_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_;
    bool cancelled_ = false;
    bool alive_ = false;
    uint32_t id_ = 0;
    int priority_ = priority::kNormal;
    bool ended_ = false;  // under the object lock
    uint32_t exitCode_ = kStillActive;
};

// The first thread-local of a started thread, so it is destroyed last: the
// handle becomes signalled only after the thread's other thread-local
// clean-up (mutex abandonment included) has run.
struct ExitNotice {
    ThreadObject* thread = nullptr;  // holds the thread's own reference
    uint32_t code = 0;
    ~ExitNotice() {
        if (thread == nullptr) return;
        thread->MarkEnded(code);
        thread->ReleaseRef();
    }
};

void* Trampoline(void* arg) {
    auto* thread = static_cast<ThreadObject*>(arg);
    thread_local ExitNotice notice;
    notice.thread = thread;
    if (thread->Enter()) notice.code = thread->RunBody();
    thread->Leave();
    return nullptr;
}

ThreadObject* AsThread(const Handle& handle) {
    auto* thread = handle.As<ThreadObject>();
    if (thread == nullptr) SetLastError(err::kInvalidHandle);
    return thread;
}

int NiceFor(int priority) {
    switch (priority) {
    case priority::kIdle: return 19;
    case priority::kLowest: return 10;
    case priority::kBelowNormal: return 5;
    case priority::kNormal: return 0;
    case priority::kAboveNormal: return -5;
    case priority::kHighest: return -10;
    case priority::kTimeCritical: return -20;
    default: return 1000;
    }
}

std::string CommPath(uint32_t threadId) {
    return "/proc/self/task/" + std::to_string(threadId) + "/comm";
}

}  // namespace

uint32_t CurrentThreadId() {
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

Handle StartThread(std::function<uint32_t()> body, bool held, uint32_t* threadId) {
    Handle handle;
    try {
        handle = Handle::Adopt(new ThreadObject(std::move(body), held));
    } catch (const std::bad_alloc&) {
        SetLastError(err::kOutOfMemory);
        return {};
    }
    auto* thread = static_cast<ThreadObject*>(handle.get());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    thread->AddRef();  // the new thread's own reference
    pthread_t id;
    int rc = pthread_create(&id, &attr, &Trampoline, thread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        thread->ReleaseRef();
        SetLastError(err::kNotEnoughMemory);
        return {};
    }
    uint32_t tid = thread->AwaitId();
    if (threadId != nullptr) *threadId = tid;
    return handle;
}

int32_t ResumeThread(const Handle& handle) {
    ThreadObject* thread = AsThread(handle);
    return thread != nullptr ? thread->Resume() : -1;
}

bool CancelThread(const Handle& handle) {
    ThreadObject* thread = AsThread(handle);
    return thread != nullptr && thread->Cancel();
}

bool IsThreadHeld(const Handle& handle) {
    ThreadObject* thread = AsThread(handle);
    return thread != nullptr && thread->Held();
}

uint32_t GetThreadId(const Handle& handle) {
    ThreadObject* thread = AsThread(handle);
    return thread != nullptr ? thread->Id() : 0;
}

bool GetThreadExitCode(const Handle& handle, uint32_t* exitCode) {
    ThreadObject* thread = AsThread(handle);
    if (thread == nullptr) return false;
    if (exitCode != nullptr) *exitCode = thread->ExitCode();
    return true;
}

bool SetThreadPriority(const Handle& handle, int priority) {
    ThreadObject* thread = AsThread(handle);
    if (thread == nullptr) return false;
    int nice = NiceFor(priority);
    if (nice == 1000) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    thread->SetPriority(priority, nice);
    return true;
}

int GetThreadPriority(const Handle& handle) {
    ThreadObject* thread = AsThread(handle);
    return thread != nullptr ? thread->Priority() : priority::kErrorReturn;
}

bool SetCurrentThreadName(const char* name) {
    if (name == nullptr) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    char shortName[kNameLength + 1] = {};
    std::strncpy(shortName, name, kNameLength);
    return pthread_setname_np(pthread_self(), shortName) == 0;
}

bool SetThreadName(uint32_t threadId, const char* name) {
    if (threadId == CurrentThreadId()) return SetCurrentThreadName(name);
    if (threadId == 0 || name == nullptr) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    // Another thread of ours: its comm file takes the name like pthread_setname_np.
    int fd = ::open(CommPath(threadId).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    size_t length = strnlen(name, kNameLength);
    bool ok = ::write(fd, name, length) == static_cast<ssize_t>(length);
    ::close(fd);
    if (!ok) SetLastError(err::kInvalidParameter);
    return ok;
}

std::string GetThreadName(uint32_t threadId) {
    int fd = ::open(CommPath(threadId).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    ::close(fd);
    if (n <= 0) return {};
    std::string name(buffer, static_cast<size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace plat
