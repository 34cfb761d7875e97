#include "OrbalCore/XTimer.h"

#include <memory>
#include <new>

#include "OrbalCore/XSync.h"
#include "OrbalHost.h"
#include "XSingleton.h"
#include "plat/host.h"
#include "plat/timequeue.h"

namespace {

using OrbalCore::XImpl::XSingleton;
using QueueTimer = plat::TimerQueue::Timer;

// The process-wide queue; its handle is null when the queue cannot run.
class XTimerQueue {
public:
    XTimerQueue() : queue_(new (std::nothrow) plat::TimerQueue) {
        if (queue_ && !queue_->IsValid()) queue_.reset();
    }
    virtual ~XTimerQueue() = default;

    plat::TimerQueue* Handle() const { return queue_.get(); }

private:
    std::unique_ptr<plat::TimerQueue> queue_;
};

plat::TimerQueue* Queue() { return XSingleton<XTimerQueue>::Instance().Handle(); }

// The handle functions' common start: the legacy generation fails them.
plat::TimerQueue* QueueForHandles() {
    if (!OrbalHost::IsWindows2000()) {
        plat::SetLastError(plat::err::kCallNotImplemented);
        return nullptr;
    }
    plat::TimerQueue* queue = Queue();
    if (queue == nullptr) plat::SetLastError(plat::err::kInvalidHandle);
    return queue;
}

class XTimerQueueTimer final : public IXTimer {
public:
    ~XTimerQueueTimer() override {
        try {
            Stop();
        } catch (...) {
            // The queue is gone at process end: nothing is scheduled any more.
        }
    }

    int Start() override {
        XLock guard(lock_);
        if (timer_ != nullptr || interval_ == 0 || started_) return 0;
        plat::TimerQueue* queue = Queue();
        if (queue == nullptr) return 0;
        timer_ = queue->CreateTimer([this] { Dispatch(); }, interval_, interval_);
        if (timer_ == nullptr) return 0;
        started_ = 1;
        return 1;
    }

    int Stop() override {
        QueueTimer* timer = nullptr;
        {
            XLock guard(lock_);
            started_ = 0;
            timer = timer_;
            timer_ = nullptr;
        }
        // Outside the lock: the callback being waited for may call into this object.
        if (timer != nullptr) Queue()->DeleteTimer(timer, true);
        return 1;
    }

    void SetInterval(uint32_t milliseconds) override {
        XLock guard(lock_);
        interval_ = milliseconds;
        if (started_ && timer_ != nullptr) Queue()->ChangeTimer(timer_, milliseconds, milliseconds);
    }

    uint32_t GetInterval() override {
        XLock guard(lock_);
        return interval_;
    }

    void SetMode(int value) override {
        XLock guard(lock_);
        if (!started_) mode_ = value;
    }

    int GetMode() override {
        XLock guard(lock_);
        return mode_;
    }

    void SetCallback(const XTimerCallback& callback, void* userData) override {
        XLock guard(lock_);
        callback_ = callback;
        userData_ = userData;
    }

private:
    // On the queue's thread; the callback runs without the object's lock.
    void Dispatch() {
        XTimerCallback callback = nullptr;
        void* userData = nullptr;
        {
            XLock guard(lock_);
            callback = callback_;
            userData = userData_;
        }
        if (callback != nullptr) callback(this, userData);
    }

    QueueTimer* timer_ = nullptr;  // null while not scheduled
    uint32_t interval_ = 0;
    int mode_ = 1;
    int started_ = 0;
    XCriticalSection lock_{4000};
    XTimerCallback callback_ = nullptr;
    void* userData_ = nullptr;
};

}  // namespace

void* XCreateTimerQueueTimer(XTimerQueueCallback callback, void* parameter, uint32_t milliseconds, int periodic,
                             uint32_t flags) {
    plat::TimerQueue* queue = QueueForHandles();
    if (queue == nullptr) return nullptr;
    if (callback == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return nullptr;
    }
    return queue->CreateTimer([callback, parameter] { callback(parameter, 1); }, milliseconds,
                              periodic != 0 ? milliseconds : 0, flags);
}

int XDestroyTimerQueueTimer(void* timer, void* /*unused*/) {
    plat::TimerQueue* queue = QueueForHandles();
    if (queue == nullptr) return 0;
    return queue->DeleteTimer(static_cast<QueueTimer*>(timer), true) ? 1 : 0;
}

int XChangeTimerQueueTimer(void* timer, uint32_t dueMilliseconds, uint32_t periodMilliseconds) {
    plat::TimerQueue* queue = QueueForHandles();
    if (queue == nullptr) return 0;
    return queue->ChangeTimer(static_cast<QueueTimer*>(timer), dueMilliseconds, periodMilliseconds) ? 1 : 0;
}

IXTimer* XCreateTimer() {
    if (!OrbalHost::IsWindows2000()) return nullptr;
    if (Queue() == nullptr) return nullptr;
    return new (std::nothrow) XTimerQueueTimer;
}

void XDestroyTimer(IXTimer* timer) {
    if (!OrbalHost::IsWindows2000() || timer == nullptr) return;
    delete timer;
}
