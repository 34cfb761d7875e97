#include "plat/window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "plat/host.h"
#include "plat/paths.h"
#include "testsupport.h"
#include "window_peer.h"

extern char** environ;

using namespace plat;
using namespace window_peer;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kPing = wm::kUser + 50;  // answered with lParam + 1

// A window on the calling thread with a procedure given as a lambda.
Hwnd MakeWindow(const std::string& cls, WndProc proc, Hwnd parent = 0, const std::string& title = "") {
    CreateParams p;
    p.className = cls;
    p.title = title.empty() ? cls : title;
    p.parent = parent;
    p.proc = std::move(proc);
    return CreateWindow(p);
}

intptr_t PingProc(Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) {
    if (msg == kPing) return l + 1;
    return DefWindowProc(h, msg, w, l);
}

// A thread that owns one window and pumps its messages until WM_QUIT.
class PumpThread {
public:
    explicit PumpThread(WndProc proc, bool pumpAtOnce = true) {
        std::promise<Hwnd> made;
        auto madeFuture = made.get_future();
        thread_ = std::thread([this, proc = std::move(proc), &made, pumpAtOnce] {
            tid_ = MessageThreadId();
            made.set_value(MakeWindow("pump", proc));
            if (!pumpAtOnce) go_.get_future().wait();
            Msg m;
            while (GetMessage(&m)) DispatchMessage(m);
        });
        hwnd_ = madeFuture.get();
    }
    ~PumpThread() {
        Stop();
    }
    void Go() { go_.set_value(); }
    void Stop() {
        if (!thread_.joinable()) return;
        PostThreadMessage(tid_, wm::kQuit);
        thread_.join();
    }
    Hwnd hwnd() const { return hwnd_; }

private:
    std::promise<void> go_;
    std::thread thread_;
    std::atomic<uint32_t> tid_{0};
    Hwnd hwnd_ = 0;
};

TEST(Window, FindByClassTitleAndKind) {
    pelmora::test::ScopedStateRoot root;
    Hwnd top = MakeWindow("TestMain", PingProc, 0, "Hello World");
    Hwnd listen = MakeWindow("solvanelistenhwnd", PingProc, kHwndMessage);
    Hwnd child = MakeWindow("Message", PingProc, top, "CExMsgWnd");
    ASSERT_NE(top, 0u);
    ASSERT_NE(listen, 0u);
    ASSERT_NE(child, 0u);
    EXPECT_LT(top, 0x80000000u) << "ids print as positive decimals";

    struct Case {
        const char* cls;
        const char* title;
        FindIn where;
        Hwnd expected;
    };
    const Case cases[] = {
        {"testmain", nullptr, FindIn::kTopLevel, top},
        {nullptr, "HELLO WORLD", FindIn::kTopLevel, top},
        {"TestMain", "other", FindIn::kTopLevel, 0},
        {"solvanelistenhwnd", nullptr, FindIn::kTopLevel, 0},
        {"solvanelistenhwnd", nullptr, FindIn::kMessageOnly, listen},
        {"solvanelistenhwnd", "solvanelistenhwnd", FindIn::kAny, listen},
        {"Message", nullptr, FindIn::kTopLevel, 0},
        {"Message", "CExMsgWnd", FindIn::kAny, child},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindWindow(c.cls, c.title, c.where), c.expected)
            << (c.cls ? c.cls : "*") << " / " << (c.title ? c.title : "*");
    }
    EXPECT_EQ(ProcessTopLevelWindows(static_cast<uint32_t>(getpid())), std::vector<Hwnd>{top});

    uint32_t pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(listen, &pid), MessageThreadId());
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(GetClassName(child), "Message");
    EXPECT_EQ(GetParent(child), top);
    EXPECT_EQ(GetParent(listen), 0u);
    ASSERT_TRUE(SetWindowText(top, "Renamed"));
    EXPECT_EQ(GetWindowText(top), "Renamed");
    EXPECT_EQ(FindWindow(nullptr, "renamed"), top);
    EXPECT_EQ(FindWindow(nullptr, "Hello World"), 0u);

    // Destroying a parent takes its children with it.
    ASSERT_TRUE(DestroyWindow(top));
    EXPECT_FALSE(IsWindow(top));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_TRUE(IsWindow(listen));
    EXPECT_EQ(FindWindow("TestMain", nullptr), 0u);
    EXPECT_EQ(SendMessage(child, kPing, 0, 1), 0);
    EXPECT_EQ(GetLastError(), err::kInvalidWindowHandle);
    EXPECT_TRUE(DestroyWindow(listen));
}

TEST(Window, StateRootsDoNotShareWindows) {
    pelmora::test::ScopedStateRoot first;
    Hwnd a = MakeWindow("solvanelistenhwnd", PingProc, kHwndMessage);
    ASSERT_NE(a, 0u);
    {
        pelmora::test::ScopedStateRoot second;
        EXPECT_EQ(FindWindow("solvanelistenhwnd", nullptr, FindIn::kMessageOnly), 0u);
    }
    EXPECT_EQ(FindWindow("solvanelistenhwnd", nullptr, FindIn::kMessageOnly), a);
    DestroyWindow(a);
}

TEST(Window, CreateAndDestroyMessages) {
    pelmora::test::ScopedStateRoot root;
    std::vector<std::string> log;
    int marker = 0;
    auto proc = [&](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == wm::kCreate) {
            auto* ci = reinterpret_cast<const CreateInfo*>(l);
            log.push_back(std::string("create ") + ci->className + (ci->param == &marker ? " param" : ""));
            return std::string(ci->title) == "refuse" ? -1 : 0;
        }
        if (msg == wm::kDestroy) log.push_back("destroy");
        if (msg == wm::kNcDestroy) log.push_back("ncdestroy");
        return DefWindowProc(h, msg, w, l);
    };
    CreateParams p;
    p.className = "cls";
    p.title = "ok";
    p.proc = proc;
    p.param = &marker;
    Hwnd h = CreateWindow(p);
    ASSERT_NE(h, 0u);
    // The default handling of WM_CLOSE destroys the window.
    EXPECT_EQ(SendMessage(h, wm::kClose), 0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(log, (std::vector<std::string>{"create cls param", "destroy", "ncdestroy"}));

    log.clear();
    p.title = "refuse";
    EXPECT_EQ(CreateWindow(p), 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"create cls param", "destroy", "ncdestroy"}));
    EXPECT_EQ(FindWindow("cls", nullptr, FindIn::kAny), 0u);

    // A class's procedure serves windows created without one.
    ASSERT_TRUE(RegisterWindowClass("pinger", PingProc));
    EXPECT_FALSE(RegisterWindowClass("PINGER", PingProc));
    EXPECT_EQ(GetLastError(), err::kClassAlreadyExists);
    CreateParams q;
    q.className = "pinger";
    Hwnd pinger = CreateWindow(q);
    EXPECT_EQ(SendMessage(pinger, kPing, 0, 41), 42);
    int value = 0;
    EXPECT_TRUE(SetProp(pinger, "PROXY", &value));
    EXPECT_EQ(GetProp(pinger, "PROXY"), &value);
    EXPECT_EQ(RemoveProp(pinger, "PROXY"), &value);
    EXPECT_EQ(GetProp(pinger, "PROXY"), nullptr);
    DestroyWindow(pinger);
    EXPECT_TRUE(UnregisterWindowClass("pinger"));
}

TEST(Window, PostedMessagesKeepOrderAndQuitComesLast) {
    pelmora::test::ScopedStateRoot root;
    std::vector<std::pair<uint32_t, uintptr_t>> seen;
    Hwnd h = MakeWindow("poster", [&](Hwnd hw, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == kSetupStatus || msg == kSetupDone) seen.emplace_back(msg, w);
        return DefWindowProc(hw, msg, w, l);
    });
    Msg m;
    EXPECT_FALSE(PeekMessage(&m));
    for (uintptr_t i = 0; i < 5; ++i) ASSERT_TRUE(PostMessage(h, kSetupStatus, i));
    ASSERT_TRUE(PostMessage(h, kSetupDone));
    ASSERT_TRUE(PostThreadMessage(MessageThreadId(), wm::kUser + 7, 9));
    EXPECT_FALSE(PostMessage(h, wm::kCopyData));
    EXPECT_EQ(GetLastError(), err::kMessageSyncOnly);
    PostQuitMessage(17);

    // Looking without removing leaves the message in place.
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, kPmNoRemove));
    EXPECT_EQ(m.message, kSetupStatus);
    // A filter picks the thread message out of turn.
    ASSERT_TRUE(PeekMessage(&m, 0, wm::kUser + 7, wm::kUser + 7));
    EXPECT_EQ(m.hwnd, 0u);
    EXPECT_EQ(m.wParam, 9u);
    EXPECT_EQ(m.senderPid, static_cast<uint32_t>(getpid()));

    while (GetMessage(&m)) DispatchMessage(m);
    EXPECT_EQ(m.message, wm::kQuit);
    EXPECT_EQ(m.wParam, 17u);
    std::vector<std::pair<uint32_t, uintptr_t>> expected;
    for (uintptr_t i = 0; i < 5; ++i) expected.emplace_back(kSetupStatus, i);
    expected.emplace_back(kSetupDone, 0);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(PeekMessage(&m)) << "the quit message is taken once";
    DestroyWindow(h);
}

TEST(Window, SendToAnotherThreadRunsThereAndCopiesNothingAway) {
    pelmora::test::ScopedStateRoot root;
    std::thread::id procThread;
    PumpThread pump([&](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        procThread = std::this_thread::get_id();
        if (msg == wm::kCopyData) {
            auto* cd = reinterpret_cast<const CopyData*>(l);
            return InSendMessage() ? static_cast<intptr_t>(cd->dwData + cd->cbData) : -1;
        }
        return PingProc(h, msg, w, l);
    });
    EXPECT_EQ(SendMessage(pump.hwnd(), kPing, 0, 9), 10);
    EXPECT_NE(procThread, std::this_thread::get_id());
    char bytes[164] = "record";
    CopyData cd{3333, sizeof(bytes), bytes};
    EXPECT_EQ(SendMessage(pump.hwnd(), wm::kCopyData, 0, reinterpret_cast<intptr_t>(&cd)), 3333 + 164);
    intptr_t r = 0;
    EXPECT_TRUE(SendMessageTimeout(pump.hwnd(), kPing, 0, 1, 5000, &r));
    EXPECT_EQ(r, 2);
}

TEST(Window, SenderHandlesSendsToItsOwnWindowsWhileWaiting) {
    pelmora::test::ScopedStateRoot root;
    Hwnd mine = MakeWindow("mine", [](Hwnd, uint32_t msg, uintptr_t, intptr_t l) -> intptr_t {
        return msg == kCalled ? l * 2 : 0;
    });
    PumpThread pump([](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == kCallBack) return SendMessage(static_cast<Hwnd>(w), kCalled, 0, l) + 1000;
        return DefWindowProc(h, msg, w, l);
    });
    EXPECT_EQ(SendMessage(pump.hwnd(), kCallBack, mine, 21), 1042);
    DestroyWindow(mine);
}

TEST(Window, CrossingSendsBetweenTwoThreadsDoNotDeadlock) {
    pelmora::test::ScopedStateRoot root;
    constexpr uint32_t kStart = wm::kUser + 60;
    constexpr int kRounds = 300;
    std::atomic<int> answered{0};
    std::atomic<int> finished{0};
    // On kStart each thread sends kPing to the other's window kRounds times,
    // so sends cross while both threads wait.
    auto proc = [&](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == kStart) {
            for (int i = 0; i < kRounds; ++i) {
                if (SendMessage(static_cast<Hwnd>(w), kPing, 0, i) == i + 1) ++answered;
            }
            ++finished;
            return 0;
        }
        return PingProc(h, msg, w, l);
    };
    PumpThread a(proc);
    PumpThread b(proc);
    ASSERT_TRUE(PostMessage(a.hwnd(), kStart, b.hwnd()));
    ASSERT_TRUE(PostMessage(b.hwnd(), kStart, a.hwnd()));
    // Both keep pumping until both are through (the wait is only a safety net).
    for (int i = 0; i < 3000 && finished < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(answered.load(), 2 * kRounds);
}

TEST(Window, SendTimeoutAndWindowsThatGoAway) {
    pelmora::test::ScopedStateRoot root;
    // A thread that owns a window but does not pump yet.
    PumpThread slow(PingProc, false);
    intptr_t r = 123;
    EXPECT_FALSE(SendMessageTimeout(slow.hwnd(), kPing, 0, 1, 50, &r));
    EXPECT_EQ(GetLastError(), err::kTimeout);
    EXPECT_EQ(r, 0);
    slow.Go();
    EXPECT_EQ(SendMessage(slow.hwnd(), kPing, 0, 5), 6);

    // The owner thread ends while a send waits: the send fails, it does not hang.
    std::promise<Hwnd> made;
    std::promise<void> end;
    std::thread quitter([&] {
        made.set_value(MakeWindow("quitter", PingProc));
        end.get_future().wait();
    });
    Hwnd h = made.get_future().get();
    auto pending = std::async(std::launch::async, [&] { return SendMessage(h, kPing, 0, 1); });
    std::this_thread::sleep_for(20ms);  // not needed for the outcome, only to let the send start
    end.set_value();
    quitter.join();
    EXPECT_EQ(pending.get(), 0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(SendMessage(h, kPing, 0, 1), 0);
}

TEST(Window, TimerFiresInModalLoop) {
    pelmora::test::ScopedStateRoot root;
    int ticks = 0;
    Hwnd h = MakeWindow("modal", [&](Hwnd hw, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == wm::kTimer && w == 1000 && ++ticks == 3) {
            EXPECT_TRUE(KillTimer(hw, 1000));
            EndModalLoop(hw, 42);
        }
        return DefWindowProc(hw, msg, w, l);
    });
    ASSERT_EQ(SetTimer(h, 1000, 10), 1000u);
    EXPECT_EQ(RunModalLoop(h), 42);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(KillTimer(h, 1000));

    // A thread timer with a callback runs through DispatchMessage.
    static std::atomic<int> callbacks{0};
    uintptr_t id = SetTimer(0, 0, 10, [](Hwnd, uint32_t msg, uintptr_t, uint32_t) {
        if (msg == wm::kTimer) ++callbacks;
    });
    ASSERT_NE(id, 0u);
    Msg m;
    while (callbacks < 2 && GetMessage(&m)) DispatchMessage(m);
    EXPECT_TRUE(KillTimer(0, id));

    // Another thread ends the loop; a quit ends it too and stays for the outer loop.
    std::thread ender([h] { EndModalLoop(h, 7); });
    EXPECT_EQ(RunModalLoop(h), 7);
    ender.join();
    PostQuitMessage(3);
    EXPECT_EQ(RunModalLoop(h), -1);
    EXPECT_FALSE(GetMessage(&m));
    EXPECT_EQ(m.wParam, 3u);
    DestroyWindow(h);
}

TEST(Window, AnEndAskedBeforeTheModalLoopStartsEndsIt) {
    pelmora::test::ScopedStateRoot root;
    Hwnd h = MakeWindow("early", PingProc);
    // A worker ends the dialog before its thread got into the loop.
    std::thread([h] { EXPECT_TRUE(EndModalLoop(h, 5)); }).join();
    PostQuitMessage(9);  // only there so that a lost end cannot hang the test
    EXPECT_EQ(RunModalLoop(h), 5);
    Msg m;
    while (GetMessage(&m)) {
    }
    EXPECT_EQ(m.wParam, 9u);
    DestroyWindow(h);
}

std::atomic<int> g_strayCalls{0};
void StrayCode(Hwnd, uint32_t, uintptr_t, uint32_t) { ++g_strayCalls; }

TEST(Window, PostedTimerCallsOnlyCallbacksSetTimerRegistered) {
    pelmora::test::ScopedStateRoot root;
    std::vector<std::pair<uintptr_t, intptr_t>> seen;
    Hwnd h = MakeWindow("timers", [&](Hwnd hw, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == wm::kTimer) seen.emplace_back(w, l);
        return DefWindowProc(hw, msg, w, l);
    });
    ASSERT_NE(h, 0u);
    static std::atomic<int> registered{0};
    TimerProc mine = [](Hwnd, uint32_t, uintptr_t, uint32_t) { ++registered; };
    ASSERT_EQ(SetTimer(h, 7, 10, mine), 7u);

    // Anyone may post a WM_TIMER; its lParam is never taken for code unless
    // it is the callback registered for that window and id.
    const auto stray = reinterpret_cast<intptr_t>(&StrayCode);
    struct Case {
        uintptr_t id;
        intptr_t lParam;
    } cases[] = {{7, stray}, {8, stray}, {8, reinterpret_cast<intptr_t>(mine)}};
    for (const Case& c : cases) ASSERT_TRUE(PostMessage(h, wm::kTimer, c.id, c.lParam));
    Msg m;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(GetMessage(&m));
        ASSERT_EQ(m.message, wm::kTimer);
        ASSERT_EQ(m.wParam, cases[i].id) << "posted messages come before timers";
        DispatchMessage(m);
    }
    EXPECT_EQ(g_strayCalls.load(), 0);
    EXPECT_EQ(registered.load(), 0);
    EXPECT_EQ(seen.size(), std::size(cases)) << "the window sees them as plain timer messages";

    // The registered callback still runs for the window's own timer.
    while (registered == 0 && GetMessage(&m)) DispatchMessage(m);
    EXPECT_TRUE(KillTimer(h, 7));
    EXPECT_EQ(g_strayCalls.load(), 0);
    DestroyWindow(h);
}

// The frame every message travels in between processes (host byte order).
struct Frame {
    uint32_t magic = 0x314D5750;
    uint32_t kind = 1;  // 1 send, 2 post, 3 thread post, 4 reply
    uint64_t seq = 0;
    uint32_t hwnd = 0;
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint64_t dwData = 0;
    uint32_t error = 0;
    uint32_t length = 0;
};
static_assert(sizeof(Frame) == 56);

int ConnectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    return fd;
}

// True when the peer closes the connection (within a generous safety limit).
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 10000) == 1 && recv(fd, &c, 1, 0) == 0;
}

TEST(Window, RuntimeFolderIsPrivateAndBadFramesCostOnlyTheirConnection) {
    pelmora::test::ScopedStateRoot root;
    std::string xdg = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    unsetenv("XDG_RUNTIME_DIR");
    std::string run = (root.path() / "run").string();
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);

    PumpThread pump(PingProc);
    struct stat st {};
    ASSERT_EQ(stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string sock = run + "/q" + std::to_string(GetWindowThreadProcessId(pump.hwnd())) + ".sock";
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Frame garbage;
    garbage.magic = 0x12345678;
    Frame oversized;
    oversized.length = 1u << 30;
    for (const Frame& bad : {garbage, oversized}) {
        int fd = ConnectRaw(sock);
        ASSERT_EQ(send(fd, &bad, sizeof(bad), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(bad)));
        EXPECT_TRUE(ClosedByPeer(fd));
        close(fd);
    }

    // A well-formed send on a fresh connection is still answered.
    int fd = ConnectRaw(sock);
    Frame ping;
    ping.seq = 5;
    ping.hwnd = pump.hwnd();
    ping.message = kPing;
    ping.lParam = 41;
    ASSERT_EQ(send(fd, &ping, sizeof(ping), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(ping)));
    Frame reply;
    ASSERT_EQ(recv(fd, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(reply.kind, 4u);
    EXPECT_EQ(reply.seq, 5u);
    EXPECT_EQ(reply.lParam, 42);
    EXPECT_EQ(reply.error, 0u);
    close(fd);
    if (!xdg.empty()) setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
}

TEST(Window, PeerThatNeverReadsItsRepliesCostsOnlyItsConnection) {
    pelmora::test::ScopedStateRoot root;
    std::string xdg = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    unsetenv("XDG_RUNTIME_DIR");
    std::string run = (root.path() / "run").string();
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    PumpThread pump(PingProc);
    std::string sock = run + "/q" + std::to_string(GetWindowThreadProcessId(pump.hwnd())) + ".sock";

    // Sends to a window that does not exist, answered by the process at
    // once, from a peer that never reads the answers.
    int flood = ConnectRaw(sock);
    Frame lost;
    lost.hwnd = 0x7FFFFF00;
    lost.message = kPing;
    int lastError = 0;
    for (uint64_t i = 0; i < 40000 && lastError == 0; ++i) {
        lost.seq = i;
        size_t off = 0;
        while (off < sizeof(lost)) {
            ssize_t w = send(flood, reinterpret_cast<const char*>(&lost) + off, sizeof(lost) - off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (errno != EAGAIN) {
                lastError = errno;
                break;
            }
            // Nobody reads our sends any more: the process is stuck.
            pollfd p{flood, POLLOUT, 0};
            if (poll(&p, 1, 5000) != 1) {
                lastError = ETIMEDOUT;
                break;
            }
        }
    }
    EXPECT_TRUE(lastError == EPIPE || lastError == ECONNRESET) << "the flooding connection is dropped, got " << lastError;

    // Another peer is answered meanwhile.
    int fd = ConnectRaw(sock);
    Frame ping;
    ping.seq = 9;
    ping.hwnd = pump.hwnd();
    ping.message = kPing;
    ping.lParam = 1;
    ASSERT_EQ(send(fd, &ping, sizeof(ping), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(ping)));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the answer is held up";
    Frame reply;
    ASSERT_EQ(recv(fd, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(reply.seq, 9u);
    EXPECT_EQ(reply.lParam, 2);
    close(fd);
    close(flood);
    if (!xdg.empty()) setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
}

// Replies that found no room wait in order and go out as the peer reads.
TEST(Window, RepliesThatWaitForRoomArriveInOrderOnceThePeerReads) {
    pelmora::test::ScopedStateRoot root;
    PumpThread pump(PingProc);
    const std::string sock =
        plat::RuntimeDir().string() + "/q" + std::to_string(GetWindowThreadProcessId(pump.hwnd())) + ".sock";
    int fd = ConnectRaw(sock);
    // Far more replies than the socket holds, far fewer than a peer may
    // leave unread before it loses its connection.
    constexpr uint64_t kSends = 3000;
    Frame ping;
    ping.hwnd = pump.hwnd();
    ping.message = kPing;
    for (uint64_t i = 0; i < kSends; ++i) {
        ping.seq = i;
        ping.lParam = static_cast<int64_t>(i);
        ASSERT_EQ(send(fd, &ping, sizeof(ping), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(ping)));
    }
    // Answered after most of them, while none of their replies is read.
    ASSERT_EQ(SendMessage(pump.hwnd(), kPing, 0, 1), 2);
    for (uint64_t i = 0; i < kSends; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "reply " << i << " is held up";
        Frame reply;
        ASSERT_EQ(recv(fd, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
        ASSERT_EQ(reply.seq, i);
        ASSERT_EQ(reply.lParam, static_cast<int64_t>(i) + 1);
    }
    close(fd);
}

// ---- across processes ----

// The peer program, started with its own window class; killed if still there.
class Peer {
public:
    explicit Peer(const std::string& cls) : cls_(cls) {
        std::string exe = (pelmora::test::ProgramDir() / "window_peer").string();
        char* argv[] = {exe.data(), cls_.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The peer's window, once it is up (0 if it never comes).
    Hwnd Window() const {
        for (int i = 0; i < 2000 && pid_ > 0; ++i) {
            if (Hwnd h = FindWindow(cls_.c_str(), nullptr, FindIn::kMessageOnly)) return h;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() { kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    std::string cls_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Each case runs the peer program under a state root of its own.
class WindowAcrossProcesses : public ::testing::Test {
protected:
    // Starts the peer with a window of class `cls` and returns that window.
    Hwnd StartPeer(const std::string& cls) {
        peer_ = std::make_unique<Peer>(cls);
        return peer_->Window();
    }
    Peer& peer() { return *peer_; }

private:
    pelmora::test::ScopedStateRoot root_;
    std::unique_ptr<Peer> peer_;
};

TEST_F(WindowAcrossProcesses, CopyDataOfOneMegabyteThenClosedWindowGivesZero) {
    Hwnd listen = StartPeer("solvanelistenhwnd");
    ASSERT_NE(listen, 0u);
    EXPECT_EQ(FindWindow("solvanelistenhwnd", nullptr, FindIn::kTopLevel), 0u) << "message-only";
    uint32_t pid = 0;
    uint32_t tid = GetWindowThreadProcessId(listen, &pid);
    EXPECT_EQ(pid, static_cast<uint32_t>(peer().pid()));
    EXPECT_EQ(GetWindowText(listen), "solvanelistenhwnd");

    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    CopyData cd{kFrameworkData, static_cast<uint32_t>(data.size()), data.data()};
    EXPECT_EQ(SendMessage(listen, wm::kCopyData, 0, reinterpret_cast<intptr_t>(&cd)),
              static_cast<intptr_t>(Digest(data.data(), data.size())));
    EXPECT_EQ(SendMessage(listen, kSenderPid), static_cast<intptr_t>(getpid()));

    // The peer's window goes; its process stays and answers no more for it.
    EXPECT_EQ(SendMessage(listen, wm::kClose), 0);
    EXPECT_EQ(SendMessage(listen, kSenderPid), 0);
    EXPECT_EQ(GetLastError(), err::kInvalidWindowHandle);
    EXPECT_FALSE(IsWindow(listen));
    EXPECT_FALSE(PostMessage(listen, kSetupStatus));
    ASSERT_TRUE(PostThreadMessage(tid, wm::kQuit));
    EXPECT_EQ(peer().Wait(), 0);
}

TEST_F(WindowAcrossProcesses, ProgressRecordsArriveInOrder) {
    Hwnd h = StartPeer("patchreader");
    ASSERT_NE(h, 0u);
    const uint32_t codes[] = {9, 18, 27, 31, 36, 45, 54};
    int refused = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        ProgressRecord rec{};
        std::snprintf(rec.text, sizeof(rec.text), "record %u", i);
        rec.index = i;
        CopyData cd{codes[i % 7], sizeof(rec), &rec};
        if (SendMessage(h, wm::kCopyData, 0, reinterpret_cast<intptr_t>(&cd)) != 1) ++refused;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(SendMessage(h, kQueryRecords), 1000);
}

TEST_F(WindowAcrossProcesses, PostedSetupMessagesArriveInOrder) {
    Hwnd h = StartPeer("setupcaller");
    ASSERT_NE(h, 0u);
    constexpr uintptr_t kCount = 200;
    for (uintptr_t i = 0; i < kCount; ++i) ASSERT_TRUE(PostMessage(h, kSetupStatus, i));
    ASSERT_TRUE(PostMessage(h, kSetupDone));
    // Sends overtake posts in the peer's queue, so ask until all are in.
    intptr_t verdict = -1;
    for (int i = 0; i < 2000 && verdict == -1; ++i) {
        verdict = SendMessage(h, kQueryPosts, kCount);
        if (verdict == -1) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(verdict, 1);
}

TEST_F(WindowAcrossProcesses, SendFromAThreadThatIsSentToMeanwhile) {
    Hwnd h = StartPeer("nested");
    ASSERT_NE(h, 0u);
    std::atomic<uint32_t> calledFrom{0};
    Hwnd mine = MakeWindow("caller", [&](Hwnd, uint32_t msg, uintptr_t, intptr_t l) -> intptr_t {
        if (msg != kCalled) return 0;
        calledFrom = MessageSenderProcessId();
        return InSendMessage() ? l * 2 : -1;
    });
    EXPECT_EQ(SendMessage(h, kCallBack, mine, 21), 1042);
    EXPECT_EQ(calledFrom.load(), static_cast<uint32_t>(peer().pid()));
    DestroyWindow(mine);
}

// A thread that other processes have connected to reads their frames itself
// while it waits for messages; posts, timers and sends from its own process
// must still wake it, and the peer's sends still reach it.
TEST_F(WindowAcrossProcesses, IdleThreadWithPeerConnectionsWakesForEveryKindOfWork) {
    Hwnd h = StartPeer("nested");
    ASSERT_NE(h, 0u);
    Hwnd mine = MakeWindow("served", [&](Hwnd, uint32_t msg, uintptr_t, intptr_t l) -> intptr_t {
        return msg == kCalled ? l * 2 : (msg == wm::kUser + 7 ? 70 : 0);
    });
    // The peer's send back opens its connection to this thread.
    ASSERT_EQ(SendMessage(h, kCallBack, mine, 21), 1042);
    struct Case {
        const char* what;
        std::function<void()> act;
        uint32_t expect;
    };
    const Case cases[] = {
        {"posted from another thread", [&] { PostMessage(mine, wm::kUser + 1); }, wm::kUser + 1},
        {"timer set from another thread", [&] { SetTimer(mine, 5, 10, nullptr); }, wm::kTimer},
        {"sent from another thread", [&] {
             EXPECT_EQ(SendMessage(mine, wm::kUser + 7), 70);
             PostMessage(mine, wm::kUser + 2);
         }, wm::kUser + 2},
        {"sent from the peer", [&] {
             // The peer's window sends back to ours from inside this send.
             std::thread([h, mine] { EXPECT_EQ(SendMessage(h, kCallBack, mine, 5), 1010); }).join();
             PostMessage(mine, wm::kUser + 3);
         }, wm::kUser + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread other([&] {
            std::this_thread::sleep_for(50ms);  // let the owner go idle first
            c.act();
        });
        Msg m;
        uint32_t got = 0;
        while (got != c.expect && GetMessage(&m)) {
            got = m.message;
            DispatchMessage(m);
        }
        other.join();
        EXPECT_EQ(got, c.expect);
        KillTimer(mine, 5);
    }
    DestroyWindow(mine);
}

TEST_F(WindowAcrossProcesses, LargeCopyDataBothWaysAtOnce) {
    Hwnd h = StartPeer("flood");
    ASSERT_NE(h, 0u);
    constexpr intptr_t kSends = 12;
    int received = 0;
    Hwnd mine = MakeWindow("floodsink", [&](Hwnd, uint32_t msg, uintptr_t, intptr_t l) -> intptr_t {
        if (msg != wm::kCopyData) return 0;
        ++received;
        auto* cd = reinterpret_cast<const CopyData*>(l);
        return Digest(cd->lpData, cd->cbData);
    });
    // The peer floods our window while we flood its window.
    ASSERT_TRUE(PostMessage(h, kFlood, mine, kSends));
    std::vector<uint8_t> data(kFloodSize, 0x5A);
    CopyData cd{kFrameworkData, static_cast<uint32_t>(data.size()), data.data()};
    intptr_t ok = 0;
    for (intptr_t i = 0; i < kSends; ++i) {
        data[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        if (SendMessage(h, wm::kCopyData, mine, reinterpret_cast<intptr_t>(&cd)) ==
            static_cast<intptr_t>(Digest(data.data(), data.size()))) {
            ++ok;
        }
    }
    EXPECT_EQ(ok, kSends);
    // Keep answering until the peer is through (the limit is a safety net).
    for (int i = 0; i < 3000 && received < kSends; ++i) WaitMessage(10);
    EXPECT_EQ(received, kSends);
    EXPECT_EQ(SendMessage(h, kQueryFlood), kSends);
    DestroyWindow(mine);
}

TEST_F(WindowAcrossProcesses, TimeoutThenPeerDeathEndSendsAtOnce) {
    Hwnd h = StartPeer("dying");
    ASSERT_NE(h, 0u);
    intptr_t r = 1;
    EXPECT_FALSE(SendMessageTimeout(h, kSleep, 500, 0, 20, &r));
    EXPECT_EQ(GetLastError(), err::kTimeout);
    // The late answer of the first send is not taken for the next one.
    EXPECT_EQ(SendMessage(h, kSenderPid), static_cast<intptr_t>(getpid()));

    EXPECT_EQ(SendMessage(h, kDie), 0);
    EXPECT_EQ(GetLastError(), err::kBrokenPipe);
    EXPECT_EQ(peer().Wait(), 3);
    // Its entry is left behind, stale: look-ups pass over it.
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(FindWindow("dying", nullptr, FindIn::kAny), 0u);
    EXPECT_EQ(SendMessage(h, kSenderPid), 0);
}

// A connection made under a good check of the runtime folder stays usable;
// any new one checks the folder again, so a folder that stopped being ours
// and private refuses it, and one that only lost its mode is made private.
TEST_F(WindowAcrossProcesses, RuntimeFolderIsCheckedAgainForEveryNewConnection) {
    Hwnd h = StartPeer("rechecked");
    ASSERT_NE(h, 0u);
    const std::string run = plat::RuntimeDir().string();
    ASSERT_FALSE(run.empty());
    const std::string moved = run + ".real";
    auto sendFromNewThread = [h] {
        intptr_t result = -1;
        uint32_t error = 0;
        std::thread([&] {
            result = SendMessage(h, kSenderPid);
            error = GetLastError();
        }).join();
        return std::make_pair(result, error);
    };
    const std::pair<intptr_t, uint32_t> answered{getpid(), 0};
    const std::pair<intptr_t, uint32_t> refused{0, err::kInvalidWindowHandle};
    struct Case {
        const char* what;
        std::function<bool()> change;  // false: cannot be done here
        std::function<void()> undo;
        bool stillOurs;  // a new connection is still made
    };
    const Case cases[] = {
        {"opened to everyone", [&] { return chmod(run.c_str(), 0777) == 0; }, [] {}, true},
        {"given to another user", [&] { return getuid() == 0 && chown(run.c_str(), 65534, 65534) == 0; },
         [&] { ASSERT_EQ(chown(run.c_str(), getuid(), getgid()), 0); }, false},
        {"replaced by a link to a folder of ours",
         [&] { return rename(run.c_str(), moved.c_str()) == 0 && symlink(moved.c_str(), run.c_str()) == 0; },
         [&] {
             ASSERT_EQ(unlink(run.c_str()), 0);
             ASSERT_EQ(rename(moved.c_str(), run.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This thread's connection is made (or kept) under a good folder.
        ASSERT_EQ(SendMessage(h, kSenderPid), static_cast<intptr_t>(getpid()));
        // Another thread finds the window under the good folder too, but has
        // no connection yet.
        std::promise<void> looked, changed;
        std::pair<intptr_t, uint32_t> late{-1, 0};
        std::thread lookedBefore([&] {
            EXPECT_TRUE(IsWindow(h));
            looked.set_value();
            changed.get_future().wait();
            late.first = SendMessage(h, kSenderPid);
            late.second = GetLastError();
        });
        looked.get_future().wait();
        const bool done = c.change();
        changed.set_value();
        lookedBefore.join();
        if (!done) {
            std::printf("skipped: %s needs root\n", c.what);
            continue;
        }
        EXPECT_EQ(SendMessage(h, kSenderPid), static_cast<intptr_t>(getpid())) << "the kept connection";
        EXPECT_EQ(late, c.stillOurs ? answered : refused) << "a new connection after a good look";
        EXPECT_EQ(sendFromNewThread(), c.stillOurs ? answered : refused) << "a new connection";
        if (c.stillOurs) {
            struct stat st {};
            ASSERT_EQ(lstat(run.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        c.undo();
        EXPECT_EQ(sendFromNewThread(), answered) << "once the folder is good again";
    }
}

TEST_F(WindowAcrossProcesses, KilledPeerLeavesNothingToFind) {
    Hwnd h = StartPeer("killed");
    ASSERT_NE(h, 0u);
    uint32_t tid = GetWindowThreadProcessId(h);
    peer().Kill();
    EXPECT_EQ(peer().Wait(), 128 + SIGKILL);
    EXPECT_EQ(FindWindow("killed", nullptr, FindIn::kMessageOnly), 0u);
    EXPECT_TRUE(ProcessTopLevelWindows(static_cast<uint32_t>(peer().pid())).empty());
    EXPECT_FALSE(PostMessage(h, kSetupStatus));
    EXPECT_FALSE(PostThreadMessage(tid, kSetupStatus));
    EXPECT_EQ(GetLastError(), err::kInvalidThreadId);
}

TEST(WindowAcrossStateRoots, AWindowIdSeenBeforeIsLookedUpAgainWhenItMoved) {
    // Ids start afresh in every state root, so one id names two windows
    // of two processes one after the other.
    Hwnd first = 0;
    {
        pelmora::test::ScopedStateRoot root;
        Peer peer("reused");
        first = peer.Window();
        ASSERT_NE(first, 0u);
        EXPECT_EQ(SendMessage(first, kSenderPid), static_cast<intptr_t>(getpid()));
        ASSERT_TRUE(PostThreadMessage(GetWindowThreadProcessId(first), wm::kQuit));
        EXPECT_EQ(peer.Wait(), 0);
    }
    pelmora::test::ScopedStateRoot root;
    Peer peer("reused");
    Hwnd second = peer.Window();
    ASSERT_EQ(second, first);
    EXPECT_EQ(SendMessage(second, kSenderPid), static_cast<intptr_t>(getpid()));
    intptr_t r = 0;
    EXPECT_TRUE(SendMessageTimeout(second, kSenderPid, 0, 0, 10000, &r));
    EXPECT_EQ(r, static_cast<intptr_t>(getpid()));
}

}  // namespace
