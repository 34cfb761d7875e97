// Sockets between processes: one listening socket per thread with a queue,
// one connection per (sending thread, target thread), and one process-wide
// reactor thread that accepts and reads every incoming connection. Since the
// reactor always drains what peers write to us, two processes that send large
// copy data to each other at once cannot block each other's sockets; what
// goes back on a connection is only small replies, one per waiting send, read
// by the sending thread itself.
//
// Who reads an incoming connection: it sits, from accept to removal, in two
// epoll sets, its target thread's idle set first and the reactor's second,
// both in exclusive mode. Data wakes only the first set that has a waiter:
// the target thread when it waits idle for messages (it then reads the
// frames itself, with no hand-off), else the reactor. Neither registration
// changes per message.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "plat/host.h"
#include "window_internal.h"

namespace plat::winimpl {

namespace {

struct Listener {
    int fd = -1;
    std::weak_ptr<ThreadQueue> queue;
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// The reactor: epoll over listeners and connections, keyed by ids so that a
// source removed by another thread is simply not found any more.
class Reactor {
public:
    static Reactor& Get() {
        // Never destroyed: its thread serves the process until it ends.
        static Reactor* r = new Reactor;
        return *r;
    }

    uint64_t AddListener(std::shared_ptr<Listener> l) {
        std::lock_guard<std::mutex> lk(m_);
        uint64_t id = ++nextId_;
        listeners_[id] = l;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        epoll_ctl(ep_, EPOLL_CTL_ADD, l->fd, &ev);
        return id;
    }

    // Registers an incoming connection, in its target thread's idle set
    // (and list) first, so that the thread is the one woken while it waits.
    void AddConn(const std::shared_ptr<Conn>& c, const std::shared_ptr<ThreadQueue>& q) {
        {
            std::lock_guard<std::mutex> lk(m_);
            c->id = ++nextId_;
            conns_[c->id] = c;
        }
        if (q) {
            std::lock_guard<std::mutex> lk(q->m);
            // Connections that ended leave the list here and when read.
            std::erase_if(q->incoming, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
            q->incoming.push_back(c);
            if (q->idleFd >= 0) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLEXCLUSIVE;
                ev.data.u64 = c->id;
                // Failing that, the reactor reads it alone.
                epoll_ctl(q->idleFd, EPOLL_CTL_ADD, c->fd(), &ev);
            }
        }
        std::lock_guard<std::mutex> lk(m_);
        if (conns_.count(c->id) != 0) Watch(c->fd(), c->id, false);
    }

    void RemoveListener(uint64_t id) {
        std::shared_ptr<Listener> l;
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = listeners_.find(id);
            if (it == listeners_.end()) return;
            l = it->second;
            listeners_.erase(it);
            epoll_ctl(ep_, EPOLL_CTL_DEL, l->fd, nullptr);
        }
    }

    // Asks for (or stops asking for) a call when the connection has room.
    // Called under the connection's write lock, so the last word is right.
    void WatchWrites(Conn& c, bool on) {
        std::lock_guard<std::mutex> lk(m_);
        if (conns_.count(c.id) == 0 || c.watchWrites == on) return;
        c.watchWrites = on;
        // An exclusive registration cannot be modified, only made anew; it
        // goes behind the target thread's again, so the order holds.
        epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd(), nullptr);
        Watch(c.fd(), c.id, on);
    }

    void RemoveConn(const std::shared_ptr<Conn>& c) {
        bool removed;
        {
            std::lock_guard<std::mutex> lk(m_);
            removed = conns_.erase(c->id) != 0;
            if (removed) epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd(), nullptr);
        }
        // Out of the idle set too, or a thread would wake for its end again
        // and again until the last holder let it go.
        if (auto q = c->target.lock(); removed && q && q->idleFd >= 0) {
            epoll_ctl(q->idleFd, EPOLL_CTL_DEL, c->fd(), nullptr);
        }
        c->MarkDead();
    }

private:
    Reactor() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        std::thread([this] { Run(); }).detach();
    }

    // Listeners are the reactor's alone; connections are shared with their
    // target thread's idle set, so exclusive. A peer's close reads as the end
    // of the stream.
    void Watch(int fd, uint64_t id, bool writes) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE | (writes ? uint32_t{EPOLLOUT} : 0u);
        ev.data.u64 = id;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EINVAL) {
            // A kernel without exclusive wake-ups refused the idle set's
            // registration too: the reactor reads alone.
            ev.events &= ~uint32_t{EPOLLEXCLUSIVE};
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    void Run() {
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(ep_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) Serve(events[i].data.u64, events[i].events);
        }
    }

    void Serve(uint64_t id, uint32_t events) {
        std::shared_ptr<Listener> l;
        std::shared_ptr<Conn> c;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (auto it = listeners_.find(id); it != listeners_.end()) l = it->second;
            if (auto it = conns_.find(id); it != conns_.end()) c = it->second;
        }
        if (l) Accept(*l);
        if (c && (events & EPOLLOUT) != 0) {
            bool drained = false;
            if (!c->FlushQueued(&drained)) {
                RemoveConn(c);
                return;
            }
        }
        if (c && (events & ~EPOLLOUT) != 0) ReadIncoming(c);
    }

public:
    // Reads and handles what has arrived on an incoming connection; false
    // (the connection dropped) when it is over.
    bool ReadIncoming(const std::shared_ptr<Conn>& c) {
        bool open;
        {
            std::lock_guard<std::mutex> lk(c->readLock);
            open = !c->Dead() &&
                   c->ReadFrames([&](const WireHeader& h, const uint8_t* payload) { return Handle(c, h, payload); });
        }
        if (!open) RemoveConn(c);
        return open;
    }

private:

    void Accept(Listener& l) {
        for (;;) {
            int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            ucred cred{};
            socklen_t len = sizeof(cred);
            // Only processes of our own user may talk to our windows.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
                close(fd);
                continue;
            }
            auto c = std::make_shared<Conn>(fd);
            c->peerPid = static_cast<uint32_t>(cred.pid);
            c->target = l.queue;
            AddConn(c, l.queue.lock());
        }
    }

    bool Handle(const std::shared_ptr<Conn>& c, const WireHeader& h, const uint8_t* payload) {
        auto kind = static_cast<FrameKind>(h.kind);
        Msg m;
        m.hwnd = h.hwnd;
        m.message = h.message;
        m.wParam = static_cast<uintptr_t>(h.wParam);
        m.lParam = static_cast<intptr_t>(h.lParam);
        m.time = TickCount();
        m.senderPid = c->peerPid;
        switch (kind) {
            case FrameKind::kSend: {
                auto s = std::make_shared<IncomingSend>();
                s->hwnd = h.hwnd;
                s->message = h.message;
                s->wParam = m.wParam;
                s->lParam = m.lParam;
                s->remoteCopyData = h.error == 1;
                s->dwData = static_cast<uintptr_t>(h.dwData);
                s->data.assign(payload, payload + h.length);
                s->senderPid = c->peerPid;
                s->conn = c;
                s->seq = h.seq;
                if (!EnqueueSend(h.hwnd, s)) CompleteSend(*s, 0, err::kInvalidWindowHandle);
                return true;
            }
            case FrameKind::kPost:
                PostLocal(h.hwnd, m);  // a window that is gone loses it, as a post does
                return true;
            case FrameKind::kPostThread:
                m.hwnd = 0;
                if (auto q = c->target.lock()) EnqueuePosted(*q, m);
                return true;
            case FrameKind::kReply:
                return false;
        }
        return false;
    }

    int ep_ = -1;
    std::mutex m_;
    uint64_t nextId_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Listener>> listeners_;
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
};

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

Conn::~Conn() { close(fd_); }

bool Conn::Write(const WireHeader& h, const void* payload, size_t n, const Deadline& d, bool* nothingSent) {
    std::lock_guard<std::mutex> lk(writeMutex_);
    if (nothingSent) *nothingSent = true;
    if (dead_) return false;
    iovec iov[2] = {{const_cast<WireHeader*>(&h), sizeof(h)}, {const_cast<void*>(payload), n}};
    int count = n > 0 ? 2 : 1;
    size_t left = sizeof(h) + n;
    while (left > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(count);
        ssize_t w = sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            bool wait = errno == EAGAIN || errno == EWOULDBLOCK;
            pollfd p{fd_, POLLOUT, 0};
            int pr = wait ? poll(&p, 1, d.PollMs()) : -1;
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0 || (p.revents & (POLLERR | POLLHUP))) {
                // Broken, or timed out perhaps mid-frame: the stream is unusable.
                dead_ = true;
                return false;
            }
            continue;
        }
        left -= static_cast<size_t>(w);
        if (nothingSent && w > 0) *nothingSent = false;
        // Step the iovecs past what went out.
        size_t done = static_cast<size_t>(w);
        for (int i = 0; i < count && done > 0; ++i) {
            size_t take = std::min(done, iov[i].iov_len);
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + take;
            iov[i].iov_len -= take;
            done -= take;
        }
    }
    return true;
}

Conn::Queued Conn::QueueFrame(const WireHeader& h) {
    std::lock_guard<std::mutex> lk(writeMutex_);
    if (dead_) return Queued::kBroken;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&h);
    size_t sent = 0;
    if (outPos_ == outq_.size()) {
        ssize_t w;
        do {
            w = send(fd_, bytes, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (w < 0 && errno == EINTR);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Queued::kBroken;
        if (w == static_cast<ssize_t>(sizeof(h))) return Queued::kSent;
        sent = w > 0 ? static_cast<size_t>(w) : 0;
        outq_.clear();
        outPos_ = 0;
    }
    if (outq_.size() - outPos_ + sizeof(h) - sent > kMaxQueuedReplyBytes) return Queued::kOverflow;
    outq_.insert(outq_.end(), bytes + sent, bytes + sizeof(h));
    Reactor::Get().WatchWrites(*this, true);
    return Queued::kWaiting;
}

bool Conn::FlushQueued(bool* drained) {
    std::lock_guard<std::mutex> lk(writeMutex_);
    *drained = true;
    if (dead_) return false;
    while (outPos_ < outq_.size()) {
        ssize_t w = send(fd_, outq_.data() + outPos_, outq_.size() - outPos_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *drained = false;
            return true;  // still watched for room
        }
        if (w <= 0) return false;
        outPos_ += static_cast<size_t>(w);
    }
    outq_.clear();
    outPos_ = 0;
    Reactor::Get().WatchWrites(*this, false);
    return true;
}

void QueueReply(const std::shared_ptr<Conn>& c, const WireHeader& h) {
    Conn::Queued q = c->QueueFrame(h);
    // A peer that does not read its replies, or is gone, loses the connection.
    if (q == Conn::Queued::kOverflow || q == Conn::Queued::kBroken) Reactor::Get().RemoveConn(c);
}

bool Conn::ReadSome(size_t* got, bool wait) {
    *got = 0;
    try {
        rbuf_.Reserve(kReadChunk);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ssize_t r;
    do {
        r = recv(fd_, rbuf_.data() + rbuf_.size, kReadChunk, wait ? 0 : MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        rbuf_.size += static_cast<size_t>(r);
        *got = static_cast<size_t>(r);
    }
    if (r == 0) return false;
    return r > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

void Conn::MarkDead() {
    // No write lock: a writer blocked in poll() is woken by the shutdown.
    dead_ = true;
    shutdown(fd_, SHUT_RDWR);
}

bool StartListener(const std::shared_ptr<ThreadQueue>& q) {
    sockaddr_un addr;
    if (!FillAddress(q->socketPath, &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A file left at our path belongs to an ended thread that had our id.
    unlink(q->socketPath.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(q->socketPath.c_str(), 0600) != 0 ||
        listen(fd, 128) != 0) {
        close(fd);
        return false;
    }
    auto l = std::make_shared<Listener>();
    l->fd = fd;
    l->queue = q;
    q->listenerId = Reactor::Get().AddListener(l);
    return true;
}

void StopListener(ThreadQueue& q) {
    if (q.listenerId == 0) return;
    Reactor::Get().RemoveListener(q.listenerId);
    q.listenerId = 0;
    unlink(q.socketPath.c_str());
}

std::shared_ptr<Conn> Connect(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Left blocking: writes and reads say MSG_DONTWAIT, except the read that
    // waits for a reply on purpose.
    if (r != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return nullptr;
    }
    auto c = std::make_shared<Conn>(fd);
    c->peerPid = static_cast<uint32_t>(cred.pid);
    return c;
}

Ready WaitReady(const Conn& c, int wakeFd, const Deadline& d) {
    pollfd p[2] = {{c.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, wakeFd >= 0 ? 2 : 1, d.PollMs());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0 ? Ready::kTimeout : Ready::kConn;  // a failed poll: let the read tell
        if (p[1].revents != 0) {
            uint64_t n;
            while (read(wakeFd, &n, sizeof(n)) > 0) {
            }
        }
        return p[0].revents != 0 ? Ready::kConn : Ready::kWake;
    }
}

bool ServeIncoming(ThreadQueue& q, std::vector<std::shared_ptr<Conn>>& conns, int timeoutMs) {
    // Beyond this many ready at once, the rest are reported by the next wait.
    constexpr int kEvents = 16;
    epoll_event events[kEvents];
    int n;
    do {
        n = epoll_wait(q.idleFd, events, kEvents, timeoutMs);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == ThreadQueue::kWakeKey) {
            uint64_t count;
            while (read(q.wakeFd, &count, sizeof(count)) > 0) {
            }
            continue;
        }
        // This wait was woken instead of the reactor: the frames must be read
        // here. A connection accepted during the wait is not in `conns` yet;
        // the caller's next wait takes it, still readable.
        auto it = std::find_if(conns.begin(), conns.end(), [key](const auto& c) { return c->id == key; });
        if (it != conns.end() && !Reactor::Get().ReadIncoming(*it)) conns.erase(it);
    }
    return n >= 0;
}

void SignalWake(int wakeFd) {
    uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof(one)) < 0) {
        // Already signalled past the counter's limit: the waiter wakes anyway.
    }
}

ThreadQueue::ThreadQueue()
    : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), idleFd(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (idleFd >= 0 && (wakeFd < 0 || epoll_ctl(idleFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0)) {
        // An idle wait nothing could wake is no use: the thread waits on its
        // condition variable and the reactor reads for it.
        close(idleFd);
        idleFd = -1;
    }
}

ThreadQueue::~ThreadQueue() {
    if (idleFd >= 0) close(idleFd);
    if (wakeFd >= 0) close(wakeFd);
    if (readyFd >= 0) close(readyFd);
}

void ThreadQueue::WakePollerLocked() {
    // The thread itself queues the sends it reads in ServeIncoming: it is
    // not in poll() then.
    thread_local const uint32_t self = static_cast<uint32_t>(gettid());
    if (pollWaits > 0 && self != tid) SignalWake(wakeFd);
}

void ThreadQueue::UpdateReadyLocked() {
    if (readyFd < 0) return;
    bool busy = !posted.empty() || !sends.empty() || quit;
    if (busy == readySet) return;
    if (busy) {
        uint64_t one = 1;
        ssize_t n = write(readyFd, &one, sizeof(one));
        (void)n;  // a full counter is still readable
    } else {
        uint64_t value = 0;
        ssize_t n = read(readyFd, &value, sizeof(value));
        (void)n;  // nothing to read is already the state we want
    }
    readySet = busy;
}

}  // namespace plat::winimpl
