#include "plat/sync.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <new>

#include "plat/host.h"
#include "plat/thread.h"

// Lock order: the name table lock, then object locks (in address order when
// a wait holds several), then a wait block's lock. A thread that changes an
// object holds that object's lock only; it hands the object to waiters whose
// wait it alone settles (wait-any), and for a wait-all it can only try the
// other objects' locks (it holds one out of address order): when one is busy,
// the waiting thread is told to look again itself. No object is ever
// destroyed while an object lock is held (its destructor takes the name table
// lock): references are dropped after the lock is left.

namespace plat {

struct WaitBlock {
    WaitingThread* thread;
    Waitable* const* objects;
    size_t count;
    bool waitAll;
    std::mutex lock;  // guards the fields below; a one-object wait uses the object's lock instead
    bool done = false;
    bool recheck = false;  // a wait-all object changed while its waker could not settle the wait
    uint32_t result = wait::kFailed;
    std::condition_variable wake;
};

// Per-thread record: the owner identity of mutexes, and the list of mutexes
// the thread owns, abandoned when the thread ends.
struct ThreadRecord : WaitingThread {
    // Changed by the thread itself, or on its behalf by the thread that ends
    // its wait (the block's lock orders that before the waiter goes on).
    std::vector<MutexObject*> owned;
    ThreadRecord() { id = CurrentThreadId(); }
    ~ThreadRecord();
};

namespace {

struct NameTable {
    std::mutex lock;
    std::map<std::string, Waitable*> objects;  // entries hold no reference
    std::shared_ptr<NamedMutexBackend> mutexBackend;
};

NameTable& Names() {
    static NameTable* t = [] {
        auto* table = new NameTable;
        table->mutexBackend = DefaultNamedMutexBackend();
        return table;
    }();
    return *t;
}

// Set once the thread's record is destroyed (trivially destructible, so it
// stays readable during the rest of the thread's clean-up).
thread_local bool t_recordGone = false;

// A sync call made from a thread-local destructor that runs after the
// record's gets a record of its own, freed (and its mutexes abandoned) by a
// thread-specific key destructor, which runs after all thread-local ones.
thread_local ThreadRecord* t_lateRecord = nullptr;

void FreeLateRecord(void* record) {
    t_lateRecord = nullptr;
    delete static_cast<ThreadRecord*>(record);
}

pthread_key_t LateRecordKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, &FreeLateRecord);
        return k;
    }();
    return key;
}

ThreadRecord& Self() {
    if (t_recordGone) {
        if (t_lateRecord == nullptr) {
            t_lateRecord = new ThreadRecord;
            pthread_setspecific(LateRecordKey(), t_lateRecord);
        }
        return *t_lateRecord;
    }
    thread_local ThreadRecord record;
    return record;
}

}  // namespace

struct Dispatcher {
    // Takes the objects of `block` for its thread when the wait is satisfied.
    // Every object lock of the block is held.
    static bool TryTake(WaitBlock& block) {
        WaitingThread& thread = *block.thread;
        if (block.waitAll) {
            for (size_t i = 0; i < block.count; ++i) {
                if (block.objects[i]->IsSignalledFor(thread)) continue;
                for (size_t j = 0; j < i; ++j) block.objects[j]->Unprobe();
                return false;
            }
            size_t abandoned = block.count;
            for (size_t i = 0; i < block.count; ++i) {
                if (block.objects[i]->Acquire(thread) && abandoned == block.count) abandoned = i;
            }
            block.result = abandoned < block.count ? wait::kAbandoned0 + static_cast<uint32_t>(abandoned)
                                                   : wait::kObject0;
            return true;
        }
        for (size_t i = 0; i < block.count; ++i) {
            if (!block.objects[i]->IsSignalledFor(thread)) continue;
            bool abandoned = block.objects[i]->Acquire(thread);
            block.result = (abandoned ? wait::kAbandoned0 : wait::kObject0) + static_cast<uint32_t>(i);
            return true;
        }
        return false;
    }

    static std::mutex& LockOf(const Waitable& object) { return object.lock_; }

    // Enters a fresh object in the name table (its lock held). The name is
    // stored on the object only once the entry exists, so a failure here
    // leaves an object its destructor will not look up.
    template <class Table>
    static void Name(Waitable& object, Table& names, std::string name) {
        names.objects[name] = &object;
        object.name_.swap(name);
    }

    // Names an object a backend made, unless it handed out one it already
    // named (it keeps its own).
    template <class Table>
    static void NameIfUnnamed(Waitable& object, Table& names, std::string name) {
        if (object.name_.empty()) Name(object, names, std::move(name));
    }
    static bool NeedsPolling(const Waitable& object) { return object.NeedsPolling(); }

    // Object locks of the block held.
    static void Register(WaitBlock& block) {
        for (size_t i = 0; i < block.count; ++i) block.objects[i]->waiters_.push_back(&block);
    }

    // Takes each object's lock in turn (none held by the caller).
    static void Unregister(WaitBlock& block) {
        for (size_t i = 0; i < block.count; ++i) {
            Waitable& object = *block.objects[i];
            std::lock_guard<std::mutex> guard(object.lock_);
            Drop(object, block);
        }
    }

    static void Drop(Waitable& object, WaitBlock& block) {
        auto& list = object.waiters_;
        list.erase(std::remove(list.begin(), list.end(), &block), list.end());
    }

    // `object`'s lock held. Serves its waiters, oldest first.
    static void Wake(Waitable& object) {
        if (object.waiters_.empty()) return;
        if (object.waiters_.size() == 1) {
            WaitBlock* block = object.waiters_.front();
            if (block->waitAll ? ServeAll(object, *block) : ServeAny(object, *block)) object.waiters_.clear();
            return;
        }
        // Serving a waiter edits the list, so walk a copy. The blocks stay
        // alive meanwhile: their threads leave the list under this lock
        // (a one-object wait served here does not come back for it).
        std::vector<WaitBlock*> queue = object.waiters_;
        for (WaitBlock* block : queue) {
            bool finished = block->waitAll ? ServeAll(object, *block) : ServeAny(object, *block);
            if (finished) Drop(object, *block);
        }
    }

    // Block lock held: the wait is over, by this object's waker.
    static void Finish(WaitBlock& block) {
        block.done = true;
        block.wake.notify_one();
    }

    // The block's own lock; a one-object wait is guarded by the object's
    // lock, which its waker already holds.
    static std::unique_lock<std::mutex> LockBlock(WaitBlock& block) {
        return block.count > 1 ? std::unique_lock<std::mutex>(block.lock) : std::unique_lock<std::mutex>();
    }

    // A wait-any needs nothing but this object; the block's lock settles a
    // race with the wakers of its other objects. True when the wait is over.
    static bool ServeAny(Waitable& object, WaitBlock& block) {
        auto guard = LockBlock(block);
        if (block.done) return true;
        if (!object.IsSignalledFor(*block.thread)) return false;
        size_t index = static_cast<size_t>(std::find(block.objects, block.objects + block.count, &object) -
                                           block.objects);
        bool abandoned = object.Acquire(*block.thread);
        block.result = (abandoned ? wait::kAbandoned0 : wait::kObject0) + static_cast<uint32_t>(index);
        Finish(block);
        return true;
    }

    // A wait-all needs every object at once. This one's lock is held out of
    // address order, so the others can only be tried; when one is busy the
    // waiting thread looks again with all of them taken in order.
    static bool ServeAll(Waitable& object, WaitBlock& block) {
        std::mutex* others[wait::kMaxObjects];
        size_t n = 0;
        for (size_t i = 0; i < block.count; ++i) {
            if (block.objects[i] != &object) others[n++] = &block.objects[i]->lock_;
        }
        size_t locked = 0;
        while (locked < n && others[locked]->try_lock()) ++locked;
        bool finished = false;
        {
            auto guard = LockBlock(block);
            if (block.done) {
                finished = true;
            } else if (locked == n) {
                if (TryTake(block)) {
                    Finish(block);
                    finished = true;
                }
            } else {
                block.recheck = true;
                block.wake.notify_one();
            }
        }
        for (size_t i = 0; i < locked; ++i) others[i]->unlock();
        return finished;
    }
};

// ---------------------------------------------------------------------------
// Waitable and Handle

Waitable::~Waitable() {
    if (name_.empty()) return;
    NameTable& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    auto it = names.objects.find(name_);
    if (it != names.objects.end() && it->second == this) names.objects.erase(it);
}

void Waitable::AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

void Waitable::ReleaseRef() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool Waitable::TryAddRef() noexcept {
    int32_t n = refs_.load(std::memory_order_relaxed);
    while (n > 0) {
        if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

size_t Waitable::WaiterCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiters_.size();
}

Waitable::DispatchGuard::DispatchGuard(const Waitable& object) : lock_(object.lock_) { lock_.lock(); }
Waitable::DispatchGuard::~DispatchGuard() { lock_.unlock(); }

void Waitable::WakeWaiters() { Dispatcher::Wake(*this); }

Handle Handle::Adopt(Waitable* object) noexcept {
    Handle h;
    h.object_ = object;
    return h;
}

Handle Handle::Borrow(void* raw) noexcept {
    auto* object = static_cast<Waitable*>(raw);
    if (object != nullptr) object->AddRef();
    return Adopt(object);
}

Handle::Handle(const Handle& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
}

Handle& Handle::operator=(Handle other) noexcept {
    std::swap(object_, other.object_);
    return *this;
}

Handle::~Handle() { Reset(); }

void* Handle::Detach() noexcept {
    Waitable* object = object_;
    object_ = nullptr;
    return object;
}

void Handle::Reset() noexcept {
    if (object_ != nullptr) {
        Waitable* object = object_;
        object_ = nullptr;
        object->ReleaseRef();
    }
}

bool CloseRawHandle(void* raw) {
    if (raw == nullptr) {
        SetLastError(err::kInvalidHandle);
        return false;
    }
    static_cast<Waitable*>(raw)->ReleaseRef();
    return true;
}

// ---------------------------------------------------------------------------
// Waits

namespace {

// How often a wait on objects shared with other processes looks again.
constexpr std::chrono::milliseconds kPollInterval{15};

// The distinct objects of a wait, locked together in address order.
class ObjectLocks {
public:
    ObjectLocks(Waitable* const* objects, size_t count) : n_(count) {
        std::copy(objects, objects + count, objects_);
        std::sort(objects_, objects_ + n_);
        n_ = static_cast<size_t>(std::unique(objects_, objects_ + n_) - objects_);
    }
    void Lock() {
        for (size_t i = 0; i < n_; ++i) Dispatcher::LockOf(*objects_[i]).lock();
    }
    void Unlock() {
        for (size_t i = n_; i > 0; --i) Dispatcher::LockOf(*objects_[i - 1]).unlock();
    }

private:
    Waitable* objects_[wait::kMaxObjects];
    size_t n_;
};

// A wait on one object, under that object's lock alone.
uint32_t WaitSingle(WaitBlock& block, uint32_t timeoutMs, bool poll) {
    Waitable& object = *block.objects[0];
    std::unique_lock<std::mutex> lock(Dispatcher::LockOf(object));
    if (Dispatcher::TryTake(block)) return block.result;
    if (timeoutMs == 0) return wait::kTimeout;
    Dispatcher::Register(block);
    const bool infinite = timeoutMs == wait::kInfinite;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    while (!block.done) {
        auto now = std::chrono::steady_clock::now();
        if (!infinite && now >= deadline) break;
        if (!poll) {
            if (infinite) {
                block.wake.wait(lock);
            } else {
                block.wake.wait_until(lock, deadline);
            }
            continue;
        }
        // Another process may free the object without waking us.
        auto next = now + kPollInterval;
        block.wake.wait_until(lock, infinite || next < deadline ? next : deadline);
        if (!block.done && Dispatcher::TryTake(block)) block.done = true;
    }
    Dispatcher::Drop(object, block);  // a waker that ended the wait already did
    return block.done ? block.result : wait::kTimeout;
}

uint32_t WaitObjects(Waitable* const* objects, size_t count, bool waitAll, uint32_t timeoutMs) {
    if (count == 0 || count > wait::kMaxObjects) {
        SetLastError(err::kInvalidParameter);
        return wait::kFailed;
    }
    for (size_t i = 0; i < count; ++i) {
        if (objects[i] == nullptr) {
            SetLastError(err::kInvalidHandle);
            return wait::kFailed;
        }
        // A wait-all cannot take one object twice (a semaphore would count down twice).
        if (waitAll && std::find(objects, objects + i, objects[i]) != objects + i) {
            SetLastError(err::kInvalidParameter);
            return wait::kFailed;
        }
    }
    // Keep the objects alive for the wait even if the caller's handles close.
    bool poll = false;
    for (size_t i = 0; i < count; ++i) {
        objects[i]->AddRef();
        poll = poll || Dispatcher::NeedsPolling(*objects[i]);
    }

    WaitBlock block;
    block.thread = &Self();
    block.objects = objects;
    block.count = count;
    block.waitAll = waitAll;
    if (count == 1) {
        uint32_t result = WaitSingle(block, timeoutMs, poll);
        objects[0]->ReleaseRef();
        return result;
    }
    ObjectLocks locks(objects, count);
    bool registered = false;
    locks.Lock();
    if (Dispatcher::TryTake(block)) {
        block.done = true;
    } else if (timeoutMs != 0) {
        Dispatcher::Register(block);
        registered = true;
    }
    locks.Unlock();

    if (registered) {
        const bool infinite = timeoutMs == wait::kInfinite;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
        std::unique_lock<std::mutex> lock(block.lock);
        while (!block.done) {
            auto now = std::chrono::steady_clock::now();
            if (!infinite && now >= deadline) break;
            if (!block.recheck) {
                if (!poll) {
                    if (infinite) {
                        block.wake.wait(lock);
                    } else {
                        block.wake.wait_until(lock, deadline);
                    }
                    continue;
                }
                // Another process may free an object without waking us.
                auto next = now + kPollInterval;
                block.wake.wait_until(lock, infinite || next < deadline ? next : deadline);
                if (block.done) break;
            }
            // Look again with every object locked, in lock order.
            block.recheck = false;
            lock.unlock();
            locks.Lock();
            lock.lock();
            if (!block.done && Dispatcher::TryTake(block)) block.done = true;
            lock.unlock();
            locks.Unlock();
            lock.lock();
        }
        lock.unlock();
        Dispatcher::Unregister(block);
        // Out of every list now: nobody can end the wait any more, but one
        // may have just before.
        lock.lock();
    }
    for (size_t i = 0; i < count; ++i) objects[i]->ReleaseRef();
    return block.done ? block.result : wait::kTimeout;
}

}  // namespace

uint32_t WaitOne(const Handle& handle, uint32_t timeoutMs, bool /*alertable*/) {
    Waitable* object = handle.get();
    return WaitObjects(&object, 1, false, timeoutMs);
}

uint32_t WaitMany(const Handle* handles, size_t count, bool waitAll, uint32_t timeoutMs, bool /*alertable*/) {
    if (count > wait::kMaxObjects || (count > 0 && handles == nullptr)) {
        SetLastError(err::kInvalidParameter);
        return wait::kFailed;
    }
    Waitable* objects[wait::kMaxObjects];
    for (size_t i = 0; i < count; ++i) objects[i] = handles[i].get();
    return WaitObjects(objects, count, waitAll, timeoutMs);
}

uint32_t WaitManyRaw(void* const* handles, size_t count, bool waitAll, uint32_t timeoutMs, bool /*alertable*/) {
    if (count > wait::kMaxObjects || (count > 0 && handles == nullptr)) {
        SetLastError(err::kInvalidParameter);
        return wait::kFailed;
    }
    Waitable* objects[wait::kMaxObjects];
    for (size_t i = 0; i < count; ++i) objects[i] = static_cast<Waitable*>(handles[i]);
    return WaitObjects(objects, count, waitAll, timeoutMs);
}

// ---------------------------------------------------------------------------
// Events, semaphores, mutexes

bool EventObject::Set() {
    DispatchGuard guard(*this);
    set_ = true;
    WakeWaiters();
    return true;
}

bool EventObject::Reset() {
    DispatchGuard guard(*this);
    set_ = false;
    return true;
}

bool EventObject::Pulse() {
    DispatchGuard guard(*this);
    set_ = true;
    WakeWaiters();
    set_ = false;
    return true;
}

bool EventObject::Acquire(WaitingThread&) {
    if (!manual_) set_ = false;
    return false;
}

bool SemaphoreObject::Release(int32_t count, int32_t* previousCount) {
    if (count <= 0) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    DispatchGuard guard(*this);
    if (count > max_ - count_) {
        SetLastError(err::kTooManyPosts);
        return false;
    }
    if (previousCount != nullptr) *previousCount = count_;
    count_ += count;
    WakeWaiters();
    return true;
}

bool SemaphoreObject::Acquire(WaitingThread&) {
    --count_;
    return false;
}

void MutexObject::TakeNow() {
    DispatchGuard guard(*this);
    WaitingThread& self = Self();
    if (IsSignalledFor(self)) Acquire(self);
}

bool MutexObject::OwnedByCaller() const {
    DispatchGuard guard(*this);
    return owner_ == &Self();
}

bool MutexObject::IsSignalledFor(const WaitingThread& thread) const {
    if (owner_ != nullptr) return owner_ == &thread;
    if (!reserved_) {
        bool abandoned = false;
        // Not const in spirit: the shared lock is held for the Acquire (or
        // the Unprobe) that follows this check.
        if (!const_cast<MutexObject*>(this)->TakeShared(&abandoned)) return false;
        reserved_ = true;
        reservedAbandoned_ = abandoned;
    }
    return true;
}

bool MutexObject::Acquire(WaitingThread& thread) {
    if (owner_ != nullptr) {
        ++recursion_;
        return false;
    }
    owner_ = &thread;
    recursion_ = 1;
    reserved_ = false;
    AddRef();  // an owned mutex holds a reference on itself
    static_cast<ThreadRecord&>(thread).owned.push_back(this);
    return reservedAbandoned_;
}

void MutexObject::Unprobe() {
    if (owner_ != nullptr || !reserved_) return;
    reserved_ = false;
    DropShared(reservedAbandoned_);
}

bool MutexObject::Release() {
    ThreadRecord& self = Self();
    {
        DispatchGuard guard(*this);
        if (owner_ != &self) {
            SetLastError(err::kNotOwner);
            return false;
        }
        if (--recursion_ != 0) return true;
        owner_ = nullptr;
        self.owned.erase(std::find(self.owned.begin(), self.owned.end(), this));
        DropShared(false);
        WakeWaiters();
    }
    ReleaseRef();  // the owner's reference; may destroy the mutex
    return true;
}

void MutexObject::AbandonLocked() {
    owner_ = nullptr;
    recursion_ = 0;
    DropShared(true);
    WakeWaiters();
}

LocalMutex::LocalMutex(bool initiallyOwned) {
    if (initiallyOwned) TakeNow();
}

bool LocalMutex::TakeShared(bool* abandoned) {
    *abandoned = abandoned_;
    abandoned_ = false;
    return true;
}

void LocalMutex::DropShared(bool abandoned) { abandoned_ = abandoned; }

ThreadRecord::~ThreadRecord() {
    t_recordGone = true;
    std::vector<MutexObject*> left;
    left.swap(owned);
    for (MutexObject* mutex : left) {
        Waitable::DispatchGuard guard(*mutex);
        mutex->AbandonLocked();
    }
    for (MutexObject* mutex : left) mutex->ReleaseRef();
}

// ---------------------------------------------------------------------------
// Creation and named objects

namespace {

// Finds a live named object and takes a reference on it; null when missing.
Waitable* LookupLocked(NameTable& names, const std::string& name) {
    auto it = names.objects.find(name);
    if (it == names.objects.end() || !it->second->TryAddRef()) return nullptr;
    return it->second;
}

template <class T>
Handle CheckKind(Handle found) {
    if (found.As<T>() == nullptr) {
        SetLastError(err::kInvalidHandle);
        return {};
    }
    return found;
}

// `make(name, &existedElsewhere)` makes the object for a name the table does
// not hold (or an unnamed one, name ""); a null result has set the last error.
template <class T, class Make>
Handle CreateObject(const char* name, Make make) {
    try {
        bool existed = false;
        if (name == nullptr || *name == '\0') {
            Handle h = make(std::string(), &existed);
            if (h) SetLastError(err::kSuccess);
            return h;
        }
        NameTable& names = Names();
        std::string key(name);
        Handle existing;
        {
            // Held across `make`, so two threads creating one name get one object.
            std::lock_guard<std::mutex> guard(names.lock);
            existing = Handle::Adopt(LookupLocked(names, key));
            if (!existing) {
                Handle created = make(key, &existed);
                if (!created) return {};
                Dispatcher::NameIfUnnamed(*created.get(), names, std::move(key));
                SetLastError(existed ? err::kAlreadyExists : err::kSuccess);
                return created;
            }
        }
        Handle h = CheckKind<T>(std::move(existing));
        if (h) SetLastError(err::kAlreadyExists);
        return h;
    } catch (const std::bad_alloc&) {
        SetLastError(err::kOutOfMemory);
        return {};
    }
}

// `findElsewhere(name)` looks for a name the table does not hold (null: missing).
template <class T, class Find>
Handle OpenObject(const char* name, Find findElsewhere) {
    if (name == nullptr || *name == '\0') {
        SetLastError(err::kInvalidParameter);
        return {};
    }
    Handle found;
    try {
        NameTable& names = Names();
        std::string key(name);
        std::lock_guard<std::mutex> guard(names.lock);
        found = Handle::Adopt(LookupLocked(names, key));
        if (!found) {
            found = findElsewhere(key);
            if (found) Dispatcher::NameIfUnnamed(*found.get(), names, std::move(key));
        }
    } catch (const std::bad_alloc&) {
        SetLastError(err::kOutOfMemory);
        return {};
    }
    if (!found) {
        SetLastError(err::kFileNotFound);
        return {};
    }
    Handle h = CheckKind<T>(std::move(found));
    if (h) SetLastError(err::kSuccess);
    return h;
}

template <class T>
Handle OpenLocal(const char* name) {
    return OpenObject<T>(name, [](const std::string&) { return Handle(); });
}

// Makes a process-local object.
template <class Make>
auto Local(Make make) {
    return [make](const std::string&, bool*) { return Handle::Adopt(make()); };
}

std::shared_ptr<NamedMutexBackend> BackendFor(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    NameTable& names = Names();
    std::shared_ptr<NamedMutexBackend> backend;
    {
        std::lock_guard<std::mutex> guard(names.lock);
        backend = names.mutexBackend;
    }
    return backend && backend->ClaimsName(name) ? backend : nullptr;
}

template <class T>
T* Kind(const Handle& handle) {
    T* object = handle.As<T>();
    if (object == nullptr) SetLastError(err::kInvalidHandle);
    return object;
}

}  // namespace

Handle CreateEvent(bool manualReset, bool initiallySet, const char* name) {
    return CreateObject<EventObject>(name, Local([&] { return new EventObject(manualReset, initiallySet); }));
}

Handle OpenEvent(const char* name) { return OpenLocal<EventObject>(name); }

Handle CreateSemaphore(int32_t initialCount, int32_t maximumCount, const char* name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(err::kInvalidParameter);
        return {};
    }
    return CreateObject<SemaphoreObject>(
        name, Local([&] { return new SemaphoreObject(initialCount, maximumCount); }));
}

Handle OpenSemaphore(const char* name) { return OpenLocal<SemaphoreObject>(name); }

Handle CreateMutex(bool initiallyOwned, const char* name) {
    auto backend = BackendFor(name);
    if (!backend) return CreateObject<MutexObject>(name, Local([&] { return new LocalMutex(initiallyOwned); }));
    return CreateObject<MutexObject>(name, [&](const std::string& key, bool* existed) {
        return backend->Create(key, initiallyOwned, existed);
    });
}

Handle OpenMutex(const char* name) {
    auto backend = BackendFor(name);
    if (!backend) return OpenLocal<MutexObject>(name);
    return OpenObject<MutexObject>(name, [&](const std::string& key) { return backend->Open(key); });
}

void SetNamedMutexBackend(std::shared_ptr<NamedMutexBackend> backend) {
    NameTable& names = Names();
    {
        std::lock_guard<std::mutex> guard(names.lock);
        names.mutexBackend.swap(backend);
    }
    // The old backend goes here, outside the lock: its objects may be named.
}

bool SetEvent(const Handle& event) {
    auto* e = Kind<EventObject>(event);
    return e != nullptr && e->Set();
}

bool ResetEvent(const Handle& event) {
    auto* e = Kind<EventObject>(event);
    return e != nullptr && e->Reset();
}

bool PulseEvent(const Handle& event) {
    auto* e = Kind<EventObject>(event);
    return e != nullptr && e->Pulse();
}

bool ReleaseSemaphore(const Handle& semaphore, int32_t count, int32_t* previousCount) {
    auto* s = Kind<SemaphoreObject>(semaphore);
    return s != nullptr && s->Release(count, previousCount);
}

bool ReleaseMutex(const Handle& mutex) {
    auto* m = Kind<MutexObject>(mutex);
    return m != nullptr && m->Release();
}

}  // namespace plat
