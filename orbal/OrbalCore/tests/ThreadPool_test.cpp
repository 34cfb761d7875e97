#include "OrbalCore/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "../src/WaitGroups.h"
#include "OrbalHost.h"
#include "RefusingPort.h"
#include "plat/host.h"
#include "plat/ioport.h"

namespace {

using namespace OrbalCore::ThreadPool;
namespace impl = OrbalCore::ThreadPoolImpl;

// Spins (with sleeps) until `done` or a generous safety limit.
template <class F>
bool WaitUntil(F&& done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

struct PoolDeleter {
    void operator()(_THandle* p) const { DestroyHandle(p); }
};
using Pool = std::unique_ptr<_THandle, PoolDeleter>;

TEST(ThreadPoolSize, ZeroMeansProcessorsPlusThreeAndLargeCountsAreCapped) {
    const struct {
        uint32_t asked;
        uint32_t expected;
    } cases[] = {{0, OrbalHost::GetProcessorCount() + 3}, {1, 1}, {5000, kMaxWorkers}};
    for (const auto& c : cases) {
        Pool pool(CreateHandle(c.asked));
        ASSERT_NE(nullptr, pool);
        EXPECT_EQ(c.expected, GetPoolSize(pool.get())) << c.asked;
        std::set<uint32_t> ids;
        for (uint32_t i = 0; i < GetPoolSize(pool.get()); ++i) {
            uint32_t id = 0;
            ASSERT_TRUE(GetThreadID(pool.get(), i, &id));
            EXPECT_NE(0u, id);
            ids.insert(id);
        }
        EXPECT_EQ(c.expected, ids.size());
    }
}

TEST(ThreadPoolArguments, NullAndOutOfRangeArgumentsFail) {
    EXPECT_EQ(0xFFFFFFFFu, GetPoolSize(nullptr));
    EXPECT_FALSE(QueueWorkItem(nullptr, [](void*) -> unsigned { return 0; }, nullptr));
    EXPECT_FALSE(QueueWorkItem(nullptr, [](uint32_t, uint32_t, void*) {}, 0, 0, nullptr));
    DestroyHandle(nullptr);

    Pool pool(CreateHandle(2));
    uint32_t id;
    ThreadStatus status;
    EXPECT_FALSE(QueueWorkItem(pool.get(), static_cast<WorkItemCallback>(nullptr), nullptr));
    EXPECT_FALSE(QueueWorkItem(pool.get(), static_cast<IOWorkItemCallback>(nullptr), 0, 0, nullptr));
    EXPECT_FALSE(GetThreadID(nullptr, 0, &id));
    EXPECT_FALSE(GetThreadID(pool.get(), 2, &id));
    EXPECT_FALSE(GetThreadID(pool.get(), 0, nullptr));
    EXPECT_FALSE(GetThreadStatus(pool.get(), 2, &status));
    EXPECT_FALSE(GetThreadStatus(pool.get(), 0, nullptr));
    EXPECT_TRUE(GetThreadStatus(pool.get(), 1, &status));
}

std::atomic<int> g_ran{0};

TEST(ThreadPoolWork, QueuedWorkRunsBeforeDestructionCompletes) {
    g_ran = 0;
    static int one = 1;
    _THandle* pool = CreateHandle(3);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(QueueWorkItem(
            pool, [](void* arg) -> unsigned { g_ran += *static_cast<int*>(arg); return 0; }, &one));
    }
    DestroyHandle(pool);
    EXPECT_EQ(3000, g_ran.load());
}

TEST(ThreadPoolWork, IOStyleItemsArriveWithTheirThreeValues) {
    struct Seen {
        std::atomic<int> calls{0};
        uint32_t first = 0, second = 0;
    } seen;
    Pool pool(CreateHandle(2));
    ASSERT_TRUE(QueueWorkItem(
        pool.get(),
        [](uint32_t first, uint32_t second, void* pointer) {
            Seen* s = static_cast<Seen*>(pointer);
            s->first = first;
            s->second = second;
            s->calls++;
        },
        5, 7, &seen));
    ASSERT_TRUE(WaitUntil([&] { return seen.calls == 1; }));
    EXPECT_EQ(5u, seen.first);
    EXPECT_EQ(7u, seen.second);
}

TEST(ThreadPoolWork, AllWorkersRunAtOnceAndStatusShowsIt) {
    // 130 items that each wait for all 130 to be running: only a pool whose
    // 130 workers all serve the port gets through, and the destruction below
    // waits for them in groups (64, 64, 2).
    struct Gate {
        std::atomic<int> running{0};
        std::atomic<bool> open{false};
    } gate;
    static Gate* s_gate;
    s_gate = &gate;
    _THandle* pool = CreateHandle(130);
    ASSERT_EQ(130u, GetPoolSize(pool));
    for (int i = 0; i < 130; ++i) {
        QueueWorkItem(
            pool,
            [](void*) -> unsigned {
                s_gate->running++;
                while (!s_gate->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 0;
            },
            nullptr);
    }
    ASSERT_TRUE(WaitUntil([&] { return gate.running == 130; }));
    for (uint32_t i = 0; i < 130; ++i) {
        ThreadStatus status;
        ASSERT_TRUE(GetThreadStatus(pool, i, &status));
        EXPECT_EQ(kThreadRunning, status);
    }
    gate.open = true;
    DestroyHandle(pool);
    EXPECT_EQ(130, gate.running.load());
}

TEST(ThreadPoolWork, WaitGroupsAreFullGroupsOfSixtyFourThenTheRest) {
    const struct {
        size_t total;
        std::vector<std::pair<size_t, size_t>> groups;
    } cases[] = {
        {0, {}},
        {5, {{0, 5}}},
        {64, {{0, 64}}},
        {130, {{0, 64}, {64, 64}, {128, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<size_t, size_t>> got;
        impl::ForEachWaitGroup(c.total, [&](size_t first, size_t count) { got.emplace_back(first, count); });
        EXPECT_EQ(c.groups, got) << c.total;
    }
}

TEST(ThreadPoolWork, ThreeItemsPostedAtOnceAllRun) {
    static std::atomic<int> ran;
    ran = 0;
    Pool pool(CreateHandle(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the workers reach their wait
    for (int i = 0; i < 3; ++i) QueueWorkItem(pool.get(), [](void*) -> unsigned { ran++; return 0; }, nullptr);
    EXPECT_TRUE(WaitUntil([] { return ran == 3; }));
}

using pelmora::test::RefusingPort;

TEST(ThreadPoolWork, RefusedIOStyleItemFreesItsRecord) {
    // The leak checker of the test build fails this case if the record stays.
    RefusingPort port;
    EXPECT_FALSE(impl::PostIOWorkItem(port, [](uint32_t, uint32_t, void*) {}, 1, 2, nullptr));
}

TEST(ThreadPoolWork, ItemQueuedDuringDestructionLeaksNothing) {
    static std::atomic<bool> release;
    static std::atomic<int> lateRuns;
    static _THandle* s_pool;
    release = false;
    lateRuns = 0;
    s_pool = CreateHandle(1);
    QueueWorkItem(
        s_pool,
        [](void*) -> unsigned {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Usually behind the quit packet by now: it may or may not run.
            QueueWorkItem(s_pool, [](uint32_t, uint32_t, void*) { lateRuns++; }, 0, 0, nullptr);
            return 0;
        },
        nullptr);
    std::thread destroyer([] { DestroyHandle(s_pool); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    destroyer.join();
    EXPECT_LE(lateRuns.load(), 1);
}

// Completions of a bound socket reach the bound callback on a worker.
struct SocketRecord : plat::IoOverlapped {
    std::atomic<int> calls{0};
    uint32_t error = 0, bytes = 0;
};

void OnSocketCompletion(uint32_t error, uint32_t bytes, void* overlapped) {
    auto* rec = static_cast<SocketRecord*>(static_cast<plat::IoOverlapped*>(overlapped));
    rec->error = error;
    rec->bytes = bytes;
    rec->calls++;
}

TEST(ThreadPoolBind, InvalidHandlesAndCallbacksFail) {
    Pool pool(CreateHandle(1));
    for (intptr_t handle : {intptr_t{0}, intptr_t{-1}, static_cast<intptr_t>(0xFFFFFFFFu)}) {
        EXPECT_FALSE(BindCompletionCallback(pool.get(), handle, OnSocketCompletion)) << handle;
    }
    EXPECT_FALSE(BindCompletionCallback(nullptr, 5, OnSocketCompletion));
    EXPECT_FALSE(BindCompletionCallback(pool.get(), 5, nullptr));
}

TEST(ThreadPoolBind, SocketCompletionsRunTheBoundCallback) {
    Pool pool(CreateHandle(2));
    int fds[2];
    ASSERT_EQ(0, plat::IoSocketPair(fds));
    if (!OrbalHost::IsWindows2000()) {
        EXPECT_FALSE(BindCompletionCallback(pool.get(), fds[0], OnSocketCompletion));
        EXPECT_EQ(plat::err::kCallNotImplemented, plat::GetLastError());
    } else {
        ASSERT_TRUE(BindCompletionCallback(pool.get(), fds[0], OnSocketCompletion));
        ASSERT_TRUE(BindCompletionCallback(pool.get(), fds[1], OnSocketCompletion));
        char buf[16];
        SocketRecord recv, send, cancelled;
        EXPECT_EQ(-1, plat::IoRecv(fds[0], buf, sizeof(buf), &recv));
        plat::IoSend(fds[1], "hello", 5, &send);
        ASSERT_TRUE(WaitUntil([&] { return recv.calls == 1 && send.calls == 1; }));
        EXPECT_EQ(0u, recv.error);
        EXPECT_EQ(5u, recv.bytes);
        EXPECT_EQ(5u, send.bytes);

        EXPECT_EQ(-1, plat::IoRecv(fds[0], buf, sizeof(buf), &cancelled));
        EXPECT_EQ(1, plat::IoCancel(fds[0]));
        ASSERT_TRUE(WaitUntil([&] { return cancelled.calls == 1; }));
        EXPECT_EQ(plat::err::kOperationAborted, cancelled.error);
        EXPECT_EQ(0u, cancelled.bytes);
    }
    plat::IoCloseSocket(fds[0]);
    plat::IoCloseSocket(fds[1]);
}

}  // namespace
