// Internals of the window service shared by its three sources:
// window_registry.cpp (runtime folder, window entries), window_link.cpp
// (sockets, reactor, wire frames) and window.cpp (windows, queues, loops).
//
// Lock order: Conn::readLock (frames are handled under it), then
// Process::m, then Window::m, then ThreadQueue::m, then
// Conn::pendingMutex / Conn::writeMutex, then the reactor's lock (a reply
// queue asks the reactor to watch for room under its write lock). Window
// procedures and timer callbacks are always called with no lock held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plat/window.h"

namespace plat::winimpl {

using Clock = std::chrono::steady_clock;

// A point in time to give up at; `infinite` never passes.
struct Deadline {
    bool infinite = true;
    Clock::time_point at{};
    static Deadline In(uint32_t ms) {
        if (ms == wait::kInfinite) return {};
        return {false, Clock::now() + std::chrono::milliseconds(ms)};
    }
    bool Passed() const { return !infinite && Clock::now() >= at; }
    int PollMs() const;  // remaining time for poll(): -1 when infinite
};

// ---- runtime folder and window entries (window_registry.cpp) ----

// plat::RuntimeDir() with its "windows" folder made; "" when it cannot be
// made or is not ours. `recheck` makes sure the windows folder still exists.
// Every call checks the folder again.
std::string WindowsRuntimeDir(bool recheck = false);
// Why the calling thread's last WindowsRuntimeDir() gave "", naming the
// folder (the runtime folder's problem, or its "windows" entry's).
std::string WindowsRuntimeDirProblem();

// The runtime folder as the calling thread's last WindowsRuntimeDir() found it good,
// while the environment it is derived from is unchanged; "" otherwise. It
// only names what connections made under a full check already reach: anything
// that reads the folder or connects anew calls WindowsRuntimeDir().
std::string KnownRuntimeDir();

std::string QueueSocketPath(const std::string& dir, uint32_t tid);

struct Entry {
    Hwnd hwnd = 0;
    uint32_t pid = 0;
    uint64_t startTime = 0;  // process start time, guards against reused pids
    uint32_t tid = 0;
    Hwnd parent = 0;         // 0, kHwndMessage or a parent window
    std::string className;
    std::string title;
    bool MessageOnly() const { return parent == kHwndMessage; }
    bool TopLevel() const { return parent == 0; }
};

// Start time of a live process (clock ticks since boot); 0 when it is gone.
uint64_t ProcessStartTime(uint32_t pid);
uint64_t OwnStartTime();

// Takes a fresh id and writes its entry (e.hwnd is set). 0 on failure,
// with why (naming the file) in `why`.
Hwnd ReserveEntry(const std::string& dir, Entry& e, std::string* why);
bool RewriteEntry(const std::string& dir, const Entry& e);
void RemoveEntry(const std::string& dir, Hwnd hwnd);
// Reads the entry of a live window; stale entries are removed.
bool ReadLiveEntry(const std::string& dir, Hwnd hwnd, Entry* out);
std::vector<Entry> LiveEntries(const std::string& dir);

// ---- queues and pending sends (window.cpp) ----

struct ThreadQueue;
class Conn;

// A send in flight between two threads of this process, owned by the
// sending side; completed exactly once.
struct SendWaiter {
    std::shared_ptr<ThreadQueue> queue;  // the sender's queue (lock + wake)
    bool done = false;                   // guarded by queue->m
    intptr_t result = 0;
    uint32_t error = 0;
};
void CompleteWaiter(SendWaiter& w, intptr_t result, uint32_t error);

// A send waiting to be handled on the target window's thread.
struct IncomingSend {
    Hwnd hwnd = 0;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    bool remoteCopyData = false;  // lParam is rebuilt from the fields below
    uintptr_t dwData = 0;
    std::vector<uint8_t> data;
    uint32_t senderPid = 0;
    std::shared_ptr<SendWaiter> local;  // sender in this process
    std::shared_ptr<Conn> conn;         // or sender in another process (incoming connection)
    uint64_t seq = 0;
};
void CompleteSend(IncomingSend& s, intptr_t result, uint32_t error);

struct Timer {
    Hwnd hwnd = 0;
    uintptr_t id = 0;
    uint32_t periodMs = 0;
    Clock::time_point due;
    TimerProc callback = nullptr;
};

struct ThreadQueue {
    ThreadQueue();
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    uint32_t tid = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Msg> posted;
    std::deque<std::shared_ptr<IncomingSend>> sends;
    std::vector<Timer> timers;
    uintptr_t nextThreadTimerId = 1;
    bool quit = false;
    int quitCode = 0;
    bool closed = false;    // the thread has ended
    // Windows the thread owns; only the thread itself makes and ends them.
    std::atomic<int> windows{0};
    uint64_t listenerId = 0;
    std::string socketPath;
    // While the thread waits in poll() for a reply from another process,
    // sends to it are signalled on this eventfd as well as on cv.
    int wakeFd = -1;
    int pollWaits = 0;
    // Connections other processes opened to this thread. While the thread
    // has nothing to do it reads them itself (see ServeIncoming), so that a
    // send from another process reaches its window procedure without a
    // hand-off through the reactor thread.
    std::vector<std::weak_ptr<Conn>> incoming;
    // The thread's own epoll set for that idle wait: wakeFd (key kWakeKey)
    // and its incoming connections (key Conn::id). The connections stay in
    // it for their whole life; see Reactor for who is woken when. -1 when it
    // could not be made: the reactor then reads them alone.
    int idleFd = -1;
    static constexpr uint64_t kWakeKey = 0;  // connection ids start at 1
    // Signals wakeFd when the thread waits on it; call with m held after
    // queuing anything for it.
    void WakePollerLocked();
    // Readable while posted messages, sends or a quit wait (MessageQueueFd);
    // made on first request. `readySet` mirrors its state, so the counter
    // is written once per idle-to-busy change.
    int readyFd = -1;
    bool readySet = false;
    // Brings readyFd in line with the queue; call with m held.
    void UpdateReadyLocked();
};

// Queues a posted message on a thread of this process; false when it ended.
bool EnqueuePosted(ThreadQueue& q, const Msg& m);
// Queues a send for the window's thread; false (nothing queued) when the
// window or its thread is gone.
bool EnqueueSend(Hwnd hwnd, std::shared_ptr<IncomingSend> s);
// Posts to a window of this process; false when it is gone.
bool PostLocal(Hwnd hwnd, const Msg& m);

// ---- sockets (window_link.cpp) ----

// Wire frame kinds.
enum class FrameKind : uint32_t { kSend = 1, kPost = 2, kPostThread = 3, kReply = 4 };

// Frames go between processes of one user on one machine: host byte order.
struct WireHeader {
    uint32_t magic;
    uint32_t kind;
    uint64_t seq;
    uint32_t hwnd;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;   // the result in a reply
    uint64_t dwData;  // copy-data word
    uint32_t error;   // a reply's last error; 1 in a send: payload is copy data
    uint32_t length;  // payload bytes that follow
};
static_assert(sizeof(WireHeader) == 56);
inline constexpr uint32_t kWireMagic = 0x314D5750;  // "PWM1"
// Copy data beyond this is refused: a bound for what a peer can make us hold.
inline constexpr uint32_t kMaxPayload = 64u << 20;
// Replies a peer has not read yet. A sender waits for each of its sends, so
// an honest one has a few outstanding at a time; this is thousands.
inline constexpr size_t kMaxQueuedReplyBytes = 256u << 10;

// A connection between two threads of different processes. Incoming ones
// (accepted) are read by the reactor and written by the threads that answer
// sends. Outgoing ones belong to the one thread that made them: it writes its
// sends and posts and reads the replies itself while it waits, so no other
// thread stands between a reply and its sender.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Writes a whole frame, waiting for room until `d`. On failure
    // *nothingSent (when given) tells that no byte of it went out.
    bool Write(const WireHeader& h, const void* payload, size_t n, const Deadline& d, bool* nothingSent = nullptr);
    bool Dead() const { return dead_.load(); }
    void MarkDead();
    int fd() const { return fd_; }

    // Reads what has arrived and calls onFrame for every whole frame; false
    // when the connection is over (closed, broken or speaking nonsense).
    // `wait`: the first read waits for data (outgoing connections only,
    // which are left blocking; every other use of them says not to wait).
    template <typename F>
    bool ReadFrames(bool wait, F&& onFrame);
    template <typename F>
    bool ReadFrames(F&& onFrame) {
        return ReadFrames(false, std::forward<F>(onFrame));
    }

    uint64_t id = 0;
    uint32_t peerPid = 0;
    // Held by whoever reads an incoming connection: the reactor, or its
    // target thread while that waits for messages. Frames are handled under
    // it, so they keep their order whoever reads them.
    std::mutex readLock;
    // Under the reactor's lock: replies wait for room.
    bool watchWrites = false;
    std::weak_ptr<ThreadQueue> target;  // incoming: the listening thread

    // Incoming: replies that found no room in the socket wait here, in
    // order, for the reactor to write them when the peer reads again.
    // Nothing ever waits for a peer; one that lets more than
    // kMaxQueuedReplyBytes pile up loses its connection.
    enum class Queued { kSent, kWaiting, kOverflow, kBroken };
    Queued QueueFrame(const WireHeader& h);
    // Writes what waits; false when the connection broke. *drained: nothing left.
    bool FlushQueued(bool* drained);

    // Outgoing, owner thread only: sends waiting for replies, and replies
    // read while waiting for another (nested sends share the connection).
    uint64_t NextSeq() { return ++seq_; }
    std::unordered_map<uint64_t, std::pair<intptr_t, uint32_t>> arrived;
    std::vector<uint64_t> outstanding;

private:
    // Bytes asked for per read.
    static constexpr size_t kReadChunk = 65536;
    // Reads up to kReadChunk bytes after what waits in rbuf_.
    bool ReadSome(size_t* got, bool wait);

    // Received bytes; grown without clearing, since each read overwrites
    // what it gets (a cleared 64 KiB per read cost more than the read).
    struct ReadBuffer {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        size_t capacity = 0;
        uint8_t* data() { return bytes.get(); }
        // Room for n more bytes after size.
        void Reserve(size_t n) {
            if (size + n <= capacity) return;
            size_t grown = std::max(size + n, capacity * 2);
            std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
            if (size > 0) std::memcpy(bigger.get(), bytes.get(), size);
            bytes = std::move(bigger);
            capacity = grown;
        }
        void DropFront(size_t n) {
            std::memmove(bytes.get(), bytes.get() + n, size - n);
            size -= n;
        }
    };

    int fd_;
    std::atomic<bool> dead_{false};
    uint64_t seq_ = 0;
    std::mutex writeMutex_;
    std::vector<uint8_t> outq_;  // under writeMutex_
    size_t outPos_ = 0;
    ReadBuffer rbuf_;
    size_t rpos_ = 0;
};

template <typename F>
bool Conn::ReadFrames(bool wait, F&& onFrame) {
    for (;;) {
        size_t got = 0;
        if (!ReadSome(&got, wait)) return false;
        wait = false;
        while (rbuf_.size - rpos_ >= sizeof(WireHeader)) {
            WireHeader h;
            std::memcpy(&h, rbuf_.data() + rpos_, sizeof(h));
            if (h.magic != kWireMagic || h.length > kMaxPayload) return false;
            if (rbuf_.size - rpos_ < sizeof(h) + h.length) break;
            if (!onFrame(h, rbuf_.data() + rpos_ + sizeof(h))) return false;
            rpos_ += sizeof(h) + h.length;
        }
        if (rpos_ == rbuf_.size) {
            rbuf_.size = 0;
            rpos_ = 0;
        } else if (rpos_ > (1u << 20)) {
            rbuf_.DropFront(rpos_);
            rpos_ = 0;
        }
        // A short read took all there was: the caller's wait tells when more
        // comes, without another read that would only find nothing.
        if (got < kReadChunk) return true;
    }
}

// Opens the thread's listening socket at q.socketPath. False on failure.
bool StartListener(const std::shared_ptr<ThreadQueue>& q);
void StopListener(ThreadQueue& q);

// Sends a reply on an incoming connection without ever waiting: what does
// not fit waits in the connection's queue for the reactor; a connection
// whose queue passes its bound is dropped.
void QueueReply(const std::shared_ptr<Conn>& c, const WireHeader& h);

// Connects to a thread socket (peer uid checked). nullptr on failure. The
// connection is the caller's own (see Conn).
std::shared_ptr<Conn> Connect(const std::string& path);

// Waits up to timeoutMs (-1: no limit) on the queue's idle set for its wake
// fd or for frames on its incoming connections `conns`, and handles the
// frames that came, in this thread, as the reactor would (sends land in the
// thread's queue). Connections that ended are dropped from `conns`. False
// when the wait itself failed (nothing was waited for).
bool ServeIncoming(ThreadQueue& q, std::vector<std::shared_ptr<Conn>>& conns, int timeoutMs);

enum class Ready { kTimeout, kConn, kWake };
// Waits until the connection has something to read (or ended) or the wake
// fd is signalled; the wake fd is drained.
Ready WaitReady(const Conn& c, int wakeFd, const Deadline& d);
void SignalWake(int wakeFd);

}  // namespace plat::winimpl
