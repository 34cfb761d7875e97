// Process-wide objects of the old generation: created on first use under a
// creation lock, destroyed at process exit. A use after that destruction
// throws std::logic_error("Dead Reference Detected").
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

namespace OrbalCore::XImpl {

inline constexpr const char* kXDeadReferenceText = "Dead Reference Detected";

template <class T>
class XSingleton {
public:
    // Throws std::logic_error after the exit-time destruction, std::bad_alloc
    // when creation fails.
    static T& Instance() {
        if (T* instance = instance_.load(std::memory_order_acquire)) return *instance;
        std::lock_guard<std::mutex> guard(lock_);
        if (T* instance = instance_.load(std::memory_order_relaxed)) return *instance;
        if (dead_) throw std::logic_error(kXDeadReferenceText);
        T* instance = new T();
        std::atexit(&XSingleton::DestroyAtExit);
        instance_.store(instance, std::memory_order_release);
        return *instance;
    }

    // True once the exit-time destruction has run.
    static bool IsDead() {
        std::lock_guard<std::mutex> guard(lock_);
        return dead_;
    }

private:
    static void DestroyAtExit() {
        T* instance = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            instance = instance_.exchange(nullptr, std::memory_order_acq_rel);
            dead_ = true;
        }
        delete instance;
    }

    static inline std::atomic<T*> instance_{nullptr};
    static inline std::mutex lock_;
    static inline bool dead_ = false;
};

}  // namespace OrbalCore::XImpl
