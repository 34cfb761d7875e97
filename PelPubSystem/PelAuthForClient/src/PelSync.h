// Locks of the portal libraries: an abstract lock, its critical-section
// implementation (re-entrant for the owning thread) and a scoped guard.
#pragma once

#include <cstdint>
#include <mutex>

namespace pelauth {

class SyncObject {
public:
    virtual bool Lock(int32_t timeoutMs) = 0;
    virtual bool Unlock() = 0;
    virtual ~SyncObject() = default;
};

// The spin count is accepted for callers; it has no further effect here.
class PelCriticalSection : public SyncObject {
public:
    explicit PelCriticalSection(uint32_t spinCount = 0) : spinCount_(spinCount) {}
    bool Lock(int32_t /*timeoutMs: a critical section always waits*/) override {
        mutex_.lock();
        return true;
    }
    bool Unlock() override {
        mutex_.unlock();
        return true;
    }
    uint32_t spinCount() const { return spinCount_; }

private:
    std::recursive_mutex mutex_;
    uint32_t spinCount_;
};

// Holds the object's lock for its scope; a null object holds nothing.
class PelLock {
public:
    PelLock(SyncObject* object, int32_t timeoutMs) : object_(object) {
        locked_ = object_ != nullptr && object_->Lock(timeoutMs);
    }
    virtual ~PelLock() {
        if (object_ != nullptr && locked_) locked_ = object_->Unlock();
    }
    PelLock(const PelLock&) = delete;
    PelLock& operator=(const PelLock&) = delete;
    bool locked() const { return locked_; }

private:
    SyncObject* object_;
    bool locked_ = false;
};

}  // namespace pelauth
