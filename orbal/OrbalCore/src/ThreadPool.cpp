#include "OrbalCore/ThreadPool.h"

#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "CompletionPort.h"
#include "OrbalHost.h"
#include "WaitGroups.h"
#include "plat/host.h"
#include "plat/thread.h"

namespace OrbalCore::ThreadPool {

using ThreadPoolImpl::IIOCompletionPort;
using ThreadPoolImpl::WorkItemRecord;

namespace {

struct WorkerRecord {
    std::atomic<uint32_t> threadId{0};
    std::atomic<uint32_t> status{kThreadWaiting};
    _THandle* pool = nullptr;
};

}  // namespace

struct _THandle {
    std::unique_ptr<IIOCompletionPort> port;
    std::vector<std::unique_ptr<WorkerRecord>> workers;  // creation order
    std::vector<std::thread> threads;                    // same order
    std::atomic<uint32_t> started{0};                    // workers that have published their id
};

namespace {

template <class F>
void RunCallback(WorkerRecord& self, F&& call) {
    self.status.store(kThreadRunning, std::memory_order_relaxed);
    call();
    self.status.store(kThreadWaiting, std::memory_order_relaxed);
}

void ThreadPoolWorkerProc(WorkerRecord* self) {
    ThreadPoolImpl::ServeCompletionPort(
        *self->pool->port, ThreadPoolImpl::kIOWorkItemPacket,
        [self](auto&& call) { RunCallback(*self, call); },
        [self](uintptr_t key) {
            std::unique_ptr<WorkItemRecord> record(reinterpret_cast<WorkItemRecord*>(key));
            if (record->callback != nullptr) {
                RunCallback(*self, [&] { record->callback(record->first, record->second, record->pointer); });
            }
        });
}

}  // namespace

_THandle* CreateHandle(uint32_t workerCount) {
    auto pool = std::unique_ptr<_THandle>(new (std::nothrow) _THandle);
    if (!pool) return nullptr;
    try {
        pool->port = ThreadPoolImpl::CreateCompletionPort();
    } catch (const std::exception&) {
        return nullptr;
    }
    if (workerCount == 0) workerCount = OrbalHost::GetProcessorCount() + 3;
    if (workerCount > kMaxWorkers) workerCount = kMaxWorkers;

    try {
        pool->workers.reserve(workerCount);
        pool->threads.reserve(workerCount);
    } catch (const std::exception&) {
        return nullptr;
    }
    _THandle* p = pool.get();
    for (uint32_t i = 0; i < workerCount; ++i) {
        try {
            auto record = std::make_unique<WorkerRecord>();
            record->pool = p;
            WorkerRecord* raw = record.get();
            pool->threads.emplace_back([raw, p] {
                raw->threadId.store(plat::CurrentThreadId());
                p->started.fetch_add(1);
                p->started.notify_one();
                ThreadPoolWorkerProc(raw);
            });
            pool->workers.push_back(std::move(record));  // capacity reserved: cannot throw
        } catch (const std::exception&) {
            // A worker that cannot start leaves a smaller pool.
        }
    }
    // Every started worker publishes its id before the pool is handed out.
    for (uint32_t n = p->started.load(); n < pool->threads.size(); n = p->started.load()) p->started.wait(n);
    return pool.release();
}

void DestroyHandle(_THandle* pool) {
    if (pool == nullptr) return;
    // Quit packets go behind everything already queued.
    for (size_t i = 0; i < pool->threads.size(); ++i) pool->port->Post(ThreadPoolImpl::kQuitPacket, 0, nullptr);
    ThreadPoolImpl::ForEachWaitGroup(pool->threads.size(), [&](size_t first, size_t count) {
        for (size_t i = first; i < first + count; ++i) pool->threads[i].join();
    });
    // Items queued from callbacks during the shutdown never run; their records
    // must not outlive the port.
    ThreadPoolImpl::DrainCompletionPort(*pool->port, ThreadPoolImpl::kIOWorkItemPacket,
                                        [](uintptr_t key) { delete reinterpret_cast<WorkItemRecord*>(key); });
    delete pool;
}

bool QueueWorkItem(_THandle* pool, WorkItemCallback callback, void* argument) {
    if (pool == nullptr || callback == nullptr) return false;
    return pool->port->Post(ThreadPoolImpl::kWorkItemPacket, reinterpret_cast<uintptr_t>(callback), argument);
}

bool QueueWorkItem(_THandle* pool, IOWorkItemCallback callback, uint32_t first, uint32_t second, void* pointer) {
    if (pool == nullptr || callback == nullptr) return false;
    return ThreadPoolImpl::PostIOWorkItem(*pool->port, callback, first, second, pointer);
}

bool BindCompletionCallback(_THandle* pool, intptr_t handle, IOWorkItemCallback callback) {
    if (pool == nullptr || ThreadPoolImpl::IsInvalidHandle(handle) || callback == nullptr) return false;
    return pool->port->Associate(handle, reinterpret_cast<uintptr_t>(callback));
}

uint32_t GetPoolSize(_THandle* pool) {
    if (pool == nullptr) return 0xFFFFFFFF;
    return static_cast<uint32_t>(pool->workers.size());
}

bool GetThreadID(_THandle* pool, uint32_t index, uint32_t* threadId) {
    if (pool == nullptr || index >= pool->workers.size() || threadId == nullptr) return false;
    *threadId = pool->workers[index]->threadId.load();
    return true;
}

bool GetThreadStatus(_THandle* pool, uint32_t index, ThreadStatus* status) {
    if (pool == nullptr || index >= pool->workers.size() || status == nullptr) return false;
    *status = static_cast<ThreadStatus>(pool->workers[index]->status.load(std::memory_order_relaxed));
    return true;
}

}  // namespace OrbalCore::ThreadPool
