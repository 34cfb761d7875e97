// Windows, per-thread queues, message loops, send and post, timers and modal
// loops. Entries and sockets live in window_registry.cpp and window_link.cpp.
#include "plat/window.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstring>

#include "plat/host.h"
#include "window_internal.h"

namespace plat {

using namespace winimpl;

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

struct Window {
    Hwnd hwnd = 0;
    Hwnd parent = 0;
    std::string className;
    std::string dir;  // runtime folder of its entry
    std::shared_ptr<ThreadQueue> owner;
    WndProc proc;

    std::mutex m;  // guards the fields below
    std::string title;
    void* userData = nullptr;
    std::map<std::string, void*> props;
    bool destroying = false;
    bool modalEnded = false;
    intptr_t modalResult = 0;
};

// Where a window of another process lives, learnt from its entry in the
// runtime folder `dir` (ids start afresh in another state root).
struct RemoteWindow {
    std::string dir;
    uint32_t pid = 0;
    uint32_t tid = 0;
    bool SamePlace(const RemoteWindow& o) const { return dir == o.dir && pid == o.pid && tid == o.tid; }
};

struct Process {
    std::mutex m;
    std::unordered_map<Hwnd, std::shared_ptr<Window>> windows;
    std::unordered_map<uint32_t, std::shared_ptr<ThreadQueue>> queues;  // by thread id
    std::map<std::string, WndProc, CaseLess> classes;
    std::unordered_map<Hwnd, RemoteWindow> remotes;
};

Process& Proc() {
    // Never destroyed: thread-exit clean-up of the last threads still uses it.
    static Process* p = new Process;
    return *p;
}

uint32_t OwnPid() { return static_cast<uint32_t>(getpid()); }

// What the window procedure being run on this thread was called for.
struct CallContext {
    bool inSend = false;
    uint32_t senderPid = 0;
};
thread_local CallContext t_call;

void ShutdownThread(const std::shared_ptr<ThreadQueue>& q);

// The calling thread's queue and outgoing connections; the queue's windows go
// and its pending sends fail when the thread ends.
struct ThreadState {
    std::shared_ptr<ThreadQueue> queue;
    std::unordered_map<std::string, std::shared_ptr<Conn>> out;  // by socket path
    ~ThreadState() {
        if (queue) ShutdownThread(queue);
    }
};
thread_local ThreadState t_state;

uint32_t CurrentTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// (Re)opens the thread's socket in the runtime folder of the current state
// root; a thread without one still works within its process.
void Listen(const std::shared_ptr<ThreadQueue>& q, const std::string& dir) {
    std::string path = dir.empty() ? std::string() : QueueSocketPath(dir, q->tid);
    if (path == q->socketPath && q->listenerId != 0) return;
    StopListener(*q);
    q->socketPath = path;
    if (!path.empty()) StartListener(q);
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (t_state.queue) return t_state.queue;
    auto q = std::make_shared<ThreadQueue>();
    q->tid = CurrentTid();
    Listen(q, WindowsRuntimeDir());
    {
        std::lock_guard<std::mutex> lk(Proc().m);
        Proc().queues[q->tid] = q;
    }
    t_state.queue = q;
    return q;
}

std::shared_ptr<Window> FindLocal(Hwnd hwnd) {
    std::lock_guard<std::mutex> lk(Proc().m);
    auto it = Proc().windows.find(hwnd);
    return it == Proc().windows.end() ? nullptr : it->second;
}

// A window of this process owned by the calling thread, or nullptr.
std::shared_ptr<Window> FindOwn(Hwnd hwnd) {
    auto w = FindLocal(hwnd);
    if (!w || w->owner != t_state.queue) return nullptr;
    return w;
}

// Calls a window procedure with the call context set for the message.
intptr_t CallProc(const Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam, bool inSend,
                  uint32_t senderPid) {
    CallContext saved = t_call;
    t_call = {inSend, senderPid};
    intptr_t r = w.proc ? w.proc(w.hwnd, message, wParam, lParam) : DefWindowProc(w.hwnd, message, wParam, lParam);
    t_call = saved;
    return r;
}

void HandleSend(IncomingSend& s) {
    auto w = FindLocal(s.hwnd);
    if (!w) {
        CompleteSend(s, 0, err::kInvalidWindowHandle);
        return;
    }
    intptr_t lParam = s.lParam;
    CopyData cd;
    if (s.remoteCopyData) {
        cd.dwData = s.dwData;
        cd.cbData = static_cast<uint32_t>(s.data.size());
        cd.lpData = s.data.empty() ? nullptr : s.data.data();
        lParam = reinterpret_cast<intptr_t>(&cd);
    }
    intptr_t r = CallProc(*w, s.message, s.wParam, lParam, true, s.senderPid);
    CompleteSend(s, r, 0);
}

// Handles the first queued send, if any, with the queue unlocked meanwhile.
bool HandleQueuedSend(ThreadQueue& q, std::unique_lock<std::mutex>& lk) {
    if (q.sends.empty()) return false;
    auto s = q.sends.front();
    q.sends.pop_front();
    q.UpdateReadyLocked();
    lk.unlock();
    HandleSend(*s);
    lk.lock();
    return true;
}

bool Matches(const Msg& m, Hwnd hwnd, uint32_t lo, uint32_t hi) {
    if (hwnd != 0 && m.hwnd != hwnd) return false;
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// The idle wait of a thread that other processes have connected to: it
// reads their frames itself until something is queued for it or wakeAt
// passes: kNothing (nothing done) when none of its connections is open,
// kFailed when the wait could not run. Called and returns with lk held, which
// it leaves meanwhile unless it did nothing.
enum class Served { kNothing, kWaited, kFailed };
Served WaitServingIncoming(ThreadQueue& q, std::unique_lock<std::mutex>& lk, Clock::time_point wakeAt) {
    std::vector<std::shared_ptr<Conn>> conns;
    for (auto it = q.incoming.begin(); it != q.incoming.end();) {
        auto c = it->lock();
        if (!c || c->Dead()) {
            it = q.incoming.erase(it);
            continue;
        }
        conns.push_back(std::move(c));
        ++it;
    }
    if (conns.empty()) return Served::kNothing;
    int timeoutMs = -1;
    if (wakeAt != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
    }
    // Whatever is queued for the thread from now on signals the wake fd.
    ++q.pollWaits;
    lk.unlock();
    const bool waited = ServeIncoming(q, conns, timeoutMs);
    lk.lock();
    --q.pollWaits;
    return waited ? Served::kWaited : Served::kFailed;
}

// One step of the message functions: handles incoming sends, then takes a
// posted message, the quit message or a due timer. Waits (until `until`)
// when `wait` is set and nothing is there.
bool NextMessage(ThreadQueue& q, Msg* out, Hwnd hwnd, uint32_t lo, uint32_t hi, bool remove, bool wait,
                 const Deadline& until) {
    std::unique_lock<std::mutex> lk(q.m);
    bool serveIncoming = true;
    for (;;) {
        while (HandleQueuedSend(q, lk)) {
        }
        auto it = std::find_if(q.posted.begin(), q.posted.end(), [&](const Msg& m) { return Matches(m, hwnd, lo, hi); });
        if (it != q.posted.end()) {
            *out = *it;
            if (remove) {
                q.posted.erase(it);
                q.UpdateReadyLocked();
            }
            return true;
        }
        if (q.quit) {
            *out = Msg{};
            out->message = wm::kQuit;
            out->wParam = static_cast<uintptr_t>(q.quitCode);
            out->time = TickCount();
            out->senderPid = OwnPid();
            if (remove) {
                q.quit = false;
                q.UpdateReadyLocked();
            }
            return true;
        }
        auto now = Clock::now();
        Clock::time_point nextDue = Clock::time_point::max();
        for (auto& t : q.timers) {
            Msg tm;
            tm.hwnd = t.hwnd;
            tm.message = wm::kTimer;
            if (!Matches(tm, hwnd, lo, hi)) continue;
            if (t.due <= now) {
                tm.wParam = t.id;
                tm.lParam = reinterpret_cast<intptr_t>(t.callback);
                tm.time = TickCount();
                tm.senderPid = OwnPid();
                // Missed periods fold into one WM_TIMER.
                if (remove) t.due = now + std::chrono::milliseconds(t.periodMs);
                *out = tm;
                return true;
            }
            nextDue = std::min(nextDue, t.due);
        }
        if (!wait || until.Passed()) return false;
        Clock::time_point wakeAt = until.infinite ? nextDue : std::min(nextDue, until.at);
        if (serveIncoming && q.idleFd >= 0 && !q.incoming.empty()) {
            const Served served = WaitServingIncoming(q, lk, wakeAt);
            if (served != Served::kNothing) {
                // The queue was unlocked meanwhile: look at it again. After a
                // failed poll() the condition variable takes the waits.
                serveIncoming = served == Served::kWaited;
                continue;
            }
        }
        if (wakeAt == Clock::time_point::max()) {
            q.cv.wait(lk);
        } else {
            q.cv.wait_until(lk, wakeAt);
        }
    }
}

// Waits for a send's result; handles sends to this thread's windows meanwhile.
bool WaitForResult(ThreadQueue& q, SendWaiter& w, const Deadline& d) {
    std::unique_lock<std::mutex> lk(q.m);
    while (!w.done) {
        if (HandleQueuedSend(q, lk)) continue;
        if (d.infinite) {
            q.cv.wait(lk);
        } else if (q.cv.wait_until(lk, d.at) == std::cv_status::timeout && !w.done && q.sends.empty()) {
            return false;
        }
    }
    return true;
}

// Waits for the reply to `seq` on this thread's own connection, reading it
// here; handles sends to this thread's windows meanwhile. A dropped
// connection answers 0 with kBrokenPipe. False on time-out.
bool WaitForReply(ThreadQueue& q, Conn& c, uint64_t seq, const Deadline& d, std::pair<intptr_t, uint32_t>* out) {
    for (;;) {
        if (auto it = c.arrived.find(seq); it != c.arrived.end()) {
            *out = it->second;
            c.arrived.erase(it);
            return true;
        }
        if (c.Dead()) {
            *out = {0, err::kBrokenPipe};
            return true;
        }
        // Nothing can be sent to a thread without windows (only it makes
        // them), so without a time-out it has only the reply to wait for and
        // waits for it in the read itself.
        const bool replyOnly = d.infinite && q.windows.load(std::memory_order_relaxed) == 0;
        std::shared_ptr<IncomingSend> s;
        {
            std::lock_guard<std::mutex> lk(q.m);
            if (!q.sends.empty()) {
                s = q.sends.front();
                q.sends.pop_front();
                q.UpdateReadyLocked();
            } else if (!replyOnly) {
                ++q.pollWaits;
            }
        }
        if (s) {
            HandleSend(*s);
            continue;
        }
        if (!replyOnly) {
            Ready ready = WaitReady(c, q.wakeFd, d);
            {
                std::lock_guard<std::mutex> lk(q.m);
                --q.pollWaits;
            }
            if (ready == Ready::kTimeout) return false;
            if (ready != Ready::kConn) continue;
        }
        bool open = c.ReadFrames(replyOnly, [&](const WireHeader& h, const uint8_t*) {
            if (static_cast<FrameKind>(h.kind) != FrameKind::kReply) return false;
            // Replies of sends that gave up waiting are dropped.
            if (std::find(c.outstanding.begin(), c.outstanding.end(), h.seq) != c.outstanding.end()) {
                c.arrived[h.seq] = {static_cast<intptr_t>(h.lParam), h.error};
            }
            return true;
        });
        if (!open) c.MarkDead();
    }
}

void DestroyOwnedWindows(ThreadQueue& q) {
    std::vector<std::shared_ptr<Window>> gone;
    {
        std::lock_guard<std::mutex> lk(Proc().m);
        for (auto it = Proc().windows.begin(); it != Proc().windows.end();) {
            if (it->second->owner.get() == &q) {
                gone.push_back(it->second);
                it = Proc().windows.erase(it);
                q.windows.fetch_sub(1, std::memory_order_relaxed);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : gone) RemoveEntry(w->dir, w->hwnd);
}

void ShutdownThread(const std::shared_ptr<ThreadQueue>& q) {
    // The thread's code may be gone already: its windows go without messages.
    DestroyOwnedWindows(*q);
    StopListener(*q);
    std::deque<std::shared_ptr<IncomingSend>> sends;
    {
        std::lock_guard<std::mutex> lk(q->m);
        q->closed = true;
        sends.swap(q->sends);
        q->posted.clear();
        q->timers.clear();
        q->UpdateReadyLocked();
    }
    for (auto& s : sends) CompleteSend(*s, 0, err::kInvalidWindowHandle);
    std::lock_guard<std::mutex> lk(Proc().m);
    auto it = Proc().queues.find(q->tid);
    if (it != Proc().queues.end() && it->second == q) Proc().queues.erase(it);
}

bool Match(const Entry& e, const char* cls, const char* title, FindIn where) {
    if (where == FindIn::kTopLevel && !e.TopLevel()) return false;
    if (where == FindIn::kMessageOnly && !e.MessageOnly()) return false;
    if (cls && !SameText(e.className, cls)) return false;
    if (title && !SameText(e.title, title)) return false;
    return true;
}

// Entry of a window of another process. Sends use the cache (a send to a
// window that is gone is told so by its process, and a failed one looks
// again); posts are not answered, so they read the entry each time.
// *fromCache tells which it was. A cached place is only as good as the
// connection that reaches it (see ConnectionTo), so the folder is not
// checked again for it.
bool ResolveRemote(Hwnd hwnd, RemoteWindow* out, bool cached = true, bool* fromCache = nullptr) {
    if (fromCache) *fromCache = false;
    std::string dir;  // checked just now, when set
    if (cached) {
        std::string known = KnownRuntimeDir();
        if (known.empty()) known = dir = WindowsRuntimeDir();
        std::lock_guard<std::mutex> lk(Proc().m);
        auto it = Proc().remotes.find(hwnd);
        if (!known.empty() && it != Proc().remotes.end() && it->second.dir == known) {
            *out = it->second;
            if (fromCache) *fromCache = true;
            return true;
        }
    }
    // The entry is read from a folder checked just now.
    if (dir.empty()) dir = WindowsRuntimeDir();
    Entry e;
    if (!ReadLiveEntry(dir, hwnd, &e) || e.pid == OwnPid()) return false;
    *out = {dir, e.pid, e.tid};
    std::lock_guard<std::mutex> lk(Proc().m);
    Proc().remotes[hwnd] = *out;
    return true;
}

void ForgetRemote(Hwnd hwnd) {
    std::lock_guard<std::mutex> lk(Proc().m);
    Proc().remotes.erase(hwnd);
}

// This thread's connection to the socket of thread `tid` in the runtime
// folder `dir`, made when missing or broken. A connection is only made after
// the folder passed its check again, so one kept from earlier stands for
// that check (its peer's user was verified when it was made).
// *folderRefused (when given) tells a failed check from a missing peer.
std::shared_ptr<Conn> ConnectionTo(const std::string& dir, uint32_t tid, bool* folderRefused = nullptr) {
    if (folderRefused) *folderRefused = false;
    if (dir.empty()) return nullptr;
    std::string path = QueueSocketPath(dir, tid);
    auto it = t_state.out.find(path);
    if (it != t_state.out.end() && !it->second->Dead()) return it->second;
    if (it != t_state.out.end()) t_state.out.erase(it);
    std::string checked = WindowsRuntimeDir();
    if (checked != dir) {
        // Another folder now (the environment changed) is a place to look
        // the window up again; no good folder is a refusal.
        if (folderRefused) *folderRefused = checked.empty();
        return nullptr;
    }
    auto c = Connect(path);
    if (c) t_state.out[path] = c;
    return c;
}

WireHeader Header(FrameKind kind, Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    WireHeader h{};
    h.magic = kWireMagic;
    h.kind = static_cast<uint32_t>(kind);
    h.hwnd = hwnd;
    h.message = message;
    h.wParam = wParam;
    h.lParam = lParam;
    return h;
}

// Writes a post to another process; posts are not answered.
bool PostRemote(const std::string& dir, uint32_t tid, const WireHeader& h) {
    auto c = ConnectionTo(dir, tid);
    return c && c->Write(h, nullptr, 0, Deadline::In(5000));
}

enum class SendOutcome { kDone, kFailed, kNotThere };

bool SendRemoteTo(const RemoteWindow& rw, Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                  const Deadline& d, intptr_t* result, SendOutcome* outcome);

// A send to a window of another process. False on failure or time-out, with
// the last error set. A window id learnt earlier may since belong to another
// thread or process: when the send finds nobody there (no connection, or the
// process answers that it has no such window), the entry is read again and
// the send goes once more if the window now lives elsewhere.
bool SendRemote(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam, const Deadline& d, intptr_t* result) {
    RemoteWindow rw;
    bool fromCache = false;
    if (!ResolveRemote(hwnd, &rw, true, &fromCache)) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    SendOutcome outcome;
    bool ok = SendRemoteTo(rw, hwnd, message, wParam, lParam, d, result, &outcome);
    if (outcome != SendOutcome::kNotThere) return ok;
    uint32_t error = GetLastError();
    ForgetRemote(hwnd);
    RemoteWindow fresh;
    if (!fromCache || !ResolveRemote(hwnd, &fresh, false) || fresh.SamePlace(rw)) {
        SetLastError(error);
        return false;
    }
    return SendRemoteTo(fresh, hwnd, message, wParam, lParam, d, result, &outcome);
}

// One try of SendRemote at the place `rw`. kNotThere: nothing ran there.
bool SendRemoteTo(const RemoteWindow& rw, Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                  const Deadline& d, intptr_t* result, SendOutcome* outcome) {
    *outcome = SendOutcome::kFailed;
    auto q = CurrentQueue();
    bool folderRefused = false;
    auto c = ConnectionTo(rw.dir, rw.tid, &folderRefused);
    if (!c) {
        // A refused folder leaves the place known: connections other
        // threads made before still reach it.
        *outcome = folderRefused ? SendOutcome::kFailed : SendOutcome::kNotThere;
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    WireHeader h = Header(FrameKind::kSend, hwnd, message, wParam, lParam);
    const void* payload = nullptr;
    if (message == wm::kCopyData && lParam != 0) {
        const auto* cd = reinterpret_cast<const CopyData*>(lParam);
        if (cd->cbData > kMaxPayload || (cd->cbData > 0 && cd->lpData == nullptr)) {
            SetLastError(err::kInvalidParameter);
            return false;
        }
        h.error = 1;
        h.dwData = cd->dwData;
        h.length = cd->cbData;
        h.lParam = 0;
        payload = cd->lpData;
    }
    h.seq = c->NextSeq();
    bool nothingSent = false;
    if (!c->Write(h, payload, h.length, d, &nothingSent)) {
        // A connection kept from earlier may lead to a thread that is gone.
        if (nothingSent && !d.Passed()) *outcome = SendOutcome::kNotThere;
        SetLastError(d.Passed() ? err::kTimeout : err::kBrokenPipe);
        return false;
    }
    c->outstanding.push_back(h.seq);
    std::pair<intptr_t, uint32_t> reply;
    bool answered = WaitForReply(*q, *c, h.seq, d, &reply);
    c->outstanding.erase(std::find(c->outstanding.begin(), c->outstanding.end(), h.seq));
    if (!answered) {
        SetLastError(err::kTimeout);
        return false;
    }
    if (reply.second == err::kInvalidWindowHandle) *outcome = SendOutcome::kNotThere;
    *result = reply.first;
    if (reply.second != 0) {
        SetLastError(reply.second);
        return false;
    }
    *outcome = SendOutcome::kDone;
    return true;
}

// A send to a window of this process on another thread.
bool SendLocal(const std::shared_ptr<Window>& w, uint32_t message, uintptr_t wParam, intptr_t lParam,
               const Deadline& d, intptr_t* result) {
    auto q = CurrentQueue();
    if (w->owner == q) {
        *result = CallProc(*w, message, wParam, lParam, false, OwnPid());
        return true;
    }
    auto waiter = std::make_shared<SendWaiter>();
    waiter->queue = q;
    auto s = std::make_shared<IncomingSend>();
    s->hwnd = w->hwnd;
    s->message = message;
    s->wParam = wParam;
    s->lParam = lParam;
    s->senderPid = OwnPid();
    s->local = waiter;
    if (!EnqueueSend(w->hwnd, s)) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    if (!WaitForResult(*q, *waiter, d)) {
        // The procedure may still run with lParam pointing at our data: the
        // caller's time-out only stops our waiting, as it does on Windows.
        SetLastError(err::kTimeout);
        return false;
    }
    *result = waiter->result;
    if (waiter->error != 0) {
        SetLastError(waiter->error);
        return false;
    }
    return true;
}

bool SendAny(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam, const Deadline& d, intptr_t* result) {
    *result = 0;
    if (hwnd == 0 || hwnd == kHwndMessage) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    if (auto w = FindLocal(hwnd)) return SendLocal(w, message, wParam, lParam, d, result);
    return SendRemote(hwnd, message, wParam, lParam, d, result);
}

}  // namespace

namespace winimpl {

void CompleteWaiter(SendWaiter& w, intptr_t result, uint32_t error) {
    {
        std::lock_guard<std::mutex> lk(w.queue->m);
        if (w.done) return;
        w.done = true;
        w.result = result;
        w.error = error;
        w.queue->WakePollerLocked();
    }
    w.queue->cv.notify_all();
}

void CompleteSend(IncomingSend& s, intptr_t result, uint32_t error) {
    if (s.local) {
        CompleteWaiter(*s.local, result, error);
        s.local.reset();
    } else if (s.conn) {
        WireHeader h = Header(FrameKind::kReply, s.hwnd, s.message, 0, result);
        h.seq = s.seq;
        h.error = error;
        QueueReply(s.conn, h);
        s.conn.reset();
    }
}

bool EnqueuePosted(ThreadQueue& q, const Msg& m) {
    {
        std::lock_guard<std::mutex> lk(q.m);
        if (q.closed) return false;
        q.posted.push_back(m);
        q.UpdateReadyLocked();
        q.WakePollerLocked();
    }
    q.cv.notify_all();
    return true;
}

bool EnqueueSend(Hwnd hwnd, std::shared_ptr<IncomingSend> s) {
    auto w = FindLocal(hwnd);
    if (!w) return false;
    auto& q = *w->owner;
    {
        std::lock_guard<std::mutex> lk(q.m);
        if (q.closed) return false;
        q.sends.push_back(std::move(s));
        q.UpdateReadyLocked();
        q.WakePollerLocked();
    }
    q.cv.notify_all();
    return true;
}

bool PostLocal(Hwnd hwnd, const Msg& m) {
    auto w = FindLocal(hwnd);
    return w && EnqueuePosted(*w->owner, m);
}

}  // namespace winimpl

// ---- classes ----

bool RegisterWindowClass(const std::string& className, WndProc proc) {
    std::lock_guard<std::mutex> lk(Proc().m);
    if (!Proc().classes.emplace(className, std::move(proc)).second) {
        SetLastError(err::kClassAlreadyExists);
        return false;
    }
    return true;
}

bool UnregisterWindowClass(const std::string& className) {
    std::lock_guard<std::mutex> lk(Proc().m);
    if (Proc().classes.erase(className) == 0) {
        SetLastError(err::kClassDoesNotExist);
        return false;
    }
    return true;
}

// ---- windows ----

namespace {

// Why the calling thread's last CreateWindow failed.
thread_local std::string t_createFailure;

}  // namespace

std::string CreateWindowFailure() { return t_createFailure; }

Hwnd CreateWindow(const CreateParams& params) {
    t_createFailure.clear();
    if (params.parent != 0 && params.parent != kHwndMessage && !FindLocal(params.parent)) {
        t_createFailure = "its parent window " + std::to_string(params.parent) + " is no window of this process";
        SetLastError(err::kInvalidWindowHandle);
        return 0;
    }
    auto q = CurrentQueue();
    auto w = std::make_shared<Window>();
    w->proc = params.proc;
    if (!w->proc) {
        std::lock_guard<std::mutex> lk(Proc().m);
        auto it = Proc().classes.find(params.className);
        if (it != Proc().classes.end()) w->proc = it->second;
    }
    w->parent = params.parent;
    w->className = params.className;
    w->title = params.title;
    w->owner = q;
    w->dir = WindowsRuntimeDir(true);
    if (w->dir.empty()) {
        t_createFailure = WindowsRuntimeDirProblem();
        SetLastError(err::kAccessDenied);
        return 0;
    }
    // The state root may have changed since the thread's socket was made.
    Listen(q, w->dir);
    Entry e;
    e.pid = OwnPid();
    e.startTime = OwnStartTime();
    e.tid = q->tid;
    e.parent = params.parent;
    e.className = params.className;
    e.title = params.title;
    w->hwnd = ReserveEntry(w->dir, e, &t_createFailure);
    if (w->hwnd == 0) {
        SetLastError(err::kAccessDenied);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(Proc().m);
        Proc().windows[w->hwnd] = w;
        q->windows.fetch_add(1, std::memory_order_relaxed);
    }
    CreateInfo ci{params.param, w->className.c_str(), params.title.c_str(), params.parent};
    if (CallProc(*w, wm::kCreate, 0, reinterpret_cast<intptr_t>(&ci), false, OwnPid()) == -1) {
        DestroyWindow(w->hwnd);
        t_createFailure = "its own procedure refused its creation (WM_CREATE gave -1)";
        SetLastError(err::kGenFailure);
        return 0;
    }
    return w->hwnd;
}

bool DestroyWindow(Hwnd hwnd) {
    auto w = FindLocal(hwnd);
    if (!w) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    if (w->owner != t_state.queue) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(w->m);
        if (w->destroying) return false;
        w->destroying = true;
        // A modal loop over the window ends with it.
        if (!w->modalEnded) {
            w->modalEnded = true;
            w->modalResult = -1;
        }
    }
    CallProc(*w, wm::kDestroy, 0, 0, false, OwnPid());
    std::vector<Hwnd> children;
    {
        std::lock_guard<std::mutex> lk(Proc().m);
        for (auto& [id, other] : Proc().windows) {
            if (other->parent == hwnd) children.push_back(id);
        }
    }
    for (Hwnd child : children) DestroyWindow(child);
    {
        std::lock_guard<std::mutex> lk(w->owner->m);
        auto& timers = w->owner->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                     timers.end());
    }
    {
        std::lock_guard<std::mutex> lk(Proc().m);
        if (Proc().windows.erase(hwnd) != 0) w->owner->windows.fetch_sub(1, std::memory_order_relaxed);
    }
    RemoveEntry(w->dir, hwnd);
    CallProc(*w, wm::kNcDestroy, 0, 0, false, OwnPid());
    return true;
}

bool IsWindow(Hwnd hwnd) {
    if (hwnd == 0 || hwnd == kHwndMessage) return false;
    if (FindLocal(hwnd)) return true;
    Entry e;
    return ReadLiveEntry(WindowsRuntimeDir(), hwnd, &e) && e.pid != OwnPid();
}

uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* pid) {
    if (pid) *pid = 0;
    if (auto w = FindLocal(hwnd)) {
        if (pid) *pid = OwnPid();
        return w->owner->tid;
    }
    Entry e;
    if (!ReadLiveEntry(WindowsRuntimeDir(), hwnd, &e) || e.pid == OwnPid()) {
        SetLastError(err::kInvalidWindowHandle);
        return 0;
    }
    if (pid) *pid = e.pid;
    return e.tid;
}

std::string GetWindowText(Hwnd hwnd) {
    if (auto w = FindLocal(hwnd)) {
        std::lock_guard<std::mutex> lk(w->m);
        return w->title;
    }
    Entry e;
    return ReadLiveEntry(WindowsRuntimeDir(), hwnd, &e) && e.pid != OwnPid() ? e.title : std::string();
}

std::string GetClassName(Hwnd hwnd) {
    if (auto w = FindLocal(hwnd)) return w->className;
    Entry e;
    return ReadLiveEntry(WindowsRuntimeDir(), hwnd, &e) && e.pid != OwnPid() ? e.className : std::string();
}

bool SetWindowText(Hwnd hwnd, const std::string& title) {
    auto w = FindLocal(hwnd);
    if (!w) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    std::lock_guard<std::mutex> lk(w->m);
    w->title = title;
    Entry e;
    e.hwnd = hwnd;
    e.pid = OwnPid();
    e.startTime = OwnStartTime();
    e.tid = w->owner->tid;
    e.parent = w->parent;
    e.className = w->className;
    e.title = title;
    return RewriteEntry(w->dir, e);
}

Hwnd GetParent(Hwnd hwnd) {
    auto w = FindLocal(hwnd);
    return w && w->parent != kHwndMessage ? w->parent : 0;
}

intptr_t DefWindowProc(Hwnd hwnd, uint32_t message, uintptr_t, intptr_t) {
    if (message == wm::kClose) DestroyWindow(hwnd);
    return 0;
}

void* SetWindowUserData(Hwnd hwnd, void* data) {
    auto w = FindLocal(hwnd);
    if (!w) return nullptr;
    std::lock_guard<std::mutex> lk(w->m);
    std::swap(w->userData, data);
    return data;
}

void* GetWindowUserData(Hwnd hwnd) {
    auto w = FindLocal(hwnd);
    if (!w) return nullptr;
    std::lock_guard<std::mutex> lk(w->m);
    return w->userData;
}

bool SetProp(Hwnd hwnd, const std::string& name, void* value) {
    auto w = FindLocal(hwnd);
    if (!w) {
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    std::lock_guard<std::mutex> lk(w->m);
    w->props[name] = value;
    return true;
}

void* GetProp(Hwnd hwnd, const std::string& name) {
    auto w = FindLocal(hwnd);
    if (!w) return nullptr;
    std::lock_guard<std::mutex> lk(w->m);
    auto it = w->props.find(name);
    return it == w->props.end() ? nullptr : it->second;
}

void* RemoveProp(Hwnd hwnd, const std::string& name) {
    auto w = FindLocal(hwnd);
    if (!w) return nullptr;
    std::lock_guard<std::mutex> lk(w->m);
    auto it = w->props.find(name);
    if (it == w->props.end()) return nullptr;
    void* v = it->second;
    w->props.erase(it);
    return v;
}

// ---- finding ----

std::vector<Hwnd> FindWindows(const char* className, const char* title, FindIn where) {
    std::vector<Hwnd> out;
    for (const auto& e : LiveEntries(WindowsRuntimeDir())) {
        if (Match(e, className, title, where)) out.push_back(e.hwnd);
    }
    return out;
}

Hwnd FindWindow(const char* className, const char* title, FindIn where) {
    auto all = FindWindows(className, title, where);
    return all.empty() ? 0 : all.front();
}

std::vector<Hwnd> ProcessTopLevelWindows(uint32_t pid) {
    std::vector<Hwnd> out;
    for (const auto& e : LiveEntries(WindowsRuntimeDir())) {
        if (e.pid == pid && e.TopLevel()) out.push_back(e.hwnd);
    }
    return out;
}

// ---- messages ----

uint32_t MessageThreadId() { return CurrentTid(); }

bool GetMessage(Msg* msg, Hwnd hwnd, uint32_t filterMin, uint32_t filterMax) {
    auto q = CurrentQueue();
    NextMessage(*q, msg, hwnd, filterMin, filterMax, true, true, Deadline{});
    return msg->message != wm::kQuit;
}

bool PeekMessage(Msg* msg, Hwnd hwnd, uint32_t filterMin, uint32_t filterMax, uint32_t removeFlags) {
    auto q = CurrentQueue();
    return NextMessage(*q, msg, hwnd, filterMin, filterMax, (removeFlags & kPmRemove) != 0, false, Deadline{});
}

bool WaitMessage(uint32_t timeoutMs) {
    auto q = CurrentQueue();
    Msg m;
    return NextMessage(*q, &m, 0, 0, 0, false, true, Deadline::In(timeoutMs));
}

int MessageQueueFd() {
    auto q = CurrentQueue();
    std::lock_guard<std::mutex> lk(q->m);
    if (q->readyFd < 0) {
        q->readyFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        q->readySet = false;
        q->UpdateReadyLocked();
    }
    return q->readyFd;
}

int NextTimerDueMs() {
    auto q = CurrentQueue();
    std::lock_guard<std::mutex> lk(q->m);
    if (q->timers.empty()) return -1;
    auto due = std::min_element(q->timers.begin(), q->timers.end(),
                                [](const Timer& a, const Timer& b) { return a.due < b.due; })->due;
    auto now = Clock::now();
    if (due <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

namespace {

// The callback SetTimer registered on this thread for (hwnd, id), when it is
// `lParam`. A WM_TIMER can be posted by anyone, from any process of the user:
// its lParam is never called unless it is such a callback.
TimerProc RegisteredTimerCallback(Hwnd hwnd, uintptr_t id, intptr_t lParam) {
    auto q = t_state.queue;
    if (!q || lParam == 0) return nullptr;
    std::lock_guard<std::mutex> lk(q->m);
    for (const Timer& t : q->timers) {
        if (t.hwnd == hwnd && t.id == id && t.callback != nullptr && reinterpret_cast<intptr_t>(t.callback) == lParam) {
            return t.callback;
        }
    }
    return nullptr;
}

}  // namespace

intptr_t DispatchMessage(const Msg& msg) {
    if (msg.message == wm::kTimer && msg.lParam != 0) {
        if (TimerProc callback = RegisteredTimerCallback(msg.hwnd, msg.wParam, msg.lParam)) {
            callback(msg.hwnd, wm::kTimer, msg.wParam, TickCount());
            return 0;
        }
        // Not a timer of ours: the window gets a plain WM_TIMER, lParam unused.
    }
    auto w = FindOwn(msg.hwnd);
    if (!w) return 0;
    return CallProc(*w, msg.message, msg.wParam, msg.lParam, false, msg.senderPid);
}

bool PostMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == wm::kCopyData) {
        SetLastError(err::kMessageSyncOnly);
        return false;
    }
    Msg m{hwnd, message, wParam, lParam, TickCount(), OwnPid()};
    if (hwnd == 0) return EnqueuePosted(*CurrentQueue(), m);
    if (FindLocal(hwnd)) {
        if (PostLocal(hwnd, m)) return true;
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    RemoteWindow rw;
    if (!ResolveRemote(hwnd, &rw, false) ||
        !PostRemote(rw.dir, rw.tid, Header(FrameKind::kPost, hwnd, message, wParam, lParam))) {
        ForgetRemote(hwnd);
        SetLastError(err::kInvalidWindowHandle);
        return false;
    }
    return true;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == wm::kCopyData) {
        SetLastError(err::kMessageSyncOnly);
        return false;
    }
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> lk(Proc().m);
        auto it = Proc().queues.find(threadId);
        if (it != Proc().queues.end()) q = it->second;
    }
    Msg m{0, message, wParam, lParam, TickCount(), OwnPid()};
    bool ok = q ? EnqueuePosted(*q, m)
                : threadId != 0 && PostRemote(WindowsRuntimeDir(), threadId,
                                              Header(FrameKind::kPostThread, 0, message, wParam, lParam));
    if (!ok) SetLastError(err::kInvalidThreadId);
    return ok;
}

void PostQuitMessage(int exitCode) {
    auto q = CurrentQueue();
    {
        std::lock_guard<std::mutex> lk(q->m);
        q->quit = true;
        q->quitCode = exitCode;
        q->UpdateReadyLocked();
        q->WakePollerLocked();
    }
    q->cv.notify_all();
}

intptr_t SendMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    intptr_t result = 0;
    return SendAny(hwnd, message, wParam, lParam, Deadline{}, &result) ? result : 0;
}

bool SendMessageTimeout(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam, uint32_t timeoutMs,
                        intptr_t* result) {
    intptr_t r = 0;
    bool ok = SendAny(hwnd, message, wParam, lParam, Deadline::In(timeoutMs), &r);
    if (result) *result = r;
    return ok;
}

bool InSendMessage() { return t_call.inSend; }

uint32_t MessageSenderProcessId() { return t_call.senderPid != 0 ? t_call.senderPid : OwnPid(); }

// ---- timers ----

namespace {

// The queue that owns a timer: the window's thread, or the caller's for a
// thread timer (hwnd 0).
std::shared_ptr<ThreadQueue> TimerQueue(Hwnd hwnd) {
    if (hwnd == 0) return CurrentQueue();
    if (auto w = FindLocal(hwnd)) return w->owner;
    SetLastError(err::kInvalidWindowHandle);
    return nullptr;
}

std::vector<Timer>::iterator FindTimer(std::vector<Timer>& timers, Hwnd hwnd, uintptr_t id) {
    return std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
}

}  // namespace

uintptr_t SetTimer(Hwnd hwnd, uintptr_t id, uint32_t periodMs, TimerProc callback) {
    auto q = TimerQueue(hwnd);
    if (!q) return 0;
    // Windows' USER_TIMER_MINIMUM: shorter periods would only spin the loop.
    periodMs = std::max<uint32_t>(periodMs, 10);
    {
        std::lock_guard<std::mutex> lk(q->m);
        if (hwnd == 0) id = q->nextThreadTimerId++;
        Timer t{hwnd, id, periodMs, Clock::now() + std::chrono::milliseconds(periodMs), callback};
        auto it = FindTimer(q->timers, hwnd, id);
        if (it != q->timers.end()) {
            *it = t;
        } else {
            q->timers.push_back(t);
        }
        q->WakePollerLocked();
    }
    q->cv.notify_all();
    return id;
}

bool KillTimer(Hwnd hwnd, uintptr_t id) {
    auto q = TimerQueue(hwnd);
    if (!q) return false;
    std::lock_guard<std::mutex> lk(q->m);
    auto it = FindTimer(q->timers, hwnd, id);
    if (it == q->timers.end()) return false;
    q->timers.erase(it);
    return true;
}

// ---- modal loops ----

intptr_t RunModalLoop(Hwnd hwnd) {
    auto w = FindOwn(hwnd);
    if (!w) return -1;
    {
        std::lock_guard<std::mutex> lk(w->m);
        if (w->destroying) return -1;
    }
    Msg m;
    for (;;) {
        {
            // An end asked for before the loop began (from another thread)
            // ends it at once; each end ends one loop.
            std::lock_guard<std::mutex> lk(w->m);
            if (w->modalEnded) {
                w->modalEnded = false;
                return w->modalResult;
            }
        }
        if (!GetMessage(&m)) {
            PostQuitMessage(static_cast<int>(m.wParam));
            return -1;
        }
        DispatchMessage(m);
    }
}

bool EndModalLoop(Hwnd hwnd, intptr_t result) {
    auto w = FindLocal(hwnd);
    if (!w) return false;
    {
        std::lock_guard<std::mutex> lk(w->m);
        w->modalEnded = true;
        w->modalResult = result;
    }
    // Wakes the loop when the call comes from another thread.
    EnqueuePosted(*w->owner, Msg{hwnd, wm::kNull, 0, 0, TickCount(), OwnPid()});
    return true;
}

}  // namespace plat
