#include "OwCommon.h"

#include <cstring>

#include "OrbalHost.h"
#include "plat/host.h"
#include "OwPeer.h"
#include "OwTCPLink.h"

using OrbalWire::Impl::CompletionSink;

namespace {

thread_local uint32_t t_lastError = 0;

CompletionSink OldPoolSink(void* pool, XIOCompletionCallback dispatch) {
    CompletionSink sink;
    sink.pool = pool;
    sink.callback = dispatch;
    sink.bind = [](void* p, int socket, XIOCompletionCallback cb) {
        return XBindCompletionCallback(p, socket, cb) == 1;
    };
    sink.queue = [](void* p, XIOCompletionCallback cb, uint32_t error, uint32_t bytes, void* overlapped) {
        return XQueueWorkItem(p, cb, error, bytes, overlapped) == 1;
    };
    return sink;
}

class OwAsyncIOEngine : public IOwAsyncIOEngine {
public:
    explicit OwAsyncIOEngine(std::unique_ptr<OrbalWire::Impl::IAsyncIOThread> engine) : engine_(std::move(engine)) {}
    OrbalWire::Impl::IAsyncIOThread& Engine() override { return *engine_; }

private:
    std::unique_ptr<OrbalWire::Impl::IAsyncIOThread> engine_;
};

}  // namespace

uint32_t OwGetLastError() { return t_lastError; }
void OwSetLastError(uint32_t code) { t_lastError = code; }

int OwPlatformClass() { return OrbalHost::IsWindows2000() ? 1 : 2; }

std::unique_ptr<IOwAsyncIOEngine> OwCreateAsyncIOEngine(int platformClass, void* pool,
                                                        XIOCompletionCallback dispatch) {
    if (platformClass != 1 && platformClass != 2) return OwFail(OwError::kInvalid, nullptr);
    try {
        const CompletionSink sink = OldPoolSink(pool, dispatch);
        auto engine = std::make_unique<OwAsyncIOEngine>(platformClass == 1
                                                            ? OrbalWire::Impl::MakeCompletionPortEngine(sink)
                                                            : OrbalWire::Impl::MakeEventSelectEngine(sink));
        OwSetLastError(OwError::kSuccess);
        return engine;
    } catch (const std::bad_alloc&) {
        return OwFail(OwError::kOutOfMemory, nullptr);
    } catch (...) {
        return OwFail(OwError::kCreateFailed, nullptr);
    }
}

OwIOContext::OwIOContext(int threadCount, XIOCompletionCallback dispatch) {
    pool_ = threadCount > 0 ? XCreateThreadPool(static_cast<uint32_t>(threadCount)) : nullptr;
    if (pool_ == nullptr) throw std::runtime_error("OwIOContext: no thread pool");
    engine_ = OwCreateAsyncIOEngine(OwPlatformClass(), pool_, dispatch);
    if (!engine_) {
        XDestroyThreadPool(pool_);
        throw std::runtime_error("OwIOContext: no engine");
    }
}

OwIOContext::~OwIOContext() {
    // The workers finish the work queued so far before the engine goes.
    XDestroyThreadPool(pool_);
    engine_.reset();
}

OwTCPContext::OwTCPContext(int threadCount) : OwIOContext(threadCount, OwTCPDispatch) {}

uint32_t OwIssue(OrbalWire::Impl::IAsyncIOThread& engine, int socket, OrbalWire::Impl::AsyncResult* record,
                 const OrbalWire::Impl::IoRequest& request, bool retryReset) {
    if (!engine.Begin(socket, record, request)) return OwError::kEngineRefused;
    for (int attempt = 0; engine.Issue(socket, record, request) != 0; ++attempt) {
        if (!retryReset || plat::GetLastError() != plat::ioerr::kWsaEconnreset || attempt == 16) {
            engine.Cancel(socket, record, request.kind);
            return OwError::kSocketCall;
        }
    }
    return OwError::kSuccess;
}

namespace {

bool Queue(OwTCPContext& context, OwAsyncResultTCP* record) {
    context.Queued().Raise();
    if (XQueueWorkItem(context.Pool(), OwTCPDispatch, 0, 0xFFFFFFFF, record->Overlapped()) == 1) return true;
    context.Queued().Lower();
    return false;
}

}  // namespace

bool OwTCPContext::QueueAccepted(int socket) {
    auto& records = XObjectPool<OwAsyncResultTCP>::Instance();
    OwAsyncResultTCP* record = records.Alloc(OwAsyncResultTCP::kAccepted, socket, this);
    if (record == nullptr) return false;
    if (Queue(*this, record)) return true;
    records.Free(record);
    return false;
}

bool OwTCPContext::QueueConnect(int socket, IOwPeer* peer) {
    auto& records = XObjectPool<OwAsyncResultTCP>::Instance();
    OwAsyncResultTCP* record = records.Alloc(OwAsyncResultTCP::kConnect, socket, this);
    if (record == nullptr) {
        OwDestroyPeer(peer);
        return false;
    }
    record->peer = peer;
    if (Queue(*this, record)) return true;
    records.Free(record);
    OwDestroyPeer(peer);
    return false;
}

plat::SockAddrIn OwAddress(const char* host, uint16_t port) {
    OwPeer peer;
    peer.Set(host, port, plat::kAfInet);
    return peer.Sys();
}

// ---- OwPeer ----

static_assert(sizeof(OwSocketAddress) == sizeof(plat::SockAddrIn));

plat::SockAddrIn& OwPeer::Sys() { return *reinterpret_cast<plat::SockAddrIn*>(&address_); }

void OwPeer::SetRaw(uint32_t address, uint16_t port, uint16_t family) {
    address_.family = family;
    address_.port = port;
    address_.address = address;
}

uint16_t OwPeer::Set(const char* host, uint16_t port, uint16_t family) {
    const bool any = host == nullptr || host[0] == '\0' || std::strcmp(host, "0.0.0.0") == 0;
    address_.family = family;
    address_.address = any ? 0 : plat::ParseIPv4(host);
    address_.port = plat::HostToNet16(port);
    return address_.port;
}

void OwPeer::Assign(const OwSocketAddress* source) {
    if (source != nullptr) address_ = *source;
}

IOwPeer* OwCreatePeer() {
    try {
        IOwPeer* peer = XObjectPool<OwPeer>::Instance().Alloc();
        return peer != nullptr ? OwFail(OwError::kSuccess, peer) : OwFail(OwError::kOutOfMemory, nullptr);
    } catch (const std::bad_alloc&) {
        return OwFail(OwError::kOutOfMemory, nullptr);
    }
}

void OwDestroyPeer(IOwPeer* peer) {
    if (peer == nullptr) return OwSetLastError(OwError::kInvalid);
    XObjectPool<OwPeer>::Instance().Free(static_cast<OwPeer*>(peer));
    OwSetLastError(OwError::kSuccess);
}
