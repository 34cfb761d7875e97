// The queue descriptor: readable exactly while the thread's queue holds
// work, so a foreign event loop can wait on it and then drain the queue.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "plat/window.h"
#include "testsupport.h"

using namespace plat;

namespace {

constexpr uint32_t kPing = wm::kUser + 7;

bool Readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WindowQueueFd, ReadableWhilePostedMessagesOrQuitWait) {
    pelmora::test::ScopedStateRoot root;
    int fd = MessageQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, MessageQueueFd());  // one per thread
    EXPECT_FALSE(Readable(fd));

    ASSERT_TRUE(PostMessage(0, kPing, 1));
    ASSERT_TRUE(PostMessage(0, kPing, 2));
    EXPECT_TRUE(Readable(fd));
    Msg m;
    ASSERT_TRUE(PeekMessage(&m));
    EXPECT_TRUE(Readable(fd)) << "one message still waits";
    ASSERT_TRUE(PeekMessage(&m));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_FALSE(Readable(fd));

    // A peek that leaves the message keeps it readable.
    ASSERT_TRUE(PostMessage(0, kPing, 3));
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, kPmNoRemove));
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(PeekMessage(&m));
    EXPECT_FALSE(Readable(fd));

    PostQuitMessage(3);
    EXPECT_TRUE(Readable(fd));
    EXPECT_FALSE(GetMessage(&m));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(Readable(fd));
}

TEST(WindowQueueFd, WakesForPostsAndSendsFromOtherThreads) {
    pelmora::test::ScopedStateRoot root;
    std::atomic<int> pings{0};
    CreateParams p;
    p.className = "queuefd";
    p.proc = [&](Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == kPing) {
            ++pings;
            return l + 1;
        }
        return DefWindowProc(h, msg, w, l);
    };
    Hwnd hwnd = CreateWindow(p);
    ASSERT_NE(hwnd, 0u);
    int fd = MessageQueueFd();
    ASSERT_FALSE(Readable(fd));

    std::thread poster([hwnd] { PostMessage(hwnd, kPing, 0, 0); });
    ASSERT_TRUE(Readable(fd, 5000));
    poster.join();
    Msg m;
    while (PeekMessage(&m)) DispatchMessage(m);
    EXPECT_EQ(pings.load(), 1);
    EXPECT_FALSE(Readable(fd));

    // A send from another thread waits in the queue until this thread
    // serves it; the descriptor tells when.
    std::atomic<intptr_t> answer{0};
    std::thread sender([&] { answer = SendMessage(hwnd, kPing, 0, 41); });
    ASSERT_TRUE(Readable(fd, 5000));
    PeekMessage(&m);  // handles the send, finds no posted message
    sender.join();
    EXPECT_EQ(answer.load(), 42);
    EXPECT_FALSE(Readable(fd));
    DestroyWindow(hwnd);
}

TEST(WindowQueueFd, NextTimerDue) {
    pelmora::test::ScopedStateRoot root;
    EXPECT_EQ(NextTimerDueMs(), -1);
    uintptr_t id = SetTimer(0, 0, 60000);
    ASSERT_NE(id, 0u);
    int due = NextTimerDueMs();
    EXPECT_GT(due, 50000);
    EXPECT_LE(due, 60001);
    uintptr_t soon = SetTimer(0, 0, 10);
    int dueSoon = NextTimerDueMs();
    EXPECT_GE(dueSoon, 0);
    EXPECT_LE(dueSoon, 11);
    KillTimer(0, soon);
    KillTimer(0, id);
    EXPECT_EQ(NextTimerDueMs(), -1);
}

}  // namespace
