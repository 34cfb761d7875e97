// The completion port under a thread pool: the platform's port on current
// systems, an emulation (queue, event, critical section) on the legacy
// generation, which cannot take sockets.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "OrbalCore/ThreadPool.h"
#include "OrbalCore/Threading.h"
#include "plat/host.h"
#include "plat/ioport.h"

namespace OrbalCore::ThreadPoolImpl {

// Markers in the bytes field of a packet; any other value is the byte count
// of a completed operation on a bound socket.
inline constexpr uint32_t kQuitPacket = 0xFFFFFFFF;      // key 0, overlapped null
inline constexpr uint32_t kWorkItemPacket = 0xFFFFFFFE;  // key WorkItemCallback, overlapped its argument
inline constexpr uint32_t kIOWorkItemPacket = 0xFFFFFFFD;  // key WorkItemRecord*, overlapped null

// An I/O-style work item on its way through the port.
struct WorkItemRecord {
    ThreadPool::IOWorkItemCallback callback;
    uint32_t first;
    uint32_t second;
    void* pointer;
};

class IIOCompletionPort {
public:
    virtual ~IIOCompletionPort() = default;
    // Sends the completions of `handle` to this port with `key`.
    virtual bool Associate(intptr_t handle, uintptr_t key) = 0;
    // Whether the port offers `feature`; the emulation offers nothing.
    virtual bool Supports(uint32_t feature) = 0;
    virtual bool Post(uint32_t bytes, uintptr_t key, void* overlapped) = 0;
    // False with *overlapped null: the port failed or nothing came in time;
    // false with it set: that operation failed (Windows last error).
    virtual bool Get(uint32_t* bytes, uintptr_t* key, void** overlapped, uint32_t timeoutMs) = 0;
};

class IOCompletionPortNT final : public IIOCompletionPort {
public:
    // No limit from the port itself: the number of workers is the limit.
    IOCompletionPortNT() : port_(plat::IoPort::kNoLimit) {}
    bool Associate(intptr_t handle, uintptr_t key) override;
    bool Supports(uint32_t feature) override;
    bool Post(uint32_t bytes, uintptr_t key, void* overlapped) override;
    bool Get(uint32_t* bytes, uintptr_t* key, void** overlapped, uint32_t timeoutMs) override;

private:
    plat::IoPort port_;
};

class IOCompletionPortWin98 final : public IIOCompletionPort {
public:
    bool Associate(intptr_t handle, uintptr_t key) override;
    bool Supports(uint32_t feature) override;
    bool Post(uint32_t bytes, uintptr_t key, void* overlapped) override;
    bool Get(uint32_t* bytes, uintptr_t* key, void** overlapped, uint32_t timeoutMs) override;

private:
    struct Entry {
        uintptr_t key;
        uint32_t bytes;
        void* overlapped;
    };
    Threading::AutoResetEvent event_;
    Threading::CriticalSection lock_{4000};
    std::deque<Entry> queue_;
};

// A null handle, or the invalid handle in its pointer-wide or 32-bit form.
inline bool IsInvalidHandle(intptr_t handle) {
    return handle == 0 || handle == -1 || handle == static_cast<intptr_t>(0xFFFFFFFFu);
}

// The port of the running OS generation.
std::unique_ptr<IIOCompletionPort> CreateCompletionPort();

// Fills a WorkItemRecord and posts it; the record is freed again when the port
// refuses it (nothing else would ever free it).
bool PostIOWorkItem(IIOCompletionPort& port, ThreadPool::IOWorkItemCallback callback, uint32_t first,
                    uint32_t second, void* pointer);

// Hands the keys of `recordMarker` packets still queued when the workers have
// gone to release(key), so their records are not lost; nothing runs.
template <class Release>
void DrainCompletionPort(IIOCompletionPort& port, uint32_t recordMarker, Release&& release) {
    uint32_t bytes;
    uintptr_t key;
    void* overlapped;
    for (;;) {
        const bool ok = port.Get(&bytes, &key, &overlapped, 0);
        if (!ok && overlapped == nullptr) return;
        if (ok && bytes == recordMarker && key != 0) release(key);
    }
}

// A worker's loop: takes packets until a quit packet or a failure of the port
// itself. Work items and completions run as around(call); packets marked
// `recordMarker` go to record(key) (the caller's I/O-style work items). A
// failed operation reaches its key callback with the port's Windows error.
template <class Around, class Record>
void ServeCompletionPort(IIOCompletionPort& port, uint32_t recordMarker, Around&& around, Record&& record) {
    using IOCallback = ThreadPool::IOWorkItemCallback;
    for (;;) {
        uint32_t bytes = 0;
        uintptr_t key = 0;
        void* overlapped = nullptr;
        if (!port.Get(&bytes, &key, &overlapped, Threading::kInfinite)) {
            if (overlapped == nullptr) return;
            if (key != 0) {
                const uint32_t error = plat::GetLastError();
                around([&] { reinterpret_cast<IOCallback>(key)(error, bytes, overlapped); });
            }
            continue;
        }
        if (bytes == kQuitPacket) return;
        if (key == 0) continue;
        if (bytes == kWorkItemPacket) {
            around([&] { reinterpret_cast<ThreadPool::WorkItemCallback>(key)(overlapped); });
        } else if (bytes == recordMarker) {
            record(key);
        } else {
            around([&] { reinterpret_cast<IOCallback>(key)(0, bytes, overlapped); });
        }
    }
}

}  // namespace OrbalCore::ThreadPoolImpl
