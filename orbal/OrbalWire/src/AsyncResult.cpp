#include "AsyncResult.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "AsyncIOThread.h"
#include "OrbalHost.h"
#include "OrbalWire/OrbalWire.h"
#include "TestHooks.h"

namespace OrbalWire::Impl {

namespace {

// Test aids: a receive whose completion is held back, a cap on one send.
struct Hooks {
    std::atomic<bool> holdNextRecv{false};
    std::atomic<AsyncResult*> held{nullptr};  // issued, its completion not arrived yet
    std::mutex heldLock;
    AsyncResult* heldRecord = nullptr;  // arrived, waiting for another completion
    uint32_t heldBytes = 0;
    bool overtaken = false;  // another completion ran while the held one was on its way
    std::atomic<uint32_t> sendLimit{0};
    std::atomic<bool> refuseNextPost{false};
    std::atomic<bool> refuseNextIssue{false};
};
Hooks g_hooks;

void RunRecord(AsyncResult* record, uint32_t bytes) {
    record->Complete(bytes);
    delete record;
}

void Hold(AsyncResult* record) {
    std::lock_guard<std::mutex> lock(g_hooks.heldLock);
    g_hooks.overtaken = false;
    g_hooks.held = record;
}

// True when the record is the held one and was parked. A held record that
// arrives after another completion has already run is late enough: it runs
// at once, since no later completion may come to release it.
bool ParkIfHeld(AsyncResult* record, uint32_t bytes) {
    if (g_hooks.held.load() != record) return false;
    std::lock_guard<std::mutex> lock(g_hooks.heldLock);
    g_hooks.held = nullptr;
    if (std::exchange(g_hooks.overtaken, false)) return false;
    g_hooks.heldRecord = record;
    g_hooks.heldBytes = bytes;
    return true;
}

// After another record's completion has run: runs the parked record, or
// notes that the held one, still on its way, has been overtaken.
void RunParked() {
    AsyncResult* record;
    uint32_t bytes;
    {
        std::lock_guard<std::mutex> lock(g_hooks.heldLock);
        if (g_hooks.held.load() != nullptr) g_hooks.overtaken = true;
        record = std::exchange(g_hooks.heldRecord, nullptr);
        bytes = g_hooks.heldBytes;
    }
    if (record != nullptr) RunRecord(record, bytes);
}

}  // namespace

namespace TestHooks {
void HoldNextRecv() { g_hooks.holdNextRecv = true; }
void LimitNextSend(uint32_t bytes) { g_hooks.sendLimit = bytes; }
void RefuseNextPost() { g_hooks.refuseNextPost = true; }
void RefuseNextIssue() { g_hooks.refuseNextIssue = true; }
}  // namespace TestHooks

AsyncResult::AsyncResult(int socket) : socket_(socket) {
    if (socket == -1) throw std::invalid_argument("AsyncResult: invalid socket");
    overlapped_.user = this;
}

AsyncResult::~AsyncResult() = default;

AsyncResult* AsyncResult::FromOverlapped(void* overlapped) {
    if (overlapped == nullptr) return nullptr;
    return static_cast<AsyncResult*>(static_cast<plat::IoOverlapped*>(overlapped)->user);
}

void CompleteAsyncResult(uint32_t, uint32_t bytes, void* overlapped) {
    AsyncResult* record = AsyncResult::FromOverlapped(overlapped);
    if (record == nullptr) return;
    if (ParkIfHeld(record, bytes)) return;
    RunRecord(record, bytes);
    RunParked();
}

bool PostAsyncResult(OrbalCore::ThreadPool::_THandle* pool, AsyncResult* record, uint32_t bytes) {
    if (g_hooks.refuseNextPost.exchange(false)) return false;
    return OrbalCore::ThreadPool::QueueWorkItem(pool, CompleteAsyncResult, 0, bytes, record->Overlapped());
}

namespace {
// A failed operation still completes (with 0 bytes) on the pool; when even
// that is refused, the record is abandoned and destroyed: completing it here
// could take the object's locks out of order.
void PostFailure(OrbalCore::ThreadPool::_THandle* pool, AsyncResult* record) {
    if (PostAsyncResult(pool, record, 0)) return;
    record->Abandon();
    delete record;
}
}  // namespace

uint32_t IssueOverlapped(AsyncIOContext& context, AsyncResult* record, IoRequest request) {
    if (request.kind == IoKind::kRecv && g_hooks.holdNextRecv.exchange(false)) Hold(record);
    if (request.kind == IoKind::kSend) {
        if (const uint32_t limit = g_hooks.sendLimit.exchange(0); limit != 0) {
            request.length = std::min(request.length, limit);
        }
    }
    IAsyncIOThread& engine = context.Engine();
    const int socket = record->Socket();
    if (g_hooks.refuseNextIssue.exchange(false) || !engine.Begin(socket, record, request)) {
        PostFailure(context.Pool(), record);
        return ErrorCode::kEngineRefused;
    }
    if (engine.Issue(socket, record, request) != 0) {
        engine.Cancel(socket, record, request.kind);
        PostFailure(context.Pool(), record);
        return ErrorCode::kClosed;
    }
    return ErrorCode::kSuccess;
}

bool SendAtOnce(AsyncIOContext& context, AsyncResult* record, const void* bytes, uint32_t length, uint32_t* sent) {
    *sent = 0;
    // A capped or refused send is left to IssueOverlapped, which applies it.
    if (g_hooks.sendLimit.load() != 0 || g_hooks.refuseNextIssue.load()) return false;
    return context.Engine().SendNow(record->Socket(), record, bytes, length, sent);
}

uint64_t SendGatheredAtOnce(AsyncIOContext& context, int socket, const plat::IoSlice* slices, uint32_t count) {
    if (g_hooks.sendLimit.load() != 0 || g_hooks.refuseNextIssue.load()) return 0;
    const int64_t sent = context.Engine().SendGatherNow(socket, slices, count);
    return sent > 0 ? static_cast<uint64_t>(sent) : 0;
}

std::unique_ptr<AsyncIOContext> CreateAsyncIOThread(OrbalCore::ThreadPool::_THandle* pool,
                                                    OrbalCore::ThreadPool::IOWorkItemCallback callback) {
    if (pool == nullptr || callback == nullptr) throw std::invalid_argument("CreateAsyncIOThread: no pool");
    std::unique_ptr<IAsyncIOThread> engine = OrbalHost::IsWindows2000() ? MakeCompletionPortEngine(pool, callback)
                                                                        : MakeEventSelectEngine(pool, callback);
    return std::make_unique<AsyncIOContext>(pool, callback, std::move(engine));
}

}  // namespace OrbalWire::Impl
