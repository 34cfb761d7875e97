// Process-wide objects of OrbalCore: created on first use under a lock of
// their own, destroyed at process exit. A use after that destruction throws,
// so late callers (static destructors of other libraries) fail loudly instead
// of touching freed memory.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

namespace OrbalCore::XTL {

inline constexpr const char* kDeadReferenceText = "[OrbalCore::XTL::Singleton] Dead reference detected.";

// The text of the dead-reference error; a family of objects may bring its own.
struct SingletonText {
    static constexpr const char* kDeadReference = kDeadReferenceText;
};

// T needs a default constructor. One instance per T per process.
template <class T, class Text = SingletonText>
class Singleton {
public:
    // The instance, created on first use. Throws std::logic_error after the
    // exit-time destruction, std::bad_alloc when creation fails.
    static T& Instance() {
        T* instance = instance_.load(std::memory_order_acquire);
        if (instance != nullptr) {
            return *instance;
        }
        std::lock_guard<std::mutex> guard(lock_);
        instance = instance_.load(std::memory_order_relaxed);
        if (instance != nullptr) {
            return *instance;
        }
        if (dead_) {
            throw std::logic_error(Text::kDeadReference);
        }
        instance = new (std::nothrow) T();
        if (instance == nullptr) {
            throw std::bad_alloc();
        }
        std::atexit(&Singleton::DestroyAtExit);
        instance_.store(instance, std::memory_order_release);
        return *instance;
    }

    // The instance when it exists, else null; never creates nor throws.
    static T* Existing() { return instance_.load(std::memory_order_acquire); }

private:
    static void DestroyAtExit() {
        std::lock_guard<std::mutex> guard(lock_);
        T* instance = instance_.exchange(nullptr, std::memory_order_acq_rel);
        dead_ = true;
        delete instance;
    }

    static inline std::atomic<T*> instance_{nullptr};
    static inline std::mutex lock_;
    static inline bool dead_ = false;
};

}  // namespace OrbalCore::XTL
