// Sockets between processes: one listening socket per thread with a queue,
// one connection per (sending thread, target thread), and one process-wide
// reactor thread that reads them all. The reactor never writes, so a peer
// that writes to us is always drained and two processes that send to each
// other cannot block each other's sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
        Watch(l->fd, id);
        return id;
    }

    void AddConn(const std::shared_ptr<Conn>& c, int fd) {
        std::lock_guard<std::mutex> lk(m_);
        c->id = ++nextId_;
        conns_[c->id] = c;
        fds_[c->id] = fd;
        Watch(fd, c->id);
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

    void RemoveConn(const std::shared_ptr<Conn>& c) {
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = fds_.find(c->id);
            if (it != fds_.end()) {
                epoll_ctl(ep_, EPOLL_CTL_DEL, it->second, nullptr);
                fds_.erase(it);
            }
            conns_.erase(c->id);
        }
        c->MarkDead();
    }

private:
    Reactor() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        std::thread([this] { Run(); }).detach();
    }

    void Watch(int fd, uint64_t id) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    void Run() {
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(ep_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) Serve(events[i].data.u64);
        }
    }

    void Serve(uint64_t id) {
        std::shared_ptr<Listener> l;
        std::shared_ptr<Conn> c;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (auto it = listeners_.find(id); it != listeners_.end()) l = it->second;
            if (auto it = conns_.find(id); it != conns_.end()) {
                c = it->second;
                fd = fds_[id];
            }
        }
        if (l) Accept(*l);
        if (c && !ReadFrames(c, fd)) RemoveConn(c);
    }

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
            auto c = std::make_shared<Conn>(fd, false);
            c->peerPid = static_cast<uint32_t>(cred.pid);
            c->target = l.queue;
            AddConn(c, fd);
        }
    }

    // Reads what is there and handles every whole frame; false when the
    // connection is over (closed, broken or speaking nonsense).
    bool ReadFrames(const std::shared_ptr<Conn>& c, int fd) {
        for (;;) {
            size_t have = c->rbuf.size();
            c->rbuf.resize(have + 65536);
            ssize_t r = recv(fd, c->rbuf.data() + have, 65536, MSG_DONTWAIT);
            c->rbuf.resize(have + (r > 0 ? static_cast<size_t>(r) : 0));
            if (r == 0) return false;
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            while (c->rbuf.size() - c->rpos >= sizeof(WireHeader)) {
                WireHeader h;
                std::memcpy(&h, c->rbuf.data() + c->rpos, sizeof(h));
                if (h.magic != kWireMagic || h.length > kMaxPayload) return false;
                if (c->rbuf.size() - c->rpos < sizeof(h) + h.length) break;
                const uint8_t* payload = c->rbuf.data() + c->rpos + sizeof(h);
                if (!Handle(c, h, payload)) return false;
                c->rpos += sizeof(h) + h.length;
            }
            if (c->rpos == c->rbuf.size()) {
                c->rbuf.clear();
                c->rpos = 0;
            } else if (c->rpos > (1u << 20)) {
                c->rbuf.erase(c->rbuf.begin(), c->rbuf.begin() + static_cast<ptrdiff_t>(c->rpos));
                c->rpos = 0;
            }
        }
    }

    bool Handle(const std::shared_ptr<Conn>& c, const WireHeader& h, const uint8_t* payload) {
        auto kind = static_cast<FrameKind>(h.kind);
        if (c->Outgoing()) {
            if (kind != FrameKind::kReply) return false;
            if (auto w = c->TakePending(h.seq)) CompleteWaiter(*w, static_cast<intptr_t>(h.lParam), h.error);
            return true;
        }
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
    std::unordered_map<uint64_t, int> fds_;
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

bool Conn::Write(const WireHeader& h, const void* payload, size_t n, const Deadline& d) {
    std::lock_guard<std::mutex> lk(writeMutex_);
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
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd p{fd_, POLLOUT, 0};
            int pr = poll(&p, 1, d.PollMs());
            if (pr == 0) return false;  // time-out: the frame is cut, so is the connection
            if (pr < 0 && errno != EINTR) return false;
            if (pr > 0 && (p.revents & (POLLERR | POLLHUP))) return false;
            continue;
        }
        left -= static_cast<size_t>(w);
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

bool Conn::AddPending(uint64_t seq, std::shared_ptr<SendWaiter> w) {
    std::lock_guard<std::mutex> lk(pendingMutex_);
    if (dead_) return false;
    pending_[seq] = std::move(w);
    return true;
}

void Conn::DropPending(uint64_t seq) {
    std::lock_guard<std::mutex> lk(pendingMutex_);
    pending_.erase(seq);
}

std::shared_ptr<SendWaiter> Conn::TakePending(uint64_t seq) {
    std::lock_guard<std::mutex> lk(pendingMutex_);
    auto it = pending_.find(seq);
    if (it == pending_.end()) return nullptr;
    auto w = it->second;
    pending_.erase(it);
    return w;
}

void Conn::MarkDead() {
    std::unordered_map<uint64_t, std::shared_ptr<SendWaiter>> failed;
    {
        std::lock_guard<std::mutex> lk(pendingMutex_);
        dead_ = true;
        failed.swap(pending_);
    }
    // The peer process is gone (or broke the protocol): its sends end now.
    for (auto& [seq, w] : failed) CompleteWaiter(*w, 0, err::kBrokenPipe);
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
    if (r != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid() ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    auto c = std::make_shared<Conn>(fd, true);
    c->peerPid = static_cast<uint32_t>(cred.pid);
    Reactor::Get().AddConn(c, fd);
    return c;
}

void CloseConn(const std::shared_ptr<Conn>& c) { Reactor::Get().RemoveConn(c); }

}  // namespace plat::winimpl
