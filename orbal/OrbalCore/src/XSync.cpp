#include "OrbalCore/XSync.h"

#include <algorithm>
#include <string>
#include <vector>

#include "OrbalCore/Threading.h"
#include "OrbalHost.h"
#include "XText.h"
#include "plat/host.h"
#include "plat/sync.h"

namespace {

using OrbalCore::XImpl::Utf8FromUtf16;

// A wide name in the platform's text; null stays null (an unnamed object).
struct NarrowName {
    explicit NarrowName(const char16_t* wide) : isNull(wide == nullptr), text(Utf8FromUtf16(wide)) {}
    const char* get() const { return isNull ? nullptr : text.c_str(); }
    bool isNull;
    std::string text;
};

// A temporary owning reference to a raw handle the caller keeps open.
plat::Handle Borrowed(void* raw) { return plat::Handle::Borrow(raw); }

uint32_t WaitRaw(void* raw, uint32_t milliseconds) {
    if (raw == nullptr) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return XWAIT_FAILED;
    }
    return plat::WaitOne(Borrowed(raw), milliseconds);
}

// Mutexes and semaphores: owned on success and on abandonment.
int LockTaken(void* raw, uint32_t milliseconds) {
    const uint32_t result = WaitRaw(raw, milliseconds);
    return result == XWAIT_OBJECT_0 || result == XWAIT_ABANDONED_0 ? 1 : 0;
}

template <class Op>
int OnRaw(void* raw, Op op) {
    if (raw == nullptr) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return 0;
    }
    return op(Borrowed(raw)) ? 1 : 0;
}

}  // namespace

int XIsWindows2000() { return OrbalHost::IsWindows2000() ? 1 : 0; }

// ---------------------------------------------------------------------------
// XCriticalSection

XCriticalSection::XCriticalSection(uint32_t spinCount)
    : section_(new OrbalCore::Threading::CriticalSection(spinCount)) {}

XCriticalSection::~XCriticalSection() { delete section_; }

void XCriticalSection::Enter() { section_->Enter(); }

void XCriticalSection::Leave() { section_->Leave(); }

int XCriticalSection::TryEnter() { return section_->TryEnter() ? 1 : 0; }

int XCriticalSection::Lock(uint32_t /*milliseconds*/) {
    section_->Enter();
    return 1;
}

int XCriticalSection::Unlock() {
    section_->Leave();
    return 1;
}

XCriticalSection::operator XSystemCriticalSection*() { return nullptr; }

void XCriticalSection::Attach(XSystemCriticalSection* /*section*/) {}

XSystemCriticalSection XCriticalSection::Detach() { return XSystemCriticalSection{}; }

// ---------------------------------------------------------------------------
// XWaitableObject

XWaitableObject::XWaitableObject() : handle_(nullptr) {}

XWaitableObject::~XWaitableObject() {
    // Not through the virtual slot: the subclass part is gone already.
    XWaitableObject::Close();
}

void XWaitableObject::Close() {
    if (handle_ == nullptr) return;
    plat::CloseRawHandle(handle_);
    handle_ = nullptr;
}

void XWaitableObject::Attach(void* handle) {
    Close();
    handle_ = handle;
}

void* XWaitableObject::Detach() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
}

int XWaitableObject::IsOpen() const { return handle_ != nullptr ? 1 : 0; }

void* XWaitableObject::GetHandle() const { return handle_; }

uint32_t XWaitableObject::Wait(uint32_t milliseconds) { return WaitRaw(handle_, milliseconds); }

int XWaitableObject::Hold(void* handle) {
    handle_ = handle;
    return handle_ != nullptr ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Mutexes, semaphores and events. Every Create and Open closes the handle
// held first (through the virtual Close), then holds what the platform gave;
// the platform's last error stays for the caller.

#define X_CLOSE_THEN(make) (Close(), Hold(make))

int XMutexA::Create(int initiallyOwned, const char* name, void* /*securityAttributes*/) {
    return X_CLOSE_THEN(plat::CreateMutex(initiallyOwned != 0, name).Detach());
}

int XMutexA::Open(const char* name, uint32_t /*desiredAccess*/, int /*inherit*/) {
    return X_CLOSE_THEN(plat::OpenMutex(name).Detach());
}

int XMutexA::Release() { return OnRaw(GetHandle(), [](const plat::Handle& h) { return plat::ReleaseMutex(h); }); }

int XMutexA::Lock(uint32_t milliseconds) { return LockTaken(GetHandle(), milliseconds); }

int XMutexA::Unlock() { return Release(); }

int XMutexW::Create(int initiallyOwned, const char16_t* name, void* /*securityAttributes*/) {
    const NarrowName narrow(name);
    return X_CLOSE_THEN(plat::CreateMutex(initiallyOwned != 0, narrow.get()).Detach());
}

int XMutexW::Open(const char16_t* name, uint32_t /*desiredAccess*/, int /*inherit*/) {
    const NarrowName narrow(name);
    return X_CLOSE_THEN(plat::OpenMutex(narrow.get()).Detach());
}

int XMutexW::Release() { return OnRaw(GetHandle(), [](const plat::Handle& h) { return plat::ReleaseMutex(h); }); }

int XMutexW::Lock(uint32_t milliseconds) { return LockTaken(GetHandle(), milliseconds); }

int XMutexW::Unlock() { return Release(); }

int XSemaphoreA::Create(int initialCount, int maximumCount, const char* name, void* /*securityAttributes*/) {
    return X_CLOSE_THEN(plat::CreateSemaphore(initialCount, maximumCount, name).Detach());
}

int XSemaphoreA::Open(const char* name, uint32_t /*desiredAccess*/, int /*inherit*/) {
    return X_CLOSE_THEN(plat::OpenSemaphore(name).Detach());
}

int XSemaphoreA::Release(int32_t count, int32_t* previous) {
    return OnRaw(GetHandle(), [&](const plat::Handle& h) { return plat::ReleaseSemaphore(h, count, previous); });
}

int XSemaphoreA::Lock(uint32_t milliseconds) { return LockTaken(GetHandle(), milliseconds); }

int XSemaphoreA::Unlock() { return Release(1, nullptr); }

int XSemaphoreW::Create(int initialCount, int maximumCount, const char16_t* name, void* /*securityAttributes*/) {
    const NarrowName narrow(name);
    return X_CLOSE_THEN(plat::CreateSemaphore(initialCount, maximumCount, narrow.get()).Detach());
}

int XSemaphoreW::Open(const char16_t* name, uint32_t /*desiredAccess*/, int /*inherit*/) {
    const NarrowName narrow(name);
    return X_CLOSE_THEN(plat::OpenSemaphore(narrow.get()).Detach());
}

int XSemaphoreW::Release(int32_t count, int32_t* previous) {
    return OnRaw(GetHandle(), [&](const plat::Handle& h) { return plat::ReleaseSemaphore(h, count, previous); });
}

int XSemaphoreW::Lock(uint32_t milliseconds) { return LockTaken(GetHandle(), milliseconds); }

int XSemaphoreW::Unlock() { return Release(1, nullptr); }

// Events take a lock only when the wait itself succeeded.
#define X_EVENT_OPERATIONS(Class)                                                                        \
    int Class::Set() { return OnRaw(GetHandle(), [](const plat::Handle& h) { return plat::SetEvent(h); }); } \
    int Class::Reset() {                                                                                 \
        return OnRaw(GetHandle(), [](const plat::Handle& h) { return plat::ResetEvent(h); });            \
    }                                                                                                    \
    int Class::Pulse() {                                                                                 \
        return OnRaw(GetHandle(), [](const plat::Handle& h) { return plat::PulseEvent(h); });            \
    }                                                                                                    \
    int Class::Lock(uint32_t milliseconds) { return WaitRaw(GetHandle(), milliseconds) == XWAIT_OBJECT_0 ? 1 : 0; } \
    int Class::Unlock() { return 1; }

int XEventA::Create(int manualReset, int initiallySet, const char* name, void* /*securityAttributes*/) {
    return X_CLOSE_THEN(plat::CreateEvent(manualReset != 0, initiallySet != 0, name).Detach());
}

int XEventA::Open(const char* name, uint32_t /*desiredAccess*/, int /*inherit*/) {
    return X_CLOSE_THEN(plat::OpenEvent(name).Detach());
}

X_EVENT_OPERATIONS(XEventA)

int XEventW::Create(int manualReset, int initiallySet, const char16_t* name, void* /*securityAttributes*/) {
    const NarrowName narrow(name);
    return X_CLOSE_THEN(plat::CreateEvent(manualReset != 0, initiallySet != 0, narrow.get()).Detach());
}

int XEventW::Open(const char16_t* name, uint32_t /*desiredAccess*/, int /*inherit*/) {
    const NarrowName narrow(name);
    return X_CLOSE_THEN(plat::OpenEvent(narrow.get()).Detach());
}

X_EVENT_OPERATIONS(XEventW)

#undef X_EVENT_OPERATIONS
#undef X_CLOSE_THEN

// ---------------------------------------------------------------------------
// XRWCriticalSection

struct XRWCriticalSection::State {
    XEventA noReaders;  // set while no reader holds the lock
    XMutexA writer;     // held by a writer from its request to its unlock
    XCriticalSection countLock{4000};
    int32_t readers = 0;
};

XRWCriticalSection::XRWCriticalSection() : state_(nullptr) {}

XRWCriticalSection::~XRWCriticalSection() { Destroy(); }

int XRWCriticalSection::Create() {
    Destroy();
    State* state = new State;
    if (!state->noReaders.Create(1, 1, nullptr, nullptr) || !state->writer.Create(0, nullptr, nullptr)) {
        delete state;
        return 0;
    }
    state_ = state;
    return 1;
}

int XRWCriticalSection::Destroy() {
    delete state_;
    state_ = nullptr;
    return 1;
}

namespace {

// Before Create (or after Destroy) there is nothing to lock: 0, last error 6.
bool MissingState(const void* state) {
    if (state != nullptr) return false;
    plat::SetLastError(plat::err::kInvalidHandle);
    return true;
}

}  // namespace

int XRWCriticalSection::LockReader(uint32_t milliseconds) {
    if (MissingState(state_) || !state_->writer.Lock(milliseconds)) return 0;
    state_->countLock.Enter();
    if (state_->readers++ == 0) state_->noReaders.Reset();
    state_->countLock.Leave();
    state_->writer.Release();
    return 1;
}

int XRWCriticalSection::UnlockReader() {
    if (MissingState(state_)) return 0;
    int result = 1;
    state_->countLock.Enter();
    if (--state_->readers == 0) result = state_->noReaders.Set();
    state_->countLock.Leave();
    return result;
}

int XRWCriticalSection::LockWriter(uint32_t milliseconds) {
    if (MissingState(state_) || !state_->writer.Lock(milliseconds)) return 0;
    if (state_->noReaders.Wait(milliseconds) == XWAIT_OBJECT_0) return 1;
    state_->writer.Release();
    return 0;
}

int XRWCriticalSection::UnlockWriter() { return MissingState(state_) ? 0 : state_->writer.Release(); }

// ---------------------------------------------------------------------------
// XLock and XRWLock keep the same locked flag over different targets.

namespace {

// 0 without a target; else takes the lock and keeps the result as the flag.
template <class Target, class Take>
int LockTarget(Target* target, int& locked, Take take) {
    if (target == nullptr) return 0;
    locked = take();
    return locked;
}

// 0 without a target; else releases when locked; 1 when now unlocked.
template <class Target, class Give>
int UnlockTarget(Target* target, int& locked, Give give) {
    if (target == nullptr) return 0;
    if (locked) locked = !give();
    return locked ? 0 : 1;
}

template <class Target>
void AttachTarget(Target*& held, int& locked, Target* target) {
    held = target;
    locked = target != nullptr ? 1 : 0;
}

template <class Target>
Target* DetachTarget(Target*& held, int& locked) {
    Target* target = held;
    held = nullptr;
    locked = 0;
    return target;
}

}  // namespace

XLock::XLock(XSyncObject& object, uint32_t milliseconds) : XLock(&object, milliseconds) {}

XLock::XLock(XSyncObject* object, uint32_t milliseconds) : object_(object), locked_(0) {
    if (object_ != nullptr) locked_ = object_->Lock(milliseconds);
}

XLock::~XLock() {
    if (object_ != nullptr && locked_) object_->Unlock();
}

int XLock::Lock(uint32_t milliseconds) {
    return LockTarget(object_, locked_, [&] { return object_->Lock(milliseconds); });
}

int XLock::Unlock() {
    return UnlockTarget(object_, locked_, [&] { return object_->Unlock(); });
}

int XLock::IsLocked() const { return locked_; }

void XLock::Attach(XSyncObject* object) { AttachTarget(object_, locked_, object); }

XSyncObject* XLock::Detach() { return DetachTarget(object_, locked_); }

XRWLock::XRWLock(XRWCriticalSection& section, int writer, uint32_t milliseconds)
    : XRWLock(&section, writer, milliseconds) {}

XRWLock::XRWLock(XRWCriticalSection* section, int writer, uint32_t milliseconds)
    : section_(section), writer_(writer), locked_(0) {
    Lock(milliseconds);
}

XRWLock::~XRWLock() {
    if (section_ != nullptr && locked_) Unlock();
}

int XRWLock::Lock(uint32_t milliseconds) {
    return LockTarget(section_, locked_, [&] {
        return writer_ ? section_->LockWriter(milliseconds) : section_->LockReader(milliseconds);
    });
}

int XRWLock::Unlock() {
    return UnlockTarget(section_, locked_, [&] { return writer_ ? section_->UnlockWriter() : section_->UnlockReader(); });
}

int XRWLock::IsLocked() const { return locked_; }

void XRWLock::Attach(XRWCriticalSection* section, int writer) {
    writer_ = writer;
    AttachTarget(section_, locked_, section);
}

XRWCriticalSection* XRWLock::Detach() { return DetachTarget(section_, locked_); }

// ---------------------------------------------------------------------------
// XWaitableCollection

namespace {
constexpr uint32_t kMsgWaitAll = 0x0001;    // MWMO_WAITALL
constexpr uint32_t kMsgAlertable = 0x0002;  // MWMO_ALERTABLE
}  // namespace

struct XWaitableCollection::State {
    std::vector<void*> handles;  // in the order added, at most 64
};

XWaitableCollection::XWaitableCollection() : state_(new State) {}

XWaitableCollection::~XWaitableCollection() { delete state_; }

int XWaitableCollection::GetCount() const { return static_cast<int>(state_->handles.size()); }

int XWaitableCollection::Add(void* handle) {
    std::vector<void*>& handles = state_->handles;
    if (std::find(handles.begin(), handles.end(), handle) != handles.end()) return 1;
    if (handles.size() >= static_cast<size_t>(XMAXIMUM_WAIT_OBJECTS)) return 0;
    handles.push_back(handle);
    return 1;
}

void XWaitableCollection::Remove(void* handle) {
    std::vector<void*>& handles = state_->handles;
    const auto found = std::find(handles.begin(), handles.end(), handle);
    if (found != handles.end()) handles.erase(found);
}

uint32_t XWaitableCollection::WaitEx(int alertable, int waitAll, uint32_t milliseconds) {
    const std::vector<void*>& handles = state_->handles;
    if (handles.empty()) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return XWAIT_FAILED;
    }
    return plat::WaitManyRaw(handles.data(), handles.size(), waitAll != 0, milliseconds, alertable != 0);
}

uint32_t XWaitableCollection::Wait(int waitAll, uint32_t milliseconds) { return WaitEx(0, waitAll, milliseconds); }

uint32_t XWaitableCollection::MsgWait(uint32_t /*wakeMask*/, int waitAll, uint32_t milliseconds) {
    return WaitEx(0, waitAll, milliseconds);
}

uint32_t XWaitableCollection::MsgWaitEx(uint32_t flags, uint32_t /*wakeMask*/, uint32_t milliseconds) {
    return WaitEx((flags & kMsgAlertable) != 0, (flags & kMsgWaitAll) != 0, milliseconds);
}
