#include "OrbalCore/Threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalHost.h"
#include "plat/host.h"
#include "plat/thread.h"
#include "testsupport.h"

namespace {

using namespace OrbalCore::Threading;

// Long enough to show a thread is still blocked; never needed to pass.
constexpr uint32_t kStillBlockedMs = 50;
// Safety net for waits that must end.
constexpr uint32_t kSafetyMs = 20000;

template <class Pred>
void AwaitTrue(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// ---------------------------------------------------------------------------
// RWCriticalSection

TEST(RWCriticalSection, WaitingWriterBlocksNewReadersThenQueuedReadersEnterTogether) {
    RWCriticalSection rw;
    rw.ReadLock();  // two read holds (the lock counts holds, not threads)
    rw.ReadLock();

    ManualResetEvent writerIn, writerGo, readersGo;
    std::atomic<int> readersInside{0};
    Semaphore readerIn(0, 10);
    std::thread writer([&] {
        rw.WriteLock();
        writerIn.Set();
        writerGo.Wait();
        rw.WriteUnlock();
    });
    AwaitTrue([&] { return rw.GetWaitingWriters() == 1; });

    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            rw.ReadLock();
            ++readersInside;
            readerIn.Release(1);
            readersGo.Wait();
            rw.ReadUnlock();
        });
    }
    AwaitTrue([&] { return rw.GetWaitingReaders() == 2; });
    EXPECT_EQ(readersInside, 0);

    rw.ReadUnlock();
    EXPECT_FALSE(writerIn.Wait(0));  // one read hold left
    rw.ReadUnlock();
    ASSERT_TRUE(writerIn.Wait(kSafetyMs));
    EXPECT_EQ(readersInside, 0);
    EXPECT_EQ(rw.GetWaitingReaders(), 2);

    writerGo.Set();
    // Both readers get in while neither has left: they entered together.
    ASSERT_TRUE(readerIn.Wait(kSafetyMs));
    ASSERT_TRUE(readerIn.Wait(kSafetyMs));
    EXPECT_EQ(readersInside, 2);
    readersGo.Set();
    writer.join();
    for (auto& t : readers) t.join();

    rw.WriteLock();  // free again
    rw.WriteUnlock();
}

TEST(RWCriticalSection, ReleasingWriterLetsTheNextWriterGoFirst) {
    RWCriticalSection rw;
    std::mutex orderLock;
    std::string order;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(orderLock);
        order += c;
    };
    rw.WriteLock();
    std::thread reader([&] {
        rw.ReadLock();
        note('R');
        rw.ReadUnlock();
    });
    AwaitTrue([&] { return rw.GetWaitingReaders() == 1; });
    std::thread writer([&] {
        rw.WriteLock();
        note('W');
        rw.WriteUnlock();
    });
    AwaitTrue([&] { return rw.GetWaitingWriters() == 1; });
    rw.WriteUnlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WR");
}

// ---------------------------------------------------------------------------
// CondVar and Barrier

// Threads that wait on one CondVar; each reports its result through `done`.
struct Waiters {
    Mutex mutex;
    std::unique_ptr<CondVar> cv = std::make_unique<CondVar>();
    uint32_t inside = 0;  // under mutex: waiters that reached Wait
    Semaphore done{0, 100};
    std::atomic<int> trueResults{0};
    std::atomic<int> falseResults{0};
    std::vector<std::thread> threads;

    void Start(int n) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                mutex.Lock();
                ++inside;
                bool r = cv->Wait(&mutex);  // counted as waiting before the mutex is let go
                mutex.Unlock();
                ++(r ? trueResults : falseResults);
                done.Release(1);
            });
        }
    }
    // Returns with every started thread inside Wait.
    void AwaitInside(uint32_t n) {
        for (;;) {
            mutex.Lock();
            bool all = inside >= n;
            mutex.Unlock();
            if (all) return;
            std::this_thread::yield();
        }
    }
    ~Waiters() {
        for (auto& t : threads) t.join();
    }
};

TEST(CondVar, OneSignalReleasesExactlyOneOfThreeWaiters) {
    Waiters w;
    w.Start(3);
    w.AwaitInside(3);
    w.cv->Signal();
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    EXPECT_FALSE(w.done.Wait(kStillBlockedMs));
    EXPECT_EQ(w.trueResults, 1);
    w.cv->Broadcast();
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    EXPECT_EQ(w.trueResults, 3);
}

TEST(CondVar, SignalWithoutWaiterIsNotRemembered) {
    Waiters w;
    w.cv->Signal();
    w.Start(1);
    w.AwaitInside(1);
    EXPECT_FALSE(w.done.Wait(kStillBlockedMs));
    w.cv->Signal();
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    EXPECT_EQ(w.trueResults, 1);
}

TEST(CondVar, LateWaiterCannotTakeAnEarlierRelease) {
    Waiters w;
    w.Start(1);
    w.AwaitInside(1);
    w.mutex.Lock();
    w.cv->Signal();
    w.Start(1);  // its Wait begins after the Signal
    w.mutex.Unlock();
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    w.AwaitInside(2);
    EXPECT_FALSE(w.done.Wait(kStillBlockedMs));
    EXPECT_EQ(w.trueResults, 1);
    w.cv->Signal();
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    EXPECT_EQ(w.trueResults, 2);
}

TEST(CondVar, DestructionWakesWaitersWithFalse) {
    Waiters w;
    w.Start(2);
    w.AwaitInside(2);
    w.cv.reset();  // returns once both have left Wait
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    ASSERT_TRUE(w.done.Wait(kSafetyMs));
    EXPECT_EQ(w.falseResults, 2);
    EXPECT_EQ(w.trueResults, 0);
}

TEST(CondVar, NullMutexReturnsFalse) {
    CondVar cv;
    EXPECT_FALSE(cv.Wait(nullptr));
}

TEST(Barrier, CountsZeroAndOneNeverBlock) {
    for (uint32_t count : {0u, 1u}) {
        Barrier barrier(count);
        EXPECT_TRUE(barrier.Wait());
        EXPECT_TRUE(barrier.Wait());
    }
}

TEST(Barrier, ReleasesEachRoundTogetherAndIsReusable) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 4;
    Barrier barrier(kThreads);
    std::atomic<int> arrivals[kRounds] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                ++arrivals[round];
                if (!barrier.Wait()) ++failures;
                // Nobody passes a round before everyone reached it.
                if (arrivals[round] != kThreads) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Kernel-object classes

TEST(Mutex, AbandonedMutexCountsAsTaken) {
    Mutex mutex;
    std::thread([&] { EXPECT_TRUE(mutex.Lock()); }).join();  // ends owning it
    EXPECT_TRUE(mutex.Lock(0));
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(mutex.Unlock());  // no longer owned
}

TEST(Mutex, HeldByAnotherThreadTimesOut) {
    Mutex mutex(true);
    bool result = true;
    std::thread([&] { result = mutex.Lock(kStillBlockedMs); }).join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(mutex.Release());
}

// Named mutexes are machine-wide: each case gets its own runtime folder.
class NamedObjects : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(NamedObjects, OpenOfMissingNamesLeavesNoHandle) {
    Mutex mutex("threading-test-missing", 0, false);
    Semaphore semaphore("threading-test-missing", 0, false);
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_FALSE(semaphore.IsValid());
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
    EXPECT_FALSE(mutex.Unlock());
    EXPECT_FALSE(semaphore.Release(1));
}

TEST_F(NamedObjects, OpenFindsTheCreatedObject) {
    Mutex created(true, "threading-test-mutex");
    Mutex opened("threading-test-mutex", 0, false);
    ASSERT_TRUE(opened.IsValid());
    bool other = true;
    std::thread([&] { other = opened.Lock(0); }).join();
    EXPECT_FALSE(other);  // the creator owns it through the other object
    EXPECT_TRUE(opened.Unlock());

    Semaphore semaphore(0, 2, "threading-test-sem");
    Semaphore sameSemaphore("threading-test-sem", 0, false);
    ASSERT_TRUE(sameSemaphore.IsValid());
    EXPECT_TRUE(semaphore.Release(1));
    EXPECT_TRUE(sameSemaphore.Wait(0));
}

TEST(Semaphore, ReleaseBeyondMaximumFailsAndKeepsPreviousCount) {
    Semaphore semaphore(1, 2);
    int32_t previous = -1;
    EXPECT_TRUE(semaphore.Release(1, &previous));
    EXPECT_EQ(previous, 1);
    previous = -1;
    EXPECT_FALSE(semaphore.Release(1, &previous));
    EXPECT_EQ(previous, -1);
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_FALSE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Unlock());
    EXPECT_TRUE(semaphore.Lock(0));
}

TEST(Events, AutoManualAndPulse) {
    AutoResetEvent autoEvent(true);
    EXPECT_TRUE(autoEvent.Wait(0));
    EXPECT_FALSE(autoEvent.Wait(0));
    EXPECT_TRUE(autoEvent.Pulse());  // nobody waits: not remembered
    EXPECT_FALSE(autoEvent.WaitEx(true, 0));

    ManualResetEvent manual;
    EXPECT_FALSE(manual.Wait(0));
    EXPECT_TRUE(manual.Set());
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Reset());
    EXPECT_FALSE(manual.Wait(kStillBlockedMs));
}

// ---------------------------------------------------------------------------
// CriticalSection and helpers

TEST(CriticalSection, RecursiveAndTryEnterFollowsTheOsGeneration) {
    CriticalSection cs(0);
    cs.Enter();
    cs.Lock();  // recursive
    OrbalHost::SetLastError(0x1234);
    plat::SetLastError(0);
    bool mine = cs.TryEnter();
    bool other = true;
    std::thread([&] { other = cs.TryEnter(); }).join();
    if (OrbalHost::IsWindows2000()) {
        EXPECT_TRUE(mine);
        EXPECT_FALSE(other);  // held by this thread
        cs.Leave();
    } else {
        EXPECT_FALSE(mine);
        EXPECT_EQ(plat::GetLastError(), plat::err::kCallNotImplemented);
        EXPECT_FALSE(other);
    }
    EXPECT_EQ(OrbalHost::GetLastError(), 0x1234u);  // never touched by OrbalCore
    cs.Unlock();
    cs.Leave();
    std::thread([&] {
        other = cs.TryEnter();
        if (other) cs.Leave();
    }).join();
    EXPECT_EQ(other, OrbalHost::IsWindows2000());
}

TEST(CriticalSection, ScopedLockGuardsACounter) {
    CriticalSection cs;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                ScopedLock<CriticalSection> guard(cs);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
}

TEST(SetThreadName, ZeroIdFailsOthersSucceed) {
    EXPECT_FALSE(SetThreadName(0, "nobody"));
    EXPECT_TRUE(SetThreadName(0xFFFFFFFF, "tname-self"));
    EXPECT_EQ(plat::GetThreadName(plat::CurrentThreadId()), "tname-self");
    EXPECT_TRUE(SetThreadName(0x7FFFFFF0, "no-such-thread"));  // always continues
}

}  // namespace
