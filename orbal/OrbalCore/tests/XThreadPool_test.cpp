#include "OrbalCore/XThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../src/XThreadPoolImpl.h"
#include "OrbalHost.h"
#include "RefusingPort.h"
#include "plat/host.h"
#include "plat/ioport.h"

namespace {

template <class F>
bool WaitUntil(F&& done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(XThreadPool, CreateTakesOneTo1024Workers) {
    for (uint32_t bad : {0u, 1025u}) {
        plat::SetLastError(0);
        EXPECT_EQ(nullptr, XCreateThreadPool(bad));
        EXPECT_EQ(plat::err::kInvalidParameter, plat::GetLastError());
    }
    void* pool = XCreateThreadPool(1);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(1, XGetThreadPoolSize(pool));
    EXPECT_EQ(1, XDestroyThreadPool(pool));

    EXPECT_EQ(-1, XGetThreadPoolSize(nullptr));
    EXPECT_EQ(plat::err::kInvalidParameter, plat::GetLastError());
    EXPECT_EQ(0, XDestroyThreadPool(nullptr));
    EXPECT_EQ(plat::err::kInvalidParameter, plat::GetLastError());
}

TEST(XThreadPool, ArgumentErrorsCarryTheirCodes) {
    void* pool = XCreateThreadPool(1);
    auto noop = [](uint32_t, uint32_t, void*) {};
    plat::SetLastError(0);
    EXPECT_EQ(0, XQueueWorkItem(nullptr, [](void*) -> uint32_t { return 0; }, nullptr));
    EXPECT_EQ(plat::err::kInvalidHandle, plat::GetLastError());
    plat::SetLastError(0);
    EXPECT_EQ(0, XQueueWorkItem(pool, static_cast<XWorkItemFunction>(nullptr), nullptr));
    EXPECT_EQ(plat::err::kInvalidParameter, plat::GetLastError());
    plat::SetLastError(0);
    EXPECT_EQ(0, XQueueWorkItem(pool, static_cast<XIOCompletionCallback>(nullptr), 0, 0, nullptr));
    EXPECT_EQ(plat::err::kInvalidParameter, plat::GetLastError());
    for (intptr_t handle : {intptr_t{-1}, static_cast<intptr_t>(0xFFFFFFFFu), intptr_t{0}}) {
        plat::SetLastError(0);
        EXPECT_EQ(0, XBindCompletionCallback(pool, handle, noop));
        EXPECT_EQ(plat::err::kInvalidHandle, plat::GetLastError());
    }
    XDestroyThreadPool(pool);
}

TEST(XThreadPool, ItemsRunOnceWithTheirArguments) {
    struct Seen {
        std::atomic<int> plain{0}, io{0};
        void* argument = nullptr;
        uint32_t error = 0, bytes = 0;
        void* overlapped = nullptr;
    };
    static Seen seen;
    void* pool = XCreateThreadPool(3);
    int marker;
    ASSERT_EQ(1, XQueueWorkItem(
                     pool, [](void* a) -> uint32_t { seen.argument = a; seen.plain++; return 0; }, &marker));
    ASSERT_EQ(1, XQueueWorkItem(
                     pool,
                     [](uint32_t e, uint32_t b, void* o) {
                         seen.error = e;
                         seen.bytes = b;
                         seen.overlapped = o;
                         seen.io++;
                     },
                     5, 7, &marker));
    XDestroyThreadPool(pool);  // queued work runs first
    EXPECT_EQ(1, seen.plain.load());
    EXPECT_EQ(&marker, seen.argument);
    EXPECT_EQ(1, seen.io.load());
    EXPECT_EQ(5u, seen.error);
    EXPECT_EQ(7u, seen.bytes);
    EXPECT_EQ(&marker, seen.overlapped);
}

TEST(XThreadPool, DestroyWaitsForAllHundredWorkers) {
    static std::atomic<int> running, finished;
    static std::atomic<bool> open;
    running = 0;
    finished = 0;
    open = false;
    void* pool = XCreateThreadPool(100);
    ASSERT_EQ(100, XGetThreadPoolSize(pool));
    for (int i = 0; i < 100; ++i) {
        XQueueWorkItem(
            pool,
            [](void*) -> uint32_t {
                running++;
                while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                finished++;
                return 0;
            },
            nullptr);
    }
    ASSERT_TRUE(WaitUntil([] { return running == 100; }));
    open = true;
    XDestroyThreadPool(pool);
    EXPECT_EQ(100, finished.load());
}

using pelmora::test::RefusingPort;

TEST(XThreadPool, RefusedIOStyleItemGivesItsRecordBack) {
    OrbalCore::XImpl::XThreadPool pool(std::make_unique<RefusingPort>());
    EXPECT_FALSE(pool.QueueIO([](uint32_t, uint32_t, void*) {}, 1, 2, nullptr));
    EXPECT_EQ(1u, pool.Records().FreeCount());
    EXPECT_FALSE(pool.QueueIO([](uint32_t, uint32_t, void*) {}, 1, 2, nullptr));
    EXPECT_EQ(1u, pool.Records().FreeCount());  // the same record, reused
}

TEST(XThreadPool, BindFollowsTheOsGeneration) {
    void* pool = XCreateThreadPool(1);
    int fds[2];
    ASSERT_EQ(0, plat::IoSocketPair(fds));
    auto noop = [](uint32_t, uint32_t, void*) {};
    if (OrbalHost::IsWindows2000()) {
        EXPECT_EQ(1, XBindCompletionCallback(pool, fds[0], noop));
    } else {
        EXPECT_EQ(0, XBindCompletionCallback(pool, fds[0], noop));
        EXPECT_EQ(plat::err::kCallNotImplemented, plat::GetLastError());
    }
    plat::IoCloseSocket(fds[0]);
    plat::IoCloseSocket(fds[1]);
    XDestroyThreadPool(pool);
}

}  // namespace
