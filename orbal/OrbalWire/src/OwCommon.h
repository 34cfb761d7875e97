// Pieces shared by the Ow classes: per-type object pools, a value with its
// lock, the engine shells over the library's I/O engines, and the TCP
// context that a connector or acceptor shares with its links.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "AsyncIOThread.h"
#include "LinkOwner.h"
#include "OutcomeCount.h"
#include "OrbalCore/XSync.h"
#include "OrbalCore/XThreadPool.h"
#include "OrbalWire/Ow.h"
#include "plat/socket.h"

// One process-wide pool per pooled type. Freed objects are destroyed in
// place and their memory kept for the next Alloc (last in, first out).
template <class T>
class XObjectPool {
public:
    // Throws std::logic_error("Dead Reference Detected") once the pool was
    // destroyed at exit, std::bad_alloc when it cannot be made.
    static XObjectPool& Instance() {
        XObjectPool* pool = instance_.load(std::memory_order_acquire);
        if (pool != nullptr) return *pool;
        XLock guard(CreationLock());
        pool = instance_.load(std::memory_order_relaxed);
        if (pool == nullptr) {
            if (destroyed_) throw std::logic_error("Dead Reference Detected");
            pool = new XObjectPool();
            std::atexit(&XObjectPool::DestroyInstance);
            instance_.store(pool, std::memory_order_release);
        }
        return *pool;
    }

    // The exit-time destruction (also reached by tests).
    static void DestroyInstance() {
        XLock guard(CreationLock());
        delete instance_.exchange(nullptr);
        destroyed_ = true;
    }

    // A new object built from `args`, or null when memory runs out (or the
    // constructor throws).
    template <class... Args>
    T* Alloc(Args&&... args) {
        void* memory = nullptr;
        {
            XLock guard(lock_);
            if (!free_.empty()) {
                memory = free_.back();
                free_.pop_back();
            }
        }
        if (memory == nullptr) memory = std::malloc(sizeof(T));
        if (memory == nullptr) return nullptr;
        try {
            return ::new (memory) T(std::forward<Args>(args)...);
        } catch (...) {
            Keep(memory);
            return nullptr;
        }
    }

    void Free(T* object) {
        if (object == nullptr) return;
        object->~T();
        Keep(object);
    }

    size_t FreeCount() {
        XLock guard(lock_);
        return free_.size();
    }

private:
    XObjectPool() = default;
    ~XObjectPool() {
        XLock guard(lock_);
        for (void* memory : free_) std::free(memory);
    }

    void Keep(void* memory) {
        XLock guard(lock_);
        if (limit_ == 0xFFFFFFFF || free_.size() < limit_) {
            try {
                free_.push_back(memory);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        std::free(memory);
    }

    static XCriticalSection& CreationLock() {
        static XCriticalSection lock(4000);
        return lock;
    }

    const uint32_t limit_ = 0xFFFFFFFF;  // no limit
    std::vector<void*> free_;
    XCriticalSection lock_{4000};
    static inline std::atomic<XObjectPool*> instance_{nullptr};
    static inline bool destroyed_ = false;
};

// A value guarded by its own lock; take it with XLock around every access.
template <class T>
struct XThreadSafeObject {
    T value;
    XCriticalSection lock{4000};
    ~XThreadSafeObject() {
        // A holder of the lock finishes before the value goes.
        lock.Enter();
        lock.Leave();
    }
};

// 1 on the current OS generation, 2 on the legacy one.
int OwPlatformClass();

// The shell over the library's engines that the Ow objects drive.
class IOwAsyncIOEngine {
public:
    virtual ~IOwAsyncIOEngine() = default;
    virtual OrbalWire::Impl::IAsyncIOThread& Engine() = 0;
};

// Platform class 1: the completion-port engine over the old pool; class 2:
// the event-select engine. Others: null with 3; a start failure: null with 2.
std::unique_ptr<IOwAsyncIOEngine> OwCreateAsyncIOEngine(int platformClass, void* pool,
                                                        XIOCompletionCallback dispatch);

// Registers an operation with the engine and makes its socket call: 0,
// kEngineRefused, or kSocketCall after the registration was dropped. With
// `retryReset` a call refused with a connection reset (an ICMP answer to an
// earlier datagram) is made again.
uint32_t OwIssue(OrbalWire::Impl::IAsyncIOThread& engine, int socket, OrbalWire::Impl::AsyncResult* record,
                 const OrbalWire::Impl::IoRequest& request, bool retryReset = false);

// The old thread pool and the engine of one Ow object. Throws when either
// cannot be made.
class OwIOContext {
public:
    OwIOContext(int threadCount, XIOCompletionCallback dispatch);
    ~OwIOContext();  // runs the queued work, then drops the engine
    OwIOContext(const OwIOContext&) = delete;
    OwIOContext& operator=(const OwIOContext&) = delete;

    void* Pool() const { return pool_; }
    OrbalWire::Impl::IAsyncIOThread& Engine() { return engine_->Engine(); }
    bool Bind(int socket) { return Engine().Attach(socket); }

private:
    void* pool_ = nullptr;
    std::unique_ptr<IOwAsyncIOEngine> engine_;
};

class OwTCPLink;

// One per connector and acceptor, shared with their links: the old pool,
// the engine and the seven events.
class OwTCPContext : public OwIOContext {
public:
    struct LinkEvent {
        void (*function)(IOwLink* link, void* userData) = nullptr;
        void* userData = nullptr;
        void Fire(IOwLink* link) const {
            if (function != nullptr) function(link, userData);
        }
    };
    struct DataEvent {
        void (*function)(IOwLink* link, XMemory& block, uint32_t bytes, void* userData) = nullptr;
        void* userData = nullptr;
        void Fire(IOwLink* link, XMemory& block, uint32_t bytes) const {
            if (function != nullptr) function(link, block, bytes, userData);
        }
    };
    struct ErrorEvent {
        void (*function)(void* unused, uint32_t code, void* userData) = nullptr;
        void* userData = nullptr;
    };

    // Throws when the pool or the engine cannot be made.
    explicit OwTCPContext(int threadCount);

    // Queues an accepted socket (kind 1) or a connect to `peer` (kind 2; the
    // record takes the peer). False when the pool refused: the socket is
    // then still the caller's, the peer destroyed.
    bool QueueAccepted(int socket);
    bool QueueConnect(int socket, IOwPeer* peer);
    // Accepts and connects queued and not handled yet; WaitIdle blocks until
    // none is left, and returns only once the last record has let go of the
    // count, so the context may be destroyed right after.
    OrbalWire::Impl::OutcomeCount& Queued() { return queued_; }

    LinkEvent onAccepted, onConnected, onDisconnected, onReceived;
    ErrorEvent onConnectError;
    DataEvent onSent, onReceivedData;

private:
    OrbalWire::Impl::OutcomeCount queued_;
};

// Stores the per-thread code; returns `result`.
template <class R>
R OwFail(uint32_t code, R result) {
    OwSetLastError(code);
    return result;
}

// Makes an Ow object of `threadCount` workers: 4 (null) when it cannot be
// allocated, 2 (null) when its construction fails, else 0.
template <class T, class I>
I* OwCreate(int threadCount) {
    void* memory = ::operator new(sizeof(T), std::nothrow);
    if (memory == nullptr) return OwFail(OwError::kOutOfMemory, static_cast<I*>(nullptr));
    try {
        I* object = ::new (memory) T(threadCount);
        return OwFail(OwError::kSuccess, object);
    } catch (...) {
        ::operator delete(memory);
        return OwFail(OwError::kCreateFailed, static_cast<I*>(nullptr));
    }
}

// The dotted host (null, "" and "0.0.0.0": any) and host-order port as a
// socket address.
plat::SockAddrIn OwAddress(const char* host, uint16_t port);
