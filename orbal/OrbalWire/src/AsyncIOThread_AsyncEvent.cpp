// The event-select engine of the legacy generation, whose pool cannot take
// sockets: one thread per I/O context polls the sockets of the registered
// operations and a wake descriptor, carries each operation out when its
// socket is ready, and queues its completion to the pool as (error, bytes,
// record), the arguments a completion port would deliver.
//
// At most 62 operations are registered at once: the Windows build waited on one
// event per operation plus two of its own in a single 64-handle wait, and
// callers rely on the refusal (0x03010005) beyond that.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "AsyncIOThread.h"
#include "OrbalCore/Thread.h"
#include "OrbalCore/Threading.h"
#include "plat/host.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

namespace {

using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

constexpr size_t kWaitSlots = 64;
constexpr size_t kOwnSlots = 2;
constexpr size_t kMaxEntries = kWaitSlots - kOwnSlots;

bool IsRead(IoKind kind) { return kind == IoKind::kRecv || kind == IoKind::kRecvFrom; }

class EventSelectThread : public OrbalCore::Threading::Thread {
public:
    explicit EventSelectThread(const CompletionSink& sink) : sink_(sink), wake_(plat::WakeOpen()) {
        if (wake_ < 0) throw std::runtime_error("AsyncIOThread_AsyncEvent: no wake descriptor");
        if (!Start()) {
            plat::WakeClose(wake_);
            throw std::runtime_error("AsyncIOThread_AsyncEvent: thread not started");
        }
    }

    ~EventSelectThread() override {
        stopping_ = true;
        plat::WakeSet(wake_);
        Stop();
        plat::WakeClose(wake_);
    }

    bool Register(int socket, AsyncResult* record, const IoRequest& request) {
        ScopedLock<CriticalSection> guard(lock_);
        if (entries_.size() >= kMaxEntries) return false;
        entries_.push_back(Entry{socket, record, request});
        return true;
    }

    bool Arm(int socket, AsyncResult* record, IoKind kind) {
        ScopedLock<CriticalSection> guard(lock_);
        auto it = Find(socket, record, kind);
        if (it == entries_.end()) {
            plat::SetLastError(plat::ioerr::kWsaEinval);
            return false;
        }
        it->armed = true;
        plat::WakeSet(wake_);
        return true;
    }

    bool Drop(int socket, AsyncResult* record, IoKind kind) {
        ScopedLock<CriticalSection> guard(lock_);
        plat::WakeSet(wake_);
        auto it = Find(socket, record, kind);
        if (it == entries_.end()) return false;
        entries_.erase(it);
        return true;
    }

    // A send that finds no earlier send of its socket waiting goes at once,
    // as far as the socket takes it; when all of it went, its completion is
    // queued as the thread would have queued it.
    bool SendNow(int socket, AsyncResult* record, const char* bytes, uint32_t length, uint32_t* sent) {
        ScopedLock<CriticalSection> guard(lock_);
        *sent = 0;
        for (const Entry& e : entries_)
            if (e.socket == socket && !IsRead(e.request.kind)) return false;
        while (*sent < length) {
            const int n = plat::SocketSend(socket, bytes + *sent, length - *sent, false);
            if (n <= 0) return false;  // the rest waits for room, or fails as a registered send
            *sent += static_cast<uint32_t>(n);
        }
        // A pool that refuses the completion is going away: nothing waits for it.
        sink_.Queue(0, length, record->Overlapped());
        return true;
    }

    // The socket is about to be closed: its operations end now, as closing
    // it would end them, before its descriptor number can be reused.
    void AbortSocket(int socket) {
        ScopedLock<CriticalSection> guard(lock_);
        for (size_t i = 0; i < entries_.size();) {
            if (entries_[i].socket == socket) {
                Finish(i, plat::ioerr::kOperationAborted, entries_[i].done);
            } else {
                ++i;
            }
        }
        plat::WakeSet(wake_);
    }

protected:
    void Run() override {
        SetThreadName("AsyncIOThread_AsyncEvent");
        std::vector<plat::PollItem> items;
        while (!stopping_ && !Terminated()) {
            {
                ScopedLock<CriticalSection> guard(lock_);
                items.assign(1, plat::PollItem{wake_, plat::kPollIn});
                for (const Entry& e : entries_) {
                    if (e.armed) items.push_back({e.socket, IsRead(e.request.kind) ? plat::kPollIn : plat::kPollOut});
                }
            }
            if (plat::SocketPoll(items.data(), items.size(), -1) < 0 &&
                plat::GetLastError() != plat::ioerr::kWsaEintr) {
                break;
            }
            plat::WakeDrain(wake_);
            if (stopping_) break;
            ScopedLock<CriticalSection> guard(lock_);
            RunEntries();
        }
        ScopedLock<CriticalSection> guard(lock_);
        while (!entries_.empty()) Finish(0, plat::ioerr::kOperationAborted, 0);
    }

private:
    struct Entry {
        int socket;
        AsyncResult* record;
        IoRequest request;
        uint32_t done = 0;
        bool armed = false;
    };

    std::vector<Entry>::iterator Find(int socket, AsyncResult* record, IoKind kind) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.socket == socket && e.record == record && e.request.kind == kind;
        });
    }

    // Removes entry i and queues its completion.
    void Finish(size_t i, uint32_t error, uint32_t bytes) {
        AsyncResult* record = entries_[i].record;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        sink_.Queue(error, bytes, record->Overlapped());
    }

    // Carries the operation as far as it goes now: 0 finished, the Winsock
    // code of a failure, or kWsaEwouldblock while its socket is not ready.
    static uint32_t Attempt(Entry& e) {
        IoRequest& r = e.request;
        char* data = static_cast<char*>(r.buffer);
        int n = -1;
        switch (r.kind) {
        case IoKind::kRecv: n = plat::SocketRecv(e.socket, data, r.length, false); break;
        case IoKind::kRecvFrom: {
            // One byte more than asked tells a datagram longer than the
            // buffer: it finishes cut, with kMoreData, as on the completion
            // port, so that a reader can drop it rather than take it whole.
            thread_local std::vector<char> scratch;
            if (scratch.size() < static_cast<size_t>(r.length) + 1) scratch.resize(static_cast<size_t>(r.length) + 1);
            n = plat::SocketRecvFrom(e.socket, scratch.data(), r.length + 1, static_cast<plat::SockAddrIn*>(r.address),
                                     false);
            if (n >= 0 && r.addressLength != nullptr) *r.addressLength = sizeof(plat::SockAddrIn);
            if (n > static_cast<int>(r.length)) {
                std::memcpy(data, scratch.data(), r.length);
                e.done = r.length;
                return plat::ioerr::kMoreData;
            }
            if (n > 0) std::memcpy(data, scratch.data(), static_cast<size_t>(n));
            break;
        }
        case IoKind::kSendTo:
            n = plat::SocketSendTo(e.socket, data, r.length, *static_cast<const plat::SockAddrIn*>(r.address), false);
            break;
        case IoKind::kSend:
            while (e.done < r.length) {
                n = plat::SocketSend(e.socket, data + e.done, r.length - e.done, false);
                if (n < 0) return plat::GetLastError();
                e.done += static_cast<uint32_t>(n);
            }
            return 0;
        }
        if (n < 0) return plat::GetLastError();
        e.done = static_cast<uint32_t>(n);
        return 0;
    }

    // One pass over the entries in registration order. Operations of one
    // direction on one socket finish in the order they were registered: the
    // first that cannot go on blocks the ones behind it.
    void RunEntries() {
        std::vector<std::pair<int, bool>> blocked;
        for (size_t i = 0; i < entries_.size();) {
            Entry& e = entries_[i];
            const std::pair<int, bool> way{e.socket, IsRead(e.request.kind)};
            if (std::find(blocked.begin(), blocked.end(), way) != blocked.end()) {
                ++i;
                continue;
            }
            const uint32_t result = e.armed ? Attempt(e) : plat::ioerr::kWsaEwouldblock;
            if (result == plat::ioerr::kWsaEwouldblock) {
                blocked.push_back(way);
                ++i;
                continue;
            }
            Finish(i, result, e.done);
        }
    }

    CompletionSink sink_;
    int wake_;
    std::atomic<bool> stopping_{false};
    CriticalSection lock_{4000};
    std::vector<Entry> entries_;  // registration order
};

class AsyncIOThread_AsyncEvent : public IAsyncIOThread {
public:
    explicit AsyncIOThread_AsyncEvent(const CompletionSink& sink)
        : thread_(std::make_unique<EventSelectThread>(sink)) {}

    bool Attach(int) override { return true; }
    bool Detach(int socket) override {
        thread_->AbortSocket(socket);
        return true;
    }
    bool Begin(int socket, AsyncResult* record, const IoRequest& request) override {
        return socket != -1 && record != nullptr && thread_->Register(socket, record, request);
    }
    bool Cancel(int socket, AsyncResult* record, IoKind kind) override { return thread_->Drop(socket, record, kind); }
    int Issue(int socket, AsyncResult* record, const IoRequest& request) override {
        return thread_->Arm(socket, record, request.kind) ? 0 : -1;
    }
    bool SendNow(int socket, AsyncResult* record, const void* bytes, uint32_t length, uint32_t* sent) override {
        return thread_->SendNow(socket, record, static_cast<const char*>(bytes), length, sent);
    }

private:
    std::unique_ptr<EventSelectThread> thread_;
};

}  // namespace

std::unique_ptr<IAsyncIOThread> MakeEventSelectEngine(const CompletionSink& sink) {
    return std::make_unique<AsyncIOThread_AsyncEvent>(sink);
}

}  // namespace OrbalWire::Impl
