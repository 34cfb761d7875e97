// Pools of the old generation that keep small records and kernel objects for
// reuse, each under an XCriticalSection of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "OrbalCore/XSync.h"

namespace OrbalCore::XImpl {

// Free records of T for reuse. Take hands out a value-initialised record
// (null when memory is short); Give keeps it while the limit allows (-1: no
// limit), else deletes it. Records still free at destruction are deleted.
template <class T>
class XObjectPool {
public:
    explicit XObjectPool(int32_t limit = -1) : limit_(limit) {}
    ~XObjectPool() {
        XLock guard(lock_);
        for (T* item : free_) delete item;
        free_.clear();
    }
    XObjectPool(const XObjectPool&) = delete;
    XObjectPool& operator=(const XObjectPool&) = delete;

    T* Take() {
        {
            XLock guard(lock_);
            if (!free_.empty()) {
                T* item = free_.back();
                free_.pop_back();
                *item = T();
                return item;
            }
        }
        return new (std::nothrow) T();
    }

    void Give(T* item) {
        if (item == nullptr) return;
        {
            XLock guard(lock_);
            if (limit_ < 0 || free_.size() < static_cast<size_t>(limit_)) {
                try {
                    free_.push_back(item);
                    return;
                } catch (const std::bad_alloc&) {
                    // No room to keep it: deleted below.
                }
            }
        }
        delete item;
    }

    // Records kept for reuse now.
    size_t FreeCount() {
        XLock guard(lock_);
        return free_.size();
    }

private:
    const int32_t limit_;
    std::vector<T*> free_;
    XCriticalSection lock_{4000};
};

// Idle objects of T (an XWaitableObject made by a factory) kept open for
// reuse; at most `limit` handed out at once.
template <class T>
class XReusableObjectPool {
public:
    using Factory = bool (*)(T& object);

    explicit XReusableObjectPool(Factory factory, uint32_t limit = 0xFFFFFFFF)
        : factory_(factory), limit_(limit) {}
    ~XReusableObjectPool() {
        XLock guard(lock_);
        handedOut_ = 0;
        idle_.clear();
    }
    XReusableObjectPool(const XReusableObjectPool&) = delete;
    XReusableObjectPool& operator=(const XReusableObjectPool&) = delete;

    // The object given back last (after `reuse` prepared it), or a new one;
    // null at the limit or when none can be made.
    template <class Reuse>
    std::unique_ptr<T> Take(Reuse reuse) {
        XLock guard(lock_);
        if (!idle_.empty()) {
            std::unique_ptr<T> object = std::move(idle_.back());
            idle_.pop_back();
            reuse(*object);
            ++handedOut_;
            return object;
        }
        if (handedOut_ >= limit_) return nullptr;
        auto object = std::unique_ptr<T>(new (std::nothrow) T());
        if (!object || !factory_(*object)) return nullptr;
        ++handedOut_;
        return object;
    }

    void Give(std::unique_ptr<T> object) {
        if (!object) return;
        XLock guard(lock_);
        --handedOut_;
        try {
            idle_.push_back(std::move(object));
        } catch (const std::bad_alloc&) {
            // Not kept: closed as it goes.
        }
    }

    // Objects handed out and not given back yet.
    uint32_t HandedOut() {
        XLock guard(lock_);
        return handedOut_;
    }

private:
    const Factory factory_;
    const uint32_t limit_;
    uint32_t handedOut_ = 0;
    std::vector<std::unique_ptr<T>> idle_;
    XCriticalSection lock_{4000};
};

}  // namespace OrbalCore::XImpl
