#include "plat/ioport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "plat/host.h"
#include "wsa_errno.h"

// Lock order: the reactor's registry lock, then a socket's lock, then a port's
// lock, then the reactor's list of ports. Completions are queued to the port
// under the socket's lock, so the packets of one socket reach the port in the
// order its operations finished.
//
// A port with sockets has a poller of its own (an epoll set) that the threads
// waiting in its Get take turns on: one of them (the leader) waits in
// epoll_wait, carries out the I/O of the sockets that became ready and keeps
// one of the completions for itself, handing the lead to a sleeping thread as
// it goes off to run it. A readiness event thus reaches a worker without
// crossing threads. While no thread at all is inside Get, the process's
// reactor thread watches the poller instead and does that I/O, so operations
// progress as on Windows whether or not anyone waits on the port.

namespace plat {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

enum class OpKind { kRecv, kSend, kRecvFrom, kSendTo, kAccept, kConnect };

bool IsConnect(OpKind k) { return k == OpKind::kConnect; }

// Winsock number of an operation that failed at once. A refused datagram is
// the system's report of an ICMP port unreachable for an earlier one.
uint32_t ImmediateError(OpKind kind, int e) {
    if (e == ECONNREFUSED && !IsConnect(kind)) return ioerr::kWsaEconnreset;
    return WsaFromErrno(e);
}

// System error number that a finished operation carries.
uint32_t CompletionError(OpKind kind, int e) {
    switch (e) {
    case ECONNREFUSED: return IsConnect(kind) ? ioerr::kConnectionRefused : ioerr::kPortUnreachable;
    case ECONNRESET: case EPIPE: return ioerr::kNetnameDeleted;
    case ECONNABORTED: return ioerr::kConnectionAborted;
    case ETIMEDOUT: return ioerr::kSemTimeout;
    case ENETUNREACH: return ioerr::kNetworkUnreachable;
    case EHOSTUNREACH: return ioerr::kHostUnreachable;
    case EMSGSIZE: return ioerr::kMoreData;
    default: return WsaFromErrno(e);
    }
}

// A mutex that a thread finding it taken retries for a moment before it
// sleeps: the socket's and the port's sections are a few dozen instructions,
// so the holder usually lets go within the spin, while a sleep and its wake
// cost a few microseconds on each side.
class SpinMutex : public std::mutex {
public:
    void lock() {
        if (try_lock()) return;
        for (int i = 0; i < kLockSpins; ++i) {
            CpuRelax();
            if (try_lock()) return;
        }
        std::mutex::lock();
    }

private:
    static constexpr int kLockSpins = 200;
};

struct Packet {
    uint32_t bytes;
    uint32_t status;
    uintptr_t key;
    IoOverlapped* overlapped;
    // The socket the packet is of (its record's address, never followed),
    // null for posts: packets of one socket run one at a time.
    const void* strand = nullptr;
};

// Local queues longer than this hand their packets to everyone at once; a
// shared queue longer than it is not searched for a socket's packets.
constexpr size_t kLocalLimit = 64;

// Spins a Get makes before it sleeps: a worker that has just finished a packet
// usually finds the next one within this window, and a sleep/wake pair costs
// far more than the spin.
constexpr int kSpinIterations = 1000;

// How long a packet left to a running worker may wait when that worker
// stalls in its callback.
constexpr std::chrono::milliseconds kWatchPeriod{1};

// How long a poller may go without a leader before a worker coming back
// for its next packet looks at it on the way.
constexpr std::chrono::microseconds kHolderPollGap{50};

// Readiness events one epoll_wait takes.
constexpr int kEventBatch = 64;

// The epoll data of a poller's own wake-up descriptor.
constexpr uint64_t kWakeTag = ~uint64_t{0};

// Carries out the I/O of the sockets that the events report ready (defined
// with the sockets below).
void HandleSocketEvents(const epoll_event* events, int n);
// Arms (or disarms) the reactor's watch on a port's poller.
void WatchPoller(uint64_t id, int epfd, bool arm);

}  // namespace

// Completions that a worker's own call finished at once, kept for that
// worker's next Get (see IoPort::Core::EnqueueCompletion). Guarded by the port's
// lock; listed in the port while not empty.
struct LocalQueue {
    std::deque<Packet> q;
    std::atomic<size_t> count{0};  // q's size, for its owner's look outside the lock
    std::chrono::steady_clock::time_point since;  // when the oldest one was queued
    bool listed = false;
    const void* owner = nullptr;  // the thread's slot (its holds' owner)
};

struct IoPort::Core {
    explicit Core(uint32_t c) : concurrency(c == 0 ? ProcessorCount() : c) {}
    ~Core() {
        // Closing the poller also takes it out of the reactor's set.
        if (epfd.load() >= 0) close(epfd.load());
        if (wakeFd >= 0) close(wakeFd);
    }

    // Who is to be woken for a packet, decided under the lock and done after.
    struct Wake {
        bool cv = false;
        bool all = false;
        bool kick = false;  // the leader, in epoll_wait
    };

    // Under the lock: one thread for a packet, a sleeper that no earlier
    // wake is meant for if there is one (the leader then stays on the
    // poller), else the leader.
    Wake WakeOneLocked() {
        Wake w;
        if (!NotifyOneLocked(w) && leader && !kicked) {
            kicked = true;
            w.kick = true;
        }
        return w;
    }

    // Under the lock: sets `w` to wake one sleeper that no earlier wake is
    // meant for; false when there is none.
    bool NotifyOneLocked(Wake& w) {
        if (sleepers <= wakesInFlight) return false;
        ++wakesInFlight;
        w.cv = true;
        return true;
    }

    // Under the lock, for a thread back from its sleep on cv (woken or not).
    void WokenLocked() {
        --sleepers;
        if (wakesInFlight != 0) --wakesInFlight;
    }

    void Do(const Wake& w) {
        if (w.cv) {
            if (w.all) {
                cv.notify_all();
            } else {
                cv.notify_one();
            }
        }
        if (w.kick) {
            const uint64_t one = 1;
            ssize_t ignored = write(wakeFd, &one, sizeof(one));
            (void)ignored;
        }
    }

    bool CanLeadLocked() const { return !leader && !closed && epfd.load(std::memory_order_relaxed) >= 0; }

    // Under the lock: a thread comes into Get. The first one takes the
    // poller back from the reactor.
    void EnterLocked() {
        if (present++ == 0 && watchArmed) {
            WatchPoller(id, epfd.load(std::memory_order_relaxed), false);
            watchArmed = false;
        }
    }

    // Under the lock: a thread leaves Get (`led`: it polled in this call).
    // The last one hands the poller to the reactor. The poller may stay
    // without a leader while workers run: the first to come back leads, and
    // the watcher, asleep with a time limit, takes the lead should they all
    // stall; without a watcher a sleeper is woken to be one. A leader also
    // wakes one for the packets its poll left that no spinner takes.
    Wake LeaveLocked(bool led) {
        Wake w;
        const int ep = epfd.load(std::memory_order_relaxed);
        if (--present == 0 && ep >= 0 && !watchArmed) {
            WatchPoller(id, ep, true);
            watchArmed = true;
        }
        if (!closed && ep >= 0 &&
            ((!leader && !watcher) || (led && FreePacketsLocked() > spinning.load(std::memory_order_relaxed))))
            NotifyOneLocked(w);
        return w;
    }

    // Shared packets that a thread might take now: those of sockets that no
    // running thread holds (the others wait for their holders), counted up
    // to the part of the queue that takers search.
    size_t FreePacketsLocked() const {
        const auto now = std::chrono::steady_clock::now();
        const size_t limit = std::min(q.size(), kLocalLimit);
        size_t n = 0;
        for (size_t i = 0; i < limit; ++i)
            if (!HeldElsewhereLocked(q[i].strand, nullptr, now)) ++n;
        return n;
    }

    // Under the lock, for a waiting thread that found nothing to take:
    // whether it should lead now. A thread that would be the watcher only
    // leads once the poller has gone without a leader for a watch period.
    bool ShouldLeadLocked(std::chrono::steady_clock::time_point now) const {
        if (!CanLeadLocked()) return false;
        return active == 0 || watcher || now - leaderlessSince >= kWatchPeriod;
    }

    // Under the lock (given as `lock`, let go during the wait): waits up to
    // timeoutMs (-1: no limit) on the poller and carries out the I/O of the
    // sockets that became ready; their completions are queued without
    // waking anyone, as the caller goes on to take one.
    void LeadLocked(std::unique_lock<std::mutex>& lock, int timeoutMs);

    // Queues the completion of an operation of a socket. When `local` is given (the
    // calling thread holds packets of this port: it finished the operation
    // at once, from its callback) and no earlier packet of the socket waits
    // on the shared queue, the packet is kept for that thread's next Get:
    // the callback usually goes on with the same socket, and a worker woken
    // for the packet would only wait for it. Should the thread stall in its
    // callback (say it waits for this very completion), the watcher hands
    // the packets on to the other workers after kWatchPeriod.
    // `leading`: the calling thread polls for this port and will take or
    // hand on what it queued.
    void EnqueueCompletion(const Packet& p, LocalQueue* local, bool leading) {
        Wake w;
        {
            std::lock_guard<SpinMutex> lock(m);
            if (closed) return;  // dropped
            if (leading) {
                EnqueueSharedLocked(p);
                return;
            }
            if (local != nullptr && !SharedHoldsLocked(p.strand) && AddLocalLocked(*local, p)) {
                // A sleeper that went to sleep while nobody ran keeps no
                // time; one must watch in case this thread stalls.
                if (!watcher && waiters != 0) w = WakeOneLocked();
            } else {
                if (!EnqueueSharedLocked(p)) return;
                if (ShouldWakeLocked(p.strand)) w = WakeOneLocked();
            }
        }
        Do(w);
    }

    // Whether a packet of `strand` may wait on the shared queue (a long
    // queue counts as holding one: it is not searched).
    bool SharedHoldsLocked(const void* strand) const {
        if (q.size() > kLocalLimit) return true;
        for (const Packet& p : q)
            if (p.strand == strand) return true;
        return false;
    }

    bool AddLocalLocked(LocalQueue& local, const Packet& p) {
        if (local.q.size() >= kLocalLimit) return false;
        try {
            if (!local.listed) locals.push_back(&local);
            local.listed = true;
            if (local.q.empty()) local.since = std::chrono::steady_clock::now();
            local.q.push_back(p);
        } catch (const std::bad_alloc&) {
            if (local.q.empty()) Unlist(local);
            return false;
        }
        local.count.store(local.q.size(), std::memory_order_relaxed);
        return true;
    }

    // Under the lock: moves the packets of `local` to the head of the shared
    // queue. A packet was left local only while no packet of its socket was
    // shared, so the shared ones of its socket came later and must stay
    // behind it (a send's completion before the receive that followed it).
    void FlushLocked(LocalQueue& local) {
        try {
            q.insert(q.begin(), local.q.begin(), local.q.end());
        } catch (const std::bad_alloc&) {
            for (const Packet& p : local.q) EnqueueSharedLocked(p);
        }
        queued.store(q.size(), std::memory_order_relaxed);
        local.q.clear();
        local.count.store(0, std::memory_order_relaxed);
        Unlist(local);
    }

    void Unlist(LocalQueue& local) {
        if (!local.listed) return;
        locals.erase(std::find(locals.begin(), locals.end(), &local));
        local.listed = false;
    }

    // Under the lock: hands the packets of stalled holders to everyone. True
    // when some were moved.
    bool StealStaleLocked() {
        if (locals.empty()) return false;
        const auto now = std::chrono::steady_clock::now();
        bool moved = false;
        for (size_t i = 0; i < locals.size();) {
            LocalQueue& local = *locals[i];
            // Once its holder's socket is free to the others, so are the
            // packets left to it: else a later packet of that socket could
            // overtake them.
            if (now - local.since >= kWatchPeriod || HoldExpiredLocked(local.owner, now)) {
                FlushLocked(local);  // unlists it
                moved = true;
            } else {
                ++i;
            }
        }
        return moved;
    }

    bool EnqueueSharedLocked(const Packet& p) {
        try {
            q.push_back(p);
        } catch (const std::bad_alloc&) {
            SetLastError(ioerr::kNotEnoughMemory);
            return false;
        }
        queued.store(q.size(), std::memory_order_relaxed);
        return true;
    }

    bool HoldExpiredLocked(const void* owner, std::chrono::steady_clock::time_point now) const {
        for (const Held& h : held)
            if (h.owner == owner) return now - h.since >= kWatchPeriod;
        return false;
    }

    // Whether another thread runs a packet of `strand` now and has not
    // stalled in it (a stalled one's socket is free to the others).
    bool HeldElsewhereLocked(const void* strand, const void* self, std::chrono::steady_clock::time_point now) const {
        if (strand == nullptr) return false;
        for (const Held& h : held)
            if (h.strand == strand && h.owner != self && now - h.since < kWatchPeriod) return true;
        return false;
    }

    // The first shared packet whose socket no running thread holds, or -1.
    ptrdiff_t NextFreeLocked(const void* self) const {
        if (q.empty()) return -1;
        if (held.empty()) return 0;
        const auto now = std::chrono::steady_clock::now();
        const size_t limit = std::min(q.size(), kLocalLimit);
        for (size_t i = 0; i < limit; ++i)
            if (!HeldElsewhereLocked(q[i].strand, self, now)) return static_cast<ptrdiff_t>(i);
        return -1;
    }

    Packet PopSharedLocked(ptrdiff_t at) {
        const Packet p = q[static_cast<size_t>(at)];
        q.erase(q.begin() + at);
        queued.store(q.size(), std::memory_order_relaxed);
        return p;
    }

    void HoldLocked(const void* strand, const void* self) {
        if (strand == nullptr) return;
        try {
            held.push_back(Held{strand, self, std::chrono::steady_clock::now()});
        } catch (const std::bad_alloc&) {
            // Unheld, the socket's next packet may run beside this one.
        }
    }

    void UnholdLocked(const void* self) {
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i].owner == self) {
                held[i] = held.back();
                held.pop_back();
                return;
            }
        }
    }

    // A sleeper is woken only for the packets that the threads spinning in
    // Get and, while the watcher keeps time, the running workers' next Gets
    // cannot take (should a worker stall, the watcher takes its packet).
    // Waking a sleeper for a packet that a worker takes a moment later costs
    // more than it saves and sets two workers on the same socket's
    // completions.
    // A packet of a socket that a running thread holds waits for that thread.
    bool ShouldWakeLocked(const void* strand) const {
        if (waiters == 0 || q.size() <= spinning.load(std::memory_order_relaxed) || (watcher && active != 0))
            return false;
        for (const Held& h : held)
            if (h.strand == strand && strand != nullptr) return false;
        return true;
    }

    // False when the port is closed or out of memory (last error 6 or 8).
    bool Enqueue(const Packet& p) {
        Wake w;
        {
            std::lock_guard<SpinMutex> lock(m);
            if (closed) {
                SetLastError(ioerr::kInvalidHandle);
                return false;
            }
            if (!EnqueueSharedLocked(p)) return false;
            if (ShouldWakeLocked(nullptr)) w = WakeOneLocked();
        }
        Do(w);
        return true;
    }

    bool IsClosed() {
        std::lock_guard<SpinMutex> lock(m);
        return closed;
    }

    void ReleaseActive(LocalQueue& local, const void* self) {
        Wake w;
        {
            std::lock_guard<SpinMutex> lock(m);
            --active;
            UnholdLocked(self);
            FlushLocked(local);
            if (waiters != 0 && !q.empty()) {
                w.cv = sleepers != 0;
                w.all = true;
                if (leader && !kicked) w.kick = kicked = true;
            }
        }
        Do(w);
    }

    SpinMutex m;
    std::condition_variable cv;
    std::deque<Packet> q;
    // Read by spinning threads outside the lock: kept off the lock's line.
    alignas(64) std::atomic<size_t> queued{0};
    alignas(64) std::atomic<uint32_t> inside{0};
    // Threads spinning in Get; raised outside the lock, lowered under it
    // before the spinner looks at the queue, so a packet left to a spinner
    // is always seen.
    alignas(64) std::atomic<uint32_t> spinning{0};
    bool closed = false;
    uint32_t waiters = 0;   // threads waiting in Get, the leader among them
    uint32_t sleepers = 0;  // of them, those asleep on cv
    // Sleepers woken one by one and not yet back (an estimate that errs low:
    // one back from a timed sleep counts as woken).
    uint32_t wakesInFlight = 0;
    uint32_t present = 0;   // threads inside Get past its first look
    // The poller: an epoll set of the associated sockets, made with the first
    // association, with wakeFd in it for posts and closing.
    std::atomic<int> epfd{-1};
    int wakeFd = -1;
    uint64_t id = 0;          // the poller's name in the reactor's watch
    bool leader = false;      // a thread waits in epoll_wait
    // `leader` for readers outside the lock (a spinner deciding whether to spin).
    std::atomic<bool> polling{false};
    std::chrono::steady_clock::time_point leaderlessSince{};  // when the last leader went
    bool kicked = false;      // wakeFd was written since the leader last woke
    bool watchArmed = false;  // the reactor watches the poller (nobody in Get)
    // A sleeper in Get waking every kWatchPeriod while workers run, so that a
    // packet left to a running worker is taken even when that worker blocks.
    bool watcher = false;
    uint32_t active = 0;  // threads holding packets of this port
    std::vector<LocalQueue*> locals;  // holders' queues that are not empty
    // The sockets whose packets running threads hold (one entry per thread
    // at most), and since when.
    struct Held {
        const void* strand;
        const void* owner;  // the thread's slot
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Held> held;
    const uint32_t concurrency;
};

namespace {

// The port a thread holds packets of, for the concurrency limit and for the
// packets left to it; released at the thread's next Get or at its end.
struct ActiveSlot {
    ActiveSlot() { local.owner = this; }
    ~ActiveSlot() { Release(); }
    void Release() {
        if (core) {
            core->ReleaseActive(local, this);
            core.reset();
        }
    }
    std::shared_ptr<IoPort::Core> core;
    LocalQueue local;  // completions left to this thread, of `core`
};
thread_local ActiveSlot t_active;

// The port whose poller this thread waits on or handles events of now.
thread_local const IoPort::Core* t_leading = nullptr;

// Milliseconds for epoll_wait until `until` (rounded up), -1 for no limit.
int PollTimeout(std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    if (until == Clock::time_point::max()) return -1;
    const auto now = Clock::now();
    if (until <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

namespace {

bool Hand(const Packet& p, uint32_t* bytes, uintptr_t* key, IoOverlapped** overlapped) {
    *bytes = p.bytes;
    *key = p.key;
    *overlapped = p.overlapped;
    if (p.status != 0) {
        SetLastError(p.status);
        return false;
    }
    return true;
}

}  // namespace

IoPort::IoPort(uint32_t concurrency) : core_(std::make_shared<Core>(concurrency)) {}

IoPort::~IoPort() {
    Close();
    while (core_->inside.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool IoPort::Post(uint32_t bytes, uintptr_t key, IoOverlapped* overlapped) {
    return core_->Enqueue(Packet{bytes, 0, key, overlapped});
}

void IoPort::Core::LeadLocked(std::unique_lock<std::mutex>& lock, int timeoutMs) {
    leader = true;
    polling.store(true, std::memory_order_relaxed);
    const int ep = epfd.load(std::memory_order_relaxed);
    lock.unlock();
    epoll_event events[kEventBatch];
    int n = epoll_wait(ep, events, kEventBatch, timeoutMs);
    if (n < 0) n = 0;  // EINTR: the caller looks again
    bool woken = false;
    for (int i = 0; i < n; ++i) woken = woken || events[i].data.u64 == kWakeTag;
    if (woken) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof(count));
        (void)ignored;
    }
    t_leading = this;
    HandleSocketEvents(events, n);
    t_leading = nullptr;
    lock.lock();
    leader = false;
    polling.store(false, std::memory_order_relaxed);
    leaderlessSince = std::chrono::steady_clock::now();
    if (woken) kicked = false;
}

bool IoPort::Get(uint32_t* bytes, uintptr_t* key, IoOverlapped** overlapped, uint32_t timeoutMs) {
    if (bytes == nullptr || key == nullptr || overlapped == nullptr) {
        SetLastError(ioerr::kInvalidParameter);
        return false;
    }
    *bytes = 0;
    *key = 0;
    *overlapped = nullptr;
    Core& c = *core_;
    const bool limited = c.concurrency != kNoLimit;
    // A thread still holding packets of this port lets go of them under the
    // lock below (it counts as a taker until then); one holding another
    // port's lets go now.
    const bool heldHere = t_active.core.get() == &c;
    if (t_active.core && !heldHere) t_active.Release();
    c.inside.fetch_add(1);
    // A holder with completions of its own takes them first, without spinning.
    const bool ownFirst = heldHere && t_active.local.count.load(std::memory_order_relaxed) != 0;
    // Spinning waits for a packet someone else queues; with sockets on the
    // port and nobody polling them, readiness is only found by polling, so a
    // spin would just delay it.
    const bool unpolled = c.epfd.load(std::memory_order_relaxed) >= 0 && !c.polling.load(std::memory_order_relaxed);
    const bool spin = timeoutMs != 0 && !heldHere && !unpolled;
    if (timeoutMs != 0 && !ownFirst && !unpolled) {
        if (spin) c.spinning.fetch_add(1, std::memory_order_relaxed);
        for (int i = 0; i < kSpinIterations && c.queued.load(std::memory_order_relaxed) == 0; ++i) CpuRelax();
    }
    c.m.lock();  // spins first
    std::unique_lock<std::mutex> lock(c.m, std::adopt_lock);
    if (spin) c.spinning.fetch_sub(1, std::memory_order_relaxed);
    c.EnterLocked();
    const void* self = &t_active;
    if (heldHere) {
        --c.active;
        c.UnholdLocked(self);
    }
    bool led = false;
    if (heldHere && !c.closed && c.CanLeadLocked() &&
        std::chrono::steady_clock::now() - c.leaderlessSince >= kHolderPollGap) {
        // A worker that goes on with completions of its own would leave the
        // poller unattended for as long as it finds some: it looks at the
        // sockets on its way, without waiting.
        c.LeadLocked(lock, 0);
        led = true;
    }
    if (heldHere && !c.closed && !t_active.local.q.empty()) {
        LocalQueue& local = t_active.local;
        const Packet p = local.q.front();
        local.q.pop_front();
        local.count.store(local.q.size(), std::memory_order_relaxed);
        if (local.q.empty()) {
            c.Unlist(local);
        } else {
            local.since = std::chrono::steady_clock::now();  // not stalled: it came back
        }
        ++c.active;
        c.HoldLocked(p.strand, self);
        const Core::Wake w = c.LeaveLocked(led);
        lock.unlock();
        c.Do(w);
        c.inside.fetch_sub(1);
        return Hand(p, bytes, key, overlapped);
    }
    ptrdiff_t at = -1;
    auto ready = [&] {
        if (c.closed) return true;
        if (limited && c.active >= c.concurrency) return false;
        c.StealStaleLocked();
        at = c.NextFreeLocked(self);
        return at >= 0;
    };
    const bool wasClosed = c.closed;
    bool got = ready();
    bool watched = false;
    if (!got && timeoutMs == 0 && c.CanLeadLocked()) {
        // A look that does not wait still takes what the sockets have ready.
        c.LeadLocked(lock, 0);
        led = true;
        got = ready();
    }
    if (!got && timeoutMs != 0) {
        ++c.waiters;
        using Clock = std::chrono::steady_clock;
        const bool forever = timeoutMs == 0xFFFFFFFF;
        const Clock::time_point deadline = forever ? Clock::time_point::max()
                                                   : Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!(got = ready())) {
            const bool watch = !c.watcher && c.active != 0;
            if (c.ShouldLeadLocked(Clock::now())) {
                // Nobody polls: this thread does, keeping time as the watcher
                // when workers run.
                if (watch) c.watcher = true;
                c.LeadLocked(lock, PollTimeout(watch ? std::min(deadline, Clock::now() + kWatchPeriod) : deadline));
                led = true;
                if (watch) {
                    c.watcher = false;
                    c.StealStaleLocked();
                    if (!c.q.empty()) watched = true;
                }
            } else if (watch) {
                c.watcher = true;
                ++c.sleepers;
                c.cv.wait_until(lock, std::min(deadline, Clock::now() + kWatchPeriod));
                c.WokenLocked();
                c.watcher = false;
                // Packets may have been left to a worker that has stalled.
                c.StealStaleLocked();
                if (!c.q.empty()) watched = true;
                // Packets may also wait for a socket whose holder has stalled.
            } else if (forever) {
                ++c.sleepers;
                c.cv.wait(lock);
                c.WokenLocked();
            } else {
                ++c.sleepers;
                c.cv.wait_until(lock, deadline);
                c.WokenLocked();
            }
            if (!forever && Clock::now() >= deadline) {
                got = ready();
                break;
            }
        }
        --c.waiters;
    }
    if (c.closed || !got) {
        const Core::Wake w = c.LeaveLocked(led);
        lock.unlock();
        c.Do(w);
        if (heldHere) t_active.core.reset();  // let go above
        c.inside.fetch_sub(1);
        if (!got) {
            SetLastError(ioerr::kWaitTimeout);
            return false;
        }
        SetLastError(wasClosed ? ioerr::kInvalidHandle : ioerr::kAbandonedWait0);
        return false;
    }
    const Packet p = c.PopSharedLocked(at);
    ++c.active;
    c.HoldLocked(p.strand, self);
    Core::Wake w = c.LeaveLocked(led);
    // A watcher that found packets waiting hands the rest to the sleepers.
    if (watched && !c.q.empty() && c.sleepers != 0) {
        w.cv = true;
        w.all = true;
    }
    lock.unlock();
    c.Do(w);
    if (!heldHere) t_active.core = core_;
    c.inside.fetch_sub(1);
    return Hand(p, bytes, key, overlapped);
}

void IoPort::Close() {
    Core::Wake w;
    {
        std::lock_guard<SpinMutex> lock(core_->m);
        if (core_->closed) return;
        core_->closed = true;
        core_->q.clear();
        core_->queued.store(0);
        for (LocalQueue* local : core_->locals) {
            local->q.clear();
            local->count.store(0, std::memory_order_relaxed);
            local->listed = false;
        }
        core_->locals.clear();
        w.cv = true;
        w.all = true;
        if (core_->leader && !core_->kicked) w.kick = core_->kicked = true;
    }
    core_->Do(w);
}

size_t IoPort::QueuedCount() const { return core_->queued.load(); }

uint32_t IoPort::WaitingThreads() const {
    std::lock_guard<SpinMutex> lock(core_->m);
    return core_->waiters;
}

// ---------------------------------------------------------------------------
// Sockets: one record per descriptor in use. The I/O of the operations that
// could not finish at once is done by the thread that polls the socket's
// port, or by the reactor thread for sockets of no port and for ports that no
// thread waits on.

namespace {

struct Op {
    OpKind kind;
    IoOverlapped* overlapped;
    char* buffer = nullptr;
    uint32_t length = 0;
    uint32_t done = 0;
    void* address = nullptr;             // RecvFrom, Accept: where the peer's address goes
    uint32_t* addressLength = nullptr;
    sockaddr_storage to{};               // SendTo: the target, copied
    socklen_t toLength = 0;
    int savedFlags = -1;                 // Connect: the descriptor's flags to restore
    bool now = false;                    // Send: never queued (IoSendNow)
    const IoSlice* more = nullptr;       // Recv: buffers filled after `buffer` (IoRecvMore)
    uint32_t moreCount = 0;
};

// The most buffers one receive fills (IoRecvMore).
constexpr uint32_t kMaxRecvSlices = 64;

struct SpareDatagram;
struct Sock;

// Runs readiness events that were left to the holder of a socket's lock
// (defined with the reactor below). Under that lock.
void RunDeferredLocked(Sock& s, uint32_t events);

// A socket's lock. A readiness event that finds it taken is left to the
// holder instead of waiting: a worker in the middle of a send or a receive
// of its own on the socket holds it for a whole system call (on loopback a
// send carries the bytes into the peer's socket), and a poller asleep on it
// meanwhile leaves every other socket unattended. The holder runs what was
// left as it lets go, so the I/O is done by whichever thread has the socket.
//
// The event side raises its bits and then tries the lock; the holder lets go
// and then looks at the bits. Each has a full fence between its two steps,
// so at least one of them sees the other's: an event is never stranded.
// (glibc's trylock fails only while the lock is held.)
class SockMutex {
public:
    explicit SockMutex(Sock* owner) : owner_(owner) {}
    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() {
        for (;;) {
            m_.unlock();
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (deferred_.load(std::memory_order_relaxed) == 0 || !m_.try_lock()) return;
            const uint32_t events = deferred_.exchange(0, std::memory_order_acq_rel);
            if (events != 0) RunDeferredLocked(*owner_, events);
        }
    }
    // An event of the socket: run now when the lock is free, else by the
    // thread that holds it.
    void Event(uint32_t events) {
        deferred_.fetch_or(events, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!m_.try_lock()) return;
        const uint32_t got = deferred_.exchange(0, std::memory_order_acq_rel);
        if (got != 0) RunDeferredLocked(*owner_, got);
        unlock();
    }

private:
    SpinMutex m_;
    std::atomic<uint32_t> deferred_{0};
    Sock* const owner_;
};

struct Sock {
    Sock() : m(this) {}
    SockMutex m;
    int fd = -1;
    uint64_t tag = 0;  // epoll data: generation in the high half, descriptor in the low
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<IoPort::Core> port;
    uintptr_t key = 0;
    std::deque<Op> reads;   // receives and accepts, in issue order
    std::deque<Op> writes;  // sends and connects, in issue order
    bool inEpoll = false;
    int poller = -1;  // the epoll set it is registered in
    // Sockets stay registered, edge-triggered, for reading once a receive has
    // waited: a receive issued while the socket is known to be drained waits
    // for the next edge without trying (a failed call) and without re-arming
    // (an epoll_ctl) per receive. The flags say whether the socket may have
    // data, or room for some, since the last call that found none.
    bool datagram = false;
    bool readable = true;
    bool writable = true;
    uint32_t armed = 0;  // the mask registered now
    bool closed = false;
    // Datagram sends under way outside the lock (IoSendToNow): raised under
    // the lock while the socket is open, so a close waits for them before
    // the descriptor number can be reused.
    std::atomic<int> sendsNow{0};
    // A datagram taken past the receives that were waiting (see
    // RunDatagramBatch): the next receive issued gets it, before anything
    // the socket still holds. Made with the first batch.
    std::unique_ptr<SpareDatagram> spare;
};

// Room for the largest datagram, so a spare one is never cut.
constexpr uint32_t kSpareDatagramSize = 65536;

struct SpareDatagram {
    bool held = false;
    uint32_t length = 0;
    sockaddr_storage from{};
    socklen_t fromLength = 0;
    char data[kSpareDatagramSize];
};

int ErrnoOrAgain();
int Attempt(int fd, Op& op);

// The socket's spare slot, made when first asked for; null when it holds a
// datagram already or cannot be had.
SpareDatagram* FreeSpare(Sock& s) {
    if (!s.spare) s.spare.reset(new (std::nothrow) SpareDatagram);
    return s.spare && !s.spare->held ? s.spare.get() : nullptr;
}

// Points one message of a batch at an operation's buffer and address.
void AimAt(Op& op, mmsghdr& msg, iovec& iov) {
    iov.iov_base = op.buffer;
    iov.iov_len = op.length;
    msghdr& m = msg.msg_hdr;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (op.kind == OpKind::kSendTo) {
        m.msg_name = &op.to;
        m.msg_namelen = op.toLength;
    } else if (op.address != nullptr && op.addressLength != nullptr) {
        m.msg_name = op.address;
        m.msg_namelen = *op.addressLength;
    }
}

// Points one message of a receive batch at the spare slot, and keeps what
// it received there for the next receive.
void AimAtSpare(SpareDatagram& d, mmsghdr& msg, iovec& iov) {
    iov.iov_base = d.data;
    iov.iov_len = kSpareDatagramSize;
    msghdr& m = msg.msg_hdr;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_name = &d.from;
    m.msg_namelen = sizeof(d.from);
}
void KeepSpare(SpareDatagram& d, const mmsghdr& msg) {
    d.held = true;
    d.length = msg.msg_len;
    d.fromLength = msg.msg_hdr.msg_namelen;
}

// One receive from the socket now, with the spare slot behind it (when it
// can be had): as Attempt, and the socket is marked drained when nothing
// came for the spare slot.
int AttemptWithSpare(Sock& s, Op& op) {
    SpareDatagram* spare = FreeSpare(s);
    if (spare == nullptr) return Attempt(s.fd, op);
    mmsghdr msgs[2];
    iovec iovs[2];
    std::memset(msgs, 0, sizeof(msgs));
    AimAt(op, msgs[0], iovs[0]);
    AimAtSpare(*spare, msgs[1], iovs[1]);
    int got;
    do got = recvmmsg(s.fd, msgs, 2, MSG_DONTWAIT, nullptr);
    while (got < 0 && errno == EINTR);
    if (got < 0) return ErrnoOrAgain();
    op.done = msgs[0].msg_len;
    if (msgs[0].msg_hdr.msg_name != nullptr) *op.addressLength = msgs[0].msg_hdr.msg_namelen;
    if (got > 1) {
        KeepSpare(*spare, msgs[1]);
    } else {
        s.readable = false;
    }
    return (msgs[0].msg_hdr.msg_flags & MSG_TRUNC) ? EMSGSIZE : 0;
}

// Hands the spare datagram to a receive as the system call would: a
// receive-from cuts it to the buffer (EMSGSIZE) when longer and gives the
// sender's address as far as it fits; a plain receive fills its buffers in
// turn and drops what does not fit without a word.
int TakeSpare(Sock& s, Op& op) {
    SpareDatagram& d = *s.spare;
    d.held = false;
    uint32_t n = std::min(d.length, op.length);
    if (n != 0) std::memcpy(op.buffer, d.data, n);
    if (op.kind == OpKind::kRecv) {
        for (uint32_t i = 0; i < std::min(op.moreCount, kMaxRecvSlices) && n < d.length; ++i) {
            const uint32_t part = std::min(d.length - n, op.more[i].length);
            if (part != 0) std::memcpy(op.more[i].data, d.data + n, part);
            n += part;
        }
        op.done = n;
        return 0;
    }
    op.done = n;
    if (op.address != nullptr && op.addressLength != nullptr) {
        std::memcpy(op.address, &d.from, std::min<size_t>(*op.addressLength, d.fromLength));
        *op.addressLength = d.fromLength;
    }
    return d.length > op.length ? EMSGSIZE : 0;
}

bool Identify(int fd, dev_t* dev, ino_t* ino) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

void Finish(Sock& s, Op& op, uint32_t status) {
    if (op.kind == OpKind::kConnect && op.savedFlags != -1) fcntl(s.fd, F_SETFL, op.savedFlags);
    op.overlapped->status = status;
    op.overlapped->bytes = op.done;
    if (s.port) {
        // Dropped when the port is closed. A completion that the thread
        // holding packets of the port finished itself stays with it; one
        // that the port's poller finished goes to the poller's own next take.
        const bool leading = t_leading == s.port.get();
        LocalQueue* local = !leading && t_active.core == s.port ? &t_active.local : nullptr;
        s.port->EnqueueCompletion(Packet{op.done, status, s.key, op.overlapped, &s}, local, leading);
    } else if (op.overlapped->notify != nullptr) {
        op.overlapped->notify(op.overlapped);
    }
}

int ErrnoOrAgain() { return errno == EWOULDBLOCK ? EAGAIN : errno; }

// Carries the operation as far as it goes now: 0 when it has finished, EAGAIN
// when it must wait for readiness, else the errno of its failure.
int Attempt(int fd, Op& op) {
    switch (op.kind) {
    case OpKind::kRecv: {
        ssize_t n;
        if (op.moreCount != 0) {
            iovec iov[kMaxRecvSlices + 1];
            iov[0].iov_base = op.buffer;
            iov[0].iov_len = op.length;
            const uint32_t more = std::min(op.moreCount, kMaxRecvSlices);
            for (uint32_t i = 0; i < more; ++i) {
                iov[i + 1].iov_base = op.more[i].data;
                iov[i + 1].iov_len = op.more[i].length;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = more + 1;
            do n = recvmsg(fd, &msg, MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
        } else {
            do n = recv(fd, op.buffer, op.length, MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
        }
        if (n < 0) return ErrnoOrAgain();
        op.done = static_cast<uint32_t>(n);
        return 0;
    }
    case OpKind::kSend:
        while (op.done < op.length) {
            ssize_t n = send(fd, op.buffer + op.done, op.length - op.done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return ErrnoOrAgain();
            }
            op.done += static_cast<uint32_t>(n);
        }
        return 0;
    case OpKind::kRecvFrom: {
        iovec iov{op.buffer, op.length};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (op.address != nullptr && op.addressLength != nullptr) {
            msg.msg_name = op.address;
            msg.msg_namelen = *op.addressLength;
        }
        ssize_t n;
        do n = recvmsg(fd, &msg, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0) return ErrnoOrAgain();
        op.done = static_cast<uint32_t>(n);
        if (msg.msg_name != nullptr) *op.addressLength = msg.msg_namelen;
        return (msg.msg_flags & MSG_TRUNC) ? EMSGSIZE : 0;
    }
    case OpKind::kSendTo: {
        ssize_t n;
        do n = sendto(fd, op.buffer, op.length, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&op.to), op.toLength);
        while (n < 0 && errno == EINTR);
        if (n < 0) return ErrnoOrAgain();
        op.done = static_cast<uint32_t>(n);
        return 0;
    }
    case OpKind::kAccept:
        for (;;) {
            socklen_t len = op.addressLength != nullptr ? *op.addressLength : 0;
            sockaddr* addr = op.addressLength != nullptr ? static_cast<sockaddr*>(op.address) : nullptr;
            int nfd = accept4(fd, addr, addr != nullptr ? &len : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (nfd < 0) {
                // A connection that died while queued is skipped, as a
                // pending accept would wait for the next one.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                return ErrnoOrAgain();
            }
            op.overlapped->socket = nfd;
            if (addr != nullptr) *op.addressLength = len;
            return 0;
        }
    case OpKind::kConnect: {
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        if (err != 0) return err;
        sockaddr_storage peer;
        socklen_t peerLength = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            return errno == ENOTCONN ? EAGAIN : errno;
        }
        return 0;
    }
    }
    return EINVAL;
}

class Reactor {
public:
    static Reactor& Instance() {
        static Reactor reactor;
        return reactor;
    }

    // The record of a descriptor; with `create`, made when missing (for
    // operations that signal their own record instead of a port).
    std::shared_ptr<Sock> Find(int fd, bool create) {
        {
            std::shared_lock<std::shared_mutex> lock(registryLock_);
            auto it = socks_.find(fd);
            if (it != socks_.end()) return it->second;
            if (!create) return nullptr;
        }
        std::lock_guard<std::shared_mutex> lock(registryLock_);
        auto it = socks_.find(fd);
        if (it != socks_.end()) return it->second;
        if (!create) return nullptr;
        dev_t dev;
        ino_t ino;
        if (!Identify(fd, &dev, &ino)) return nullptr;
        return Insert(fd, dev, ino);
    }

    // Records the association; see IoPort::Associate for the results.
    bool Associate(int fd, std::shared_ptr<IoPort::Core> port, uintptr_t key) {
        dev_t dev;
        ino_t ino;
        if (!Identify(fd, &dev, &ino)) {
            SetLastError(ioerr::kWsaEnotsock);
            return false;
        }
        std::lock_guard<std::shared_mutex> lock(registryLock_);
        auto it = socks_.find(fd);
        if (it != socks_.end()) {
            std::shared_ptr<Sock> s = it->second;
            std::lock_guard<SockMutex> sockLock(s->m);
            if (s->dev == dev && s->ino == ino) {
                if (s->port && !s->port->IsClosed()) {
                    SetLastError(ioerr::kInvalidParameter);
                    return false;
                }
                // Its registration moves to the new port's poller.
                if (s->inEpoll && s->poller != port->epfd.load()) Forget(*s);
                s->port = std::move(port);
                s->key = key;
                Arm(*s);
                return true;
            }
            // The descriptor was closed behind our back and its number reused:
            // the old record's operations can never finish now.
            s->closed = true;
            AbortAll(*s);
            socks_.erase(it);
        }
        std::shared_ptr<Sock> s = Insert(fd, dev, ino);
        s->port = std::move(port);
        s->key = key;
        return true;
    }

    std::shared_ptr<Sock> Take(int fd) {
        std::lock_guard<std::shared_mutex> lock(registryLock_);
        auto it = socks_.find(fd);
        if (it == socks_.end()) return nullptr;
        std::shared_ptr<Sock> s = std::move(it->second);
        socks_.erase(it);
        return s;
    }

    // Reading stays registered, edge-triggered, once an operation has waited;
    // writing only while sends wait (room comes back with every segment or
    // datagram the peer takes: an edge for each would wake the poller for
    // nothing).
    void Arm(Sock& s) {
        if (s.reads.empty() && s.writes.empty() && !s.inEpoll) return;
        const uint32_t mask = EPOLLIN | EPOLLRDHUP | EPOLLET | (s.writes.empty() ? 0u : uint32_t{EPOLLOUT});
        if (s.inEpoll && mask == s.armed) return;
        epoll_event ev{};
        ev.events = mask;
        ev.data.u64 = s.tag;
        if (s.inEpoll) {
            if (epoll_ctl(s.poller, EPOLL_CTL_MOD, s.fd, &ev) == 0) s.armed = mask;
            return;
        }
        const int poller = s.port ? s.port->epfd.load() : epoll_;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, s.fd, &ev) == 0 ||
            (errno == EEXIST && epoll_ctl(poller, EPOLL_CTL_MOD, s.fd, &ev) == 0)) {
            s.inEpoll = true;
            s.poller = poller;
            s.armed = mask;
        }
    }

    void Forget(Sock& s) {
        if (s.inEpoll) epoll_ctl(s.poller, EPOLL_CTL_DEL, s.fd, nullptr);
        s.inEpoll = false;
        s.poller = -1;
        s.armed = 0;
    }

    // Takes a port's new poller into the reactor's watch (armed when no
    // thread is inside the port's Get). Its name, for WatchPoller.
    uint64_t AddPoller(const std::shared_ptr<IoPort::Core>& core, int epfd, bool armed) {
        std::lock_guard<std::mutex> lock(pollersLock_);
        for (auto it = pollers_.begin(); it != pollers_.end();) {
            if (it->second.expired()) {
                it = pollers_.erase(it);
            } else {
                ++it;
            }
        }
        const uint64_t id = ++pollerCount_;
        pollers_[id] = core;
        epoll_event ev{};
        ev.events = armed ? uint32_t{EPOLLIN | EPOLLONESHOT} : uint32_t{EPOLLONESHOT};
        ev.data.u64 = kPollerTag | id;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, epfd, &ev);
        return id;
    }

    void Watch(uint64_t id, int epfd, bool arm) {
        epoll_event ev{};
        ev.events = arm ? uint32_t{EPOLLIN | EPOLLONESHOT} : uint32_t{EPOLLONESHOT};
        ev.data.u64 = kPollerTag | id;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, epfd, &ev);
    }

    // One readiness event of a socket: carries out what its operations can.
    void HandleSocketEvent(const epoll_event& event) {
        const int fd = static_cast<int>(event.data.u64 & 0xFFFFFFFFu);
        std::shared_ptr<Sock> s = Find(fd, false);
        if (!s || s->tag != event.data.u64) return;
        s->m.Event(event.events);
    }

    // Under the socket's lock: carries out what the events let its
    // operations do.
    void RunEventsLocked(Sock& s, uint32_t e) {
        if (s.closed) return;
        const bool clean = !(e & (EPOLLERR | EPOLLHUP));
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) RunQueue(s, s.reads, &s.readable, clean);
        if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) RunQueue(s, s.writes, &s.writable, clean);
        Arm(s);
    }

    static int AbortAll(Sock& s) {
        int n = 0;
        for (std::deque<Op>* q : {&s.reads, &s.writes}) {
            for (Op& op : *q) {
                Finish(s, op, ioerr::kOperationAborted);
                ++n;
            }
            q->clear();
        }
        return n;
    }

private:
    Reactor() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { Run(); });
    }

    ~Reactor() {
        uint64_t one = 1;
        ssize_t ignored = write(wake_, &one, sizeof(one));
        (void)ignored;
        if (thread_.joinable()) thread_.join();
        close(wake_);
        close(epoll_);
    }

    std::shared_ptr<Sock> Insert(int fd, dev_t dev, ino_t ino) {
        auto s = std::make_shared<Sock>();
        s->fd = fd;
        s->dev = dev;
        s->ino = ino;
        // The generation keeps clear of the poller tag's bit.
        s->tag = (static_cast<uint64_t>(++generation_ & 0x7FFFFFFFu) << 32) | static_cast<uint32_t>(fd);
        int type = 0;
        socklen_t typeLength = sizeof(type);
        s->datagram = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM;
        socks_[fd] = s;
        return s;
    }

    // Datagram receives (or sends) waiting at the front of `q`, carried out
    // with one call: one wake of the reactor then takes every datagram that
    // arrived for them, and a batch that comes back short tells the socket
    // is drained without a further call that finds nothing. -1 when fewer
    // than two such operations lead the queue and no spare slot (below)
    // goes with them (the caller goes one by one), EAGAIN when none could go
    // now, 0 when at least one finished.
    //
    // When the batch takes every receive that waits, it asks for one datagram
    // more, into the socket's spare slot: a batch that fills every receive
    // then still tells whether the socket is drained, and the receive issued
    // next (a receiver re-posts as it goes) gets that datagram without a
    // system call, instead of trying the socket at once and, as often as
    // not, finding it empty. (Edge-triggered, a socket left holding data
    // raises no new event: without the spare slot, that try is needed.)
    static int RunDatagramBatch(Sock& s, std::deque<Op>& q, bool shortMeansDrained) {
        const OpKind kind = q.front().kind;
        if (kind != OpKind::kRecvFrom && kind != OpKind::kSendTo) return -1;
        unsigned n = 0;
        while (n < q.size() && n < kDatagramBatch && q[n].kind == kind) ++n;
        SpareDatagram* spare = kind == OpKind::kRecvFrom && n == q.size() ? FreeSpare(s) : nullptr;
        if (n < 2 && spare == nullptr) return -1;
        const unsigned slots = n + (spare != nullptr ? 1 : 0);
        mmsghdr msgs[kDatagramBatch + 1];
        iovec iovs[kDatagramBatch + 1];
        std::memset(msgs, 0, sizeof(mmsghdr) * slots);
        if (spare != nullptr) AimAtSpare(*spare, msgs[n], iovs[n]);
        for (unsigned i = 0; i < n; ++i) AimAt(q[i], msgs[i], iovs[i]);
        int got;
        do {
            got = kind == OpKind::kRecvFrom ? recvmmsg(s.fd, msgs, slots, MSG_DONTWAIT, nullptr)
                                            : sendmmsg(s.fd, msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int e = ErrnoOrAgain();
            if (e == EAGAIN) return EAGAIN;
            // The first one fails as it would alone; the rest go on.
            Finish(s, q.front(), CompletionError(kind, e));
            q.pop_front();
            return 0;
        }
        if (static_cast<unsigned>(got) > n) KeepSpare(*spare, msgs[n]);
        for (int i = 0; i < got && static_cast<unsigned>(i) < n; ++i) {
            Op& op = q.front();
            op.done = msgs[i].msg_len;
            uint32_t status = 0;
            if (kind == OpKind::kRecvFrom) {
                if (msgs[i].msg_hdr.msg_name != nullptr) *op.addressLength = msgs[i].msg_hdr.msg_namelen;
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) status = CompletionError(kind, EMSGSIZE);
            }
            Finish(s, op, status);
            q.pop_front();
        }
        // A short batch of sends says nothing about why the next one did
        // not go: it is tried again, alone or in the next batch.
        if (kind == OpKind::kRecvFrom && static_cast<unsigned>(got) < slots && shortMeansDrained) return EAGAIN;
        return 0;
    }

    // `shortMeansDrained`: a batch of receives that comes back short proves
    // the socket drained. Not so when the event carried an error: a report
    // may have cut the batch, and it raises no new edge of its own.
    static void RunQueue(Sock& s, std::deque<Op>& q, bool* ready, bool shortMeansDrained) {
        *ready = true;
        while (!q.empty()) {
            if (s.datagram && (q.size() > 1 || q.front().kind == OpKind::kRecvFrom)) {
                const int r = RunDatagramBatch(s, q, shortMeansDrained);
                if (r == EAGAIN) {
                    *ready = false;
                    break;
                }
                if (r == 0) continue;  // some finished; -1: not a batch, below
            }
            Op& op = q.front();
            int r = Attempt(s.fd, op);
            if (r == EAGAIN) {
                *ready = false;
                break;
            }
            Finish(s, op, r == 0 ? 0 : CompletionError(op.kind, r));
            q.pop_front();
        }
    }

    void Run() {
        epoll_event events[kEventBatch];
        for (;;) {
            int n = epoll_wait(epoll_, events, kEventBatch, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                if (tag == kWakeTag) return;
                if (tag & kPollerTag) {
                    ServePoller(tag & ~kPollerTag);
                } else {
                    HandleSocketEvent(events[i]);
                }
            }
        }
    }

    // A watched poller has events and, unless a thread came into the port's
    // Get since, nobody to take them: the reactor does their I/O.
    void ServePoller(uint64_t id) {
        std::shared_ptr<IoPort::Core> core;
        {
            std::lock_guard<std::mutex> lock(pollersLock_);
            auto it = pollers_.find(id);
            if (it != pollers_.end()) core = it->second.lock();
        }
        if (!core) return;
        IoPort::Core& c = *core;
        {
            std::lock_guard<SpinMutex> lock(c.m);
            c.watchArmed = false;
            if (c.present != 0) return;  // the last to leave arms it again
        }
        const int ep = c.epfd.load();
        epoll_event events[kEventBatch];
        const int n = epoll_wait(ep, events, kEventBatch, 0);
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                uint64_t count;
                ssize_t ignored = read(c.wakeFd, &count, sizeof(count));
                (void)ignored;
                woken = true;
                continue;
            }
            HandleSocketEvent(events[i]);
        }
        std::lock_guard<SpinMutex> lock(c.m);
        if (woken) c.kicked = false;
        if (c.present == 0 && !c.watchArmed) {
            Watch(id, ep, true);  // at once again when events are left
            c.watchArmed = true;
        }
    }

    static constexpr uint64_t kPollerTag = uint64_t{1} << 63;
    std::mutex pollersLock_;
    std::unordered_map<uint64_t, std::weak_ptr<IoPort::Core>> pollers_;
    uint64_t pollerCount_ = 0;
    // Datagram operations one batch call carries: the headers live on the
    // reactor's stack, and a receiver rarely keeps more receives waiting.
    static constexpr unsigned kDatagramBatch = 16;
    // Shared for the look-ups of every operation and readiness event;
    // exclusive only to add or remove a socket.
    std::shared_mutex registryLock_;
    std::unordered_map<int, std::shared_ptr<Sock>> socks_;
    uint32_t generation_ = 0;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

// Starts an operation: at once when nothing of its direction waits before it,
// else (or when it would block) behind the others for the reactor.
int Issue(int fd, Op op) {
    IoOverlapped* ov = op.overlapped;
    if (ov == nullptr) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    std::shared_ptr<Sock> s = Reactor::Instance().Find(fd, ov->notify != nullptr);
    if (!s) {
        SetLastError(ov->notify != nullptr ? ioerr::kWsaEnotsock : ioerr::kWsaEinval);
        return -1;
    }
    std::lock_guard<SockMutex> lock(s->m);
    if (s->closed) {
        SetLastError(ioerr::kWsaEnotsock);
        return -1;
    }
    if (!s->port && ov->notify == nullptr) {
        SetLastError(ioerr::kWsaEinval);
        return -1;
    }
    ov->status = ioerr::kIoPending;
    ov->bytes = 0;
    ov->socket = -1;
    const bool isRead = op.kind == OpKind::kRecv || op.kind == OpKind::kRecvFrom || op.kind == OpKind::kAccept;
    std::deque<Op>& q = isRead ? s->reads : s->writes;
    if (op.kind == OpKind::kConnect) {
        // A connect starts at once whatever else waits: only the socket call
        // itself can tell whether it is pending.
        op.savedFlags = fcntl(fd, F_GETFL);
        if (op.savedFlags != -1) fcntl(fd, F_SETFL, op.savedFlags | O_NONBLOCK);
        int r;
        do r = connect(fd, static_cast<const sockaddr*>(op.address), static_cast<socklen_t>(op.length));
        while (r != 0 && errno == EINTR);
        if (r == 0) {
            Finish(*s, op, 0);
            return 0;
        }
        if (errno != EINPROGRESS) {
            const int e = errno;
            if (op.savedFlags != -1) fcntl(fd, F_SETFL, op.savedFlags);
            SetLastError(ImmediateError(op.kind, e));
            return -1;
        }
        op.address = nullptr;
        op.length = 0;
    } else if (op.now) {
        // The buffer is only lent for this call: what does not go out now is
        // left to the caller.
        if (!q.empty() || !s->writable) {
            ov->bytes = 0;
            SetLastError(ioerr::kWsaEwouldblock);
            return -1;
        }
        const int r = Attempt(fd, op);
        if (r == 0) {
            Finish(*s, op, 0);
            return 0;
        }
        ov->bytes = op.done;
        SetLastError(r == EAGAIN ? ioerr::kWsaEwouldblock : ImmediateError(op.kind, r));
        return -1;
    } else if ((op.kind == OpKind::kRecvFrom || op.kind == OpKind::kRecv) && s->spare && s->spare->held) {
        // Taken by the last batch, ahead of whatever the socket holds now
        // (no receive waits while it is held: this is the next one).
        const int r = TakeSpare(*s, op);
        if (r == 0) {
            Finish(*s, op, 0);
            return 0;
        }
        ov->bytes = op.done;
        SetLastError(ImmediateError(op.kind, r));
        return -1;
    } else if (q.empty() && (isRead ? s->readable : s->writable)) {
        // A receive-from is tried with the spare slot behind it: the answer
        // tells whether the socket holds more, so the next one need not try.
        const int r = op.kind == OpKind::kRecvFrom ? AttemptWithSpare(*s, op) : Attempt(fd, op);
        if (r == 0) {
            Finish(*s, op, 0);
            return 0;
        }
        if (r != EAGAIN) {
            ov->bytes = op.done;
            SetLastError(ImmediateError(op.kind, r));
            return -1;
        }
        (isRead ? s->readable : s->writable) = false;
    }
    q.push_back(op);
    Reactor::Instance().Arm(*s);
    SetLastError(ioerr::kIoPending);
    return -1;
}

void RunDeferredLocked(Sock& s, uint32_t events) { Reactor::Instance().RunEventsLocked(s, events); }

void HandleSocketEvents(const epoll_event* events, int n) {
    if (n <= 0) return;
    Reactor& reactor = Reactor::Instance();
    for (int i = 0; i < n; ++i)
        if (events[i].data.u64 != kWakeTag) reactor.HandleSocketEvent(events[i]);
}

void WatchPoller(uint64_t id, int epfd, bool arm) { Reactor::Instance().Watch(id, epfd, arm); }

// Gives the port its poller, once. False (last error kNotEnoughMemory) when
// the system has no descriptor for it.
bool StartPoller(const std::shared_ptr<IoPort::Core>& core) {
    IoPort::Core& c = *core;
    if (c.epfd.load() >= 0) return true;
    Reactor& reactor = Reactor::Instance();
    bool wake;
    {
        std::lock_guard<SpinMutex> lock(c.m);
        if (c.epfd.load() >= 0) return true;
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        const int wakeFd = ep >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (wakeFd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
            if (wakeFd >= 0) close(wakeFd);
            if (ep >= 0) close(ep);
            SetLastError(ioerr::kNotEnoughMemory);
            return false;
        }
        c.wakeFd = wakeFd;
        c.watchArmed = c.present == 0;
        c.id = reactor.AddPoller(core, ep, c.watchArmed);
        c.epfd.store(ep);
        // Threads asleep in Get had no poller to lead on.
        IoPort::Core::Wake w;
        wake = c.NotifyOneLocked(w);
    }
    if (wake) c.cv.notify_one();
    return true;
}

}  // namespace

bool IoPort::Associate(int socket, uintptr_t key) {
    if (core_->IsClosed()) {
        SetLastError(ioerr::kInvalidHandle);
        return false;
    }
    if (!StartPoller(core_)) return false;
    return Reactor::Instance().Associate(socket, core_, key);
}

int IoRecv(int socket, void* buffer, uint32_t length, IoOverlapped* overlapped) {
    Op op{OpKind::kRecv, overlapped};
    op.buffer = static_cast<char*>(buffer);
    op.length = length;
    return Issue(socket, op);
}

int IoRecvMore(int socket, void* buffer, uint32_t length, const IoSlice* more, uint32_t moreCount,
               IoOverlapped* overlapped) {
    Op op{OpKind::kRecv, overlapped};
    op.buffer = static_cast<char*>(buffer);
    op.length = length;
    op.more = moreCount != 0 ? more : nullptr;
    op.moreCount = more != nullptr ? moreCount : 0;
    return Issue(socket, op);
}

int IoSend(int socket, const void* buffer, uint32_t length, IoOverlapped* overlapped) {
    Op op{OpKind::kSend, overlapped};
    op.buffer = static_cast<char*>(const_cast<void*>(buffer));
    op.length = length;
    return Issue(socket, op);
}

int IoSendNow(int socket, const void* buffer, uint32_t length, IoOverlapped* overlapped) {
    Op op{OpKind::kSend, overlapped};
    op.buffer = static_cast<char*>(const_cast<void*>(buffer));
    op.length = length;
    op.now = true;
    return Issue(socket, op);
}

namespace {

// A socket held for a send that must not wait: found, locked, open, of the
// kind asked for, with no queued send to go first. Otherwise `s` is null
// and the error is set. The lock goes before the socket it locks.
struct NowSend {
    std::shared_ptr<Sock> s;
    std::unique_lock<SockMutex> lock;
};

NowSend HoldForSendNow(int socket, bool datagram) {
    std::shared_ptr<Sock> s = Reactor::Instance().Find(socket, false);
    if (!s) {
        SetLastError(ioerr::kWsaEwouldblock);
        return {};
    }
    std::unique_lock<SockMutex> lock(s->m);
    if (s->closed) {
        SetLastError(ioerr::kWsaEnotsock);
        return {};
    }
    if (s->datagram != datagram || !s->writes.empty()) {
        SetLastError(ioerr::kWsaEwouldblock);
        return {};
    }
    NowSend held;
    held.s = std::move(s);
    held.lock = std::move(lock);
    return held;
}

}  // namespace

int64_t IoSendGatherNow(int socket, const IoSlice* slices, uint32_t count) {
    if (slices == nullptr && count != 0) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    NowSend held = HoldForSendNow(socket, false);
    if (!held.s) return -1;
    Sock* s = held.s.get();
    if (count == 0) return 0;
    // Tried even when an earlier call found the socket full: with no send
    // waiting, no readiness event would say that it has room again.
    constexpr uint32_t kMaxSlices = 64;
    iovec iov[kMaxSlices];
    const uint32_t n = std::min(count, kMaxSlices);
    for (uint32_t i = 0; i < n; ++i) {
        iov[i].iov_base = slices[i].data;
        iov[i].iov_len = slices[i].length;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent;
    do sent = sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int e = ErrnoOrAgain();
        if (e == EAGAIN) {
            s->writable = false;
            return 0;
        }
        SetLastError(ImmediateError(OpKind::kSend, e));
        return -1;
    }
    s->writable = true;
    return sent;
}

int IoRecvFrom(int socket, void* buffer, uint32_t length, void* from, uint32_t* fromLength,
               IoOverlapped* overlapped) {
    Op op{OpKind::kRecvFrom, overlapped};
    op.buffer = static_cast<char*>(buffer);
    op.length = length;
    op.address = from;
    op.addressLength = from != nullptr ? fromLength : nullptr;
    return Issue(socket, op);
}

int IoSendTo(int socket, const void* buffer, uint32_t length, const void* to, uint32_t toLength,
             IoOverlapped* overlapped) {
    if (to == nullptr || toLength == 0 || toLength > sizeof(sockaddr_storage)) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    Op op{OpKind::kSendTo, overlapped};
    op.buffer = static_cast<char*>(const_cast<void*>(buffer));
    op.length = length;
    std::memcpy(&op.to, to, toLength);
    op.toLength = toLength;
    return Issue(socket, op);
}

int IoSendToNow(int socket, const void* buffer, uint32_t length, const void* to, uint32_t toLength) {
    if (to != nullptr && (toLength == 0 || toLength > sizeof(sockaddr_storage))) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    // Datagrams only: a stream send may go in part.
    NowSend held = HoldForSendNow(socket, true);
    if (!held.s) return -1;
    // The call itself runs without the socket's lock: on loopback it carries
    // the datagram all the way into the peer's socket, and the poller
    // handling this socket's receives meanwhile would sleep on the lock.
    // Each datagram goes whole, so concurrent sends need no order between
    // them; a close waits for the count to fall.
    std::shared_ptr<Sock> s = held.s;
    s->sendsNow.fetch_add(1, std::memory_order_relaxed);
    held.lock.unlock();
    ssize_t n;
    do {
        n = to != nullptr ? sendto(socket, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL, static_cast<const sockaddr*>(to),
                                   toLength)
                          : send(socket, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    const int e = n < 0 ? ErrnoOrAgain() : 0;
    if (e == EAGAIN) {
        // A send queued after this refusal waits for room instead of trying;
        // the reactor clears the mark when room comes (a success here leaves
        // it: that costs the next queued send one readiness round at most).
        std::lock_guard<SockMutex> lock(s->m);
        s->writable = false;
    }
    s->sendsNow.fetch_sub(1, std::memory_order_release);
    if (n < 0) {
        SetLastError(e == EAGAIN ? ioerr::kWsaEwouldblock : ImmediateError(OpKind::kSendTo, e));
        return -1;
    }
    return 0;
}

int IoAccept(int listenSocket, void* remote, uint32_t* remoteLength, IoOverlapped* overlapped) {
    // The reactor must never block in accept: another thread may take the
    // connection between readiness and the call.
    const int flags = fcntl(listenSocket, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(listenSocket, F_SETFL, flags | O_NONBLOCK);
    Op op{OpKind::kAccept, overlapped};
    op.address = remote;
    op.addressLength = remote != nullptr ? remoteLength : nullptr;
    return Issue(listenSocket, op);
}

int IoConnect(int socket, const void* address, uint32_t addressLength, IoOverlapped* overlapped) {
    if (address == nullptr || addressLength == 0) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    Op op{OpKind::kConnect, overlapped};
    op.address = const_cast<void*>(address);
    op.length = addressLength;
    return Issue(socket, op);
}

int IoSocketPair(int sockets[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        SetLastError(WsaFromErrno(errno));
        return -1;
    }
    return 0;
}

int IoCancel(int socket) {
    std::shared_ptr<Sock> s = Reactor::Instance().Find(socket, false);
    if (!s) return 0;
    std::lock_guard<SockMutex> lock(s->m);
    return Reactor::AbortAll(*s);
}

int IoCloseSocket(int socket) {
    std::shared_ptr<Sock> s = Reactor::Instance().Take(socket);
    if (s) {
        {
            std::lock_guard<SockMutex> lock(s->m);
            s->closed = true;
            Reactor::AbortAll(*s);
            Reactor::Instance().Forget(*s);
        }
        // Datagram sends already past the lock finish first (one system call
        // each, never blocking).
        while (s->sendsNow.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    if (close(socket) != 0) {
        SetLastError(errno == EBADF ? ioerr::kWsaEnotsock : WsaFromErrno(errno));
        return -1;
    }
    return 0;
}

}  // namespace plat
