#include "OrbalCore/XThreadPool.h"

#include <new>

#include "WaitGroups.h"
#include "XThreadPoolImpl.h"
#include "plat/host.h"

namespace OrbalCore::XImpl {

using Threading::ScopedLock;

XThreadPool::~XThreadPool() {
    if (!port_) return;  // no port: no worker was ever started
    for (size_t i = 0; i < threads_.size(); ++i) port_->Post(ThreadPoolImpl::kQuitPacket, 0, nullptr);
    ThreadPoolImpl::ForEachWaitGroup(threads_.size(), [&](size_t first, size_t count) {
        for (size_t i = first; i < first + count; ++i) threads_[i].join();
    });
    threads_.clear();
    // Items queued behind the quit packets never run; keep their records.
    ThreadPoolImpl::DrainCompletionPort(*port_, kXIOWorkItemPacket, [this](uintptr_t key) {
        records_.Give(reinterpret_cast<XWorkItem*>(key));
    });
    port_.reset();
}

uint32_t XThreadPool::Start(uint32_t count) {
    try {
        threads_.reserve(count);
        for (uint32_t i = 0; i < count; ++i) threads_.emplace_back([this] { Worker(); });
    } catch (const std::exception&) {
        // Stop at the first worker that cannot start.
    }
    return static_cast<uint32_t>(threads_.size());
}

void XThreadPool::Worker() {
    ThreadPoolImpl::ServeCompletionPort(
        *port_, kXIOWorkItemPacket, [](auto&& call) { call(); },
        [this](uintptr_t key) {
            XWorkItem* record = reinterpret_cast<XWorkItem*>(key);
            if (record->callback != nullptr) record->callback(record->error, record->bytes, record->overlapped);
            records_.Give(record);
        });
}

bool XThreadPool::QueueWork(XWorkItemFunction function, void* argument) {
    return port_->Post(ThreadPoolImpl::kWorkItemPacket, reinterpret_cast<uintptr_t>(function), argument);
}

bool XThreadPool::QueueIO(XIOCompletionCallback callback, uint32_t error, uint32_t bytes, void* overlapped) {
    XWorkItem* record = records_.Take();
    if (record == nullptr) {
        plat::SetLastError(plat::err::kOutOfMemory);
        return false;
    }
    *record = XWorkItem{callback, error, bytes, overlapped};
    if (port_->Post(kXIOWorkItemPacket, reinterpret_cast<uintptr_t>(record), nullptr)) return true;
    records_.Give(record);  // refused: no worker will ever give it back
    return false;
}

bool XThreadPool::Bind(intptr_t handle, XIOCompletionCallback callback) {
    return port_->Associate(handle, reinterpret_cast<uintptr_t>(callback));
}

}  // namespace OrbalCore::XImpl

using OrbalCore::XImpl::XThreadPool;

namespace {

// The pool behind a caller's pointer when it can take work; null (error 6)
// otherwise.
XThreadPool* UsablePool(void* pool) {
    auto* p = static_cast<XThreadPool*>(pool);
    if (p == nullptr || !p->HasPort()) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return nullptr;
    }
    return p;
}

}  // namespace

void* XCreateThreadPool(uint32_t workerCount) {
    if (workerCount == 0 || workerCount > OrbalCore::ThreadPool::kMaxWorkers) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return nullptr;
    }
    std::unique_ptr<OrbalCore::ThreadPoolImpl::IIOCompletionPort> port;
    try {
        port = OrbalCore::ThreadPoolImpl::CreateCompletionPort();
    } catch (const std::exception&) {
        return nullptr;
    }
    auto* pool = new (std::nothrow) XThreadPool(std::move(port));
    if (pool == nullptr) {
        plat::SetLastError(plat::err::kOutOfMemory);
        return nullptr;
    }
    if (pool->Start(workerCount) < workerCount) {
        delete pool;
        return nullptr;
    }
    return pool;
}

int XDestroyThreadPool(void* pool) {
    if (pool == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return 0;
    }
    delete static_cast<XThreadPool*>(pool);
    return 1;
}

int XGetThreadPoolSize(void* pool) {
    if (pool == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return -1;
    }
    return static_cast<XThreadPool*>(pool)->Size();
}

int XQueueWorkItem(void* pool, XWorkItemFunction function, void* argument) {
    XThreadPool* p = UsablePool(pool);
    if (p == nullptr) return 0;
    if (function == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return 0;
    }
    return p->QueueWork(function, argument) ? 1 : 0;
}

int XQueueWorkItem(void* pool, XIOCompletionCallback callback, uint32_t error, uint32_t bytes, void* overlapped) {
    XThreadPool* p = UsablePool(pool);
    if (p == nullptr) return 0;
    if (callback == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return 0;
    }
    return p->QueueIO(callback, error, bytes, overlapped) ? 1 : 0;
}

int XBindCompletionCallback(void* pool, intptr_t handle, XIOCompletionCallback callback) {
    XThreadPool* p = UsablePool(pool);
    if (p == nullptr) return 0;
    if (OrbalCore::ThreadPoolImpl::IsInvalidHandle(handle) || callback == nullptr) {
        plat::SetLastError(plat::err::kInvalidHandle);
        return 0;
    }
    return p->Bind(handle, callback) ? 1 : 0;
}
