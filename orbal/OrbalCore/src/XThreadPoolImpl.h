// The object behind the old generation's opaque pool pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "CompletionPort.h"
#include "OrbalCore/Threading.h"
#include "OrbalCore/XThreadPool.h"
#include "XObjectPool.h"

namespace OrbalCore::XImpl {

// The marker of the old generation's I/O-style items (the new generation
// uses 0xFFFFFFFD).
inline constexpr uint32_t kXIOWorkItemPacket = 0xFFFFFFFC;

struct XWorkItem {
    XIOCompletionCallback callback;
    uint32_t error;
    uint32_t bytes;
    void* overlapped;
};

// Free records kept for reuse; no limit on how many.
using XWorkItemPool = XObjectPool<XWorkItem>;

class XThreadPool {
public:
    explicit XThreadPool(std::unique_ptr<ThreadPoolImpl::IIOCompletionPort> port) : port_(std::move(port)) {}
    virtual ~XThreadPool();  // lets the queued work run, stops the workers

    // Starts up to `count` workers, stopping at the first that fails; returns
    // how many run.
    uint32_t Start(uint32_t count);
    int Size() const { return static_cast<int>(threads_.size()); }
    bool HasPort() const { return port_ != nullptr; }
    bool QueueWork(XWorkItemFunction function, void* argument);
    // A refused packet gives its record back at once.
    bool QueueIO(XIOCompletionCallback callback, uint32_t error, uint32_t bytes, void* overlapped);
    bool Bind(intptr_t handle, XIOCompletionCallback callback);
    XWorkItemPool& Records() { return records_; }

private:
    void Worker();

    std::unique_ptr<ThreadPoolImpl::IIOCompletionPort> port_;
    std::vector<std::thread> threads_;
    XWorkItemPool records_;
};

}  // namespace OrbalCore::XImpl
