#include "plat/sync.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <new>

#include "plat/host.h"
#include "plat/thread.h"

// Lock order: the name table lock, then the dispatcher lock. No object is
// ever destroyed while the dispatcher lock is held (its destructor takes the
// name table lock): references are dropped after the dispatcher lock is left.

namespace plat {

struct WaitBlock {
    WaitingThread* thread;
    Waitable* const* objects;
    size_t count;
    bool waitAll;
    bool done = false;
    uint32_t result = wait::kFailed;
    std::condition_variable wake;
};

// Per-thread record: the owner identity of mutexes, and the list of mutexes
// the thread owns, abandoned when the thread ends.
struct ThreadRecord : WaitingThread {
    std::vector<MutexObject*> owned;  // under the dispatcher lock
    ThreadRecord() { id = CurrentThreadId(); }
    ~ThreadRecord();
};

namespace {

// Leaked on purpose: thread-local records are torn down at process exit, after
// function statics may already be gone.
std::mutex& DispatcherMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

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

    static void Register(WaitBlock& block) {
        for (size_t i = 0; i < block.count; ++i) block.objects[i]->waiters_.push_back(&block);
    }

    static void Unregister(WaitBlock& block) {
        for (size_t i = 0; i < block.count; ++i) {
            auto& list = block.objects[i]->waiters_;
            list.erase(std::remove(list.begin(), list.end(), &block), list.end());
        }
    }

    static void Wake(Waitable& object) {
        if (object.waiters_.empty()) return;
        // Serving a waiter edits the lists, so walk a copy, oldest first.
        std::vector<WaitBlock*> queue = object.waiters_;
        for (WaitBlock* block : queue) {
            if (block->done || !TryTake(*block)) continue;
            block->done = true;
            Unregister(*block);
            block->wake.notify_one();
        }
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
    std::lock_guard<std::mutex> guard(DispatcherMutex());
    return waiters_.size();
}

Waitable::DispatchGuard::DispatchGuard() { DispatcherMutex().lock(); }
Waitable::DispatchGuard::~DispatchGuard() { DispatcherMutex().unlock(); }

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
    {
        std::unique_lock<std::mutex> lock(DispatcherMutex());
        if (Dispatcher::TryTake(block)) {
            block.done = true;
        } else if (timeoutMs != 0) {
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
                // Another process may free an object without waking us.
                auto next = now + kPollInterval;
                block.wake.wait_until(lock, infinite || next < deadline ? next : deadline);
                if (!block.done && Dispatcher::TryTake(block)) {
                    block.done = true;
                    Dispatcher::Unregister(block);
                }
            }
            if (!block.done) Dispatcher::Unregister(block);
        }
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
    DispatchGuard guard;
    set_ = true;
    WakeWaiters();
    return true;
}

bool EventObject::Reset() {
    DispatchGuard guard;
    set_ = false;
    return true;
}

bool EventObject::Pulse() {
    DispatchGuard guard;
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
    DispatchGuard guard;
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
    DispatchGuard guard;
    WaitingThread& self = Self();
    if (IsSignalledFor(self)) Acquire(self);
}

bool MutexObject::OwnedByCaller() const {
    DispatchGuard guard;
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
        DispatchGuard guard;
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
    {
        std::lock_guard<std::mutex> guard(DispatcherMutex());
        left.swap(owned);
        for (MutexObject* mutex : left) mutex->AbandonLocked();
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
