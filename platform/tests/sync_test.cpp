#include "plat/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "plat/host.h"
#include "plat/process.h"
#include "testsupport.h"

namespace {

using plat::Handle;
namespace fs = std::filesystem;
namespace wait = plat::wait;
namespace err = plat::err;

// Blocks until `n` threads wait on `object` (orders threads without timing).
void AwaitWaiters(const Handle& object, size_t n) {
    while (object.get()->WaiterCount() < n) std::this_thread::yield();
}

TEST(SyncEvent, AutoResetLetsOneWaitThroughManualStaysSet) {
    Handle autoEvent = plat::CreateEvent(false, true);
    Handle manualEvent = plat::CreateEvent(true, true);
    EXPECT_EQ(plat::WaitOne(autoEvent, 0), wait::kObject0);
    EXPECT_EQ(plat::WaitOne(autoEvent, 0), wait::kTimeout);
    EXPECT_EQ(plat::WaitOne(manualEvent, 0), wait::kObject0);
    EXPECT_EQ(plat::WaitOne(manualEvent, 0), wait::kObject0);
    ASSERT_TRUE(plat::ResetEvent(manualEvent));
    EXPECT_EQ(plat::WaitOne(manualEvent, 0), wait::kTimeout);
}

TEST(SyncEvent, PulseReleasesCurrentWaitersOnlyAndIsNotRemembered) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        Handle event = plat::CreateEvent(manual, false);
        ASSERT_TRUE(plat::PulseEvent(event));  // nobody waits: nothing kept
        EXPECT_EQ(plat::WaitOne(event, 0), wait::kTimeout);

        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&] {
                if (plat::WaitOne(event, wait::kInfinite) == wait::kObject0) ++released;
            });
        }
        AwaitWaiters(event, 2);
        ASSERT_TRUE(plat::PulseEvent(event));
        if (manual) {
            for (auto& t : waiters) t.join();
            EXPECT_EQ(released, 2);
        } else {
            AwaitWaiters(event, 1);  // exactly one was let through, one still waits
            EXPECT_EQ(event.get()->WaiterCount(), 1u);
            ASSERT_TRUE(plat::SetEvent(event));
            for (auto& t : waiters) t.join();
            EXPECT_EQ(released, 2);
        }
        EXPECT_EQ(plat::WaitOne(event, 0), wait::kTimeout);
    }
}

TEST(SyncMutex, RecursiveOwnerAndNotOwnerRelease) {
    Handle mutex = plat::CreateMutex(true);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kObject0);  // owner enters again
    uint32_t otherResult = 0;
    bool otherRelease = true;
    uint32_t otherError = 0;
    std::thread([&] {
        otherResult = plat::WaitOne(mutex, 0);
        otherRelease = plat::ReleaseMutex(mutex);
        otherError = plat::GetLastError();
    }).join();
    EXPECT_EQ(otherResult, wait::kTimeout);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, err::kNotOwner);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_FALSE(plat::ReleaseMutex(mutex));  // no longer owned
    std::thread([&] { otherResult = plat::WaitOne(mutex, 0); }).join();
    EXPECT_EQ(otherResult, wait::kObject0);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kAbandoned0);  // that thread ended owning it
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST(SyncMutex, AbandonedWakesABlockedWaiterAndIsReportedOnce) {
    Handle mutex = plat::CreateMutex(false);
    Handle taken = plat::CreateEvent(true, false);
    Handle finish = plat::CreateEvent(true, false);
    std::thread owner([&] {
        plat::WaitOne(mutex, wait::kInfinite);
        plat::SetEvent(taken);
        plat::WaitOne(finish, wait::kInfinite);
    });  // ends without releasing
    plat::WaitOne(taken, wait::kInfinite);
    Handle other = plat::CreateEvent(false, false);
    Handle list[] = {other, mutex};
    uint32_t result = 0;
    std::thread waiter([&] {
        result = plat::WaitMany(list, 2, false, wait::kInfinite);
        plat::ReleaseMutex(mutex);
    });
    AwaitWaiters(mutex, 1);
    plat::SetEvent(finish);
    owner.join();
    waiter.join();
    EXPECT_EQ(result, wait::kAbandoned0 + 1);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kObject0);  // released properly this time
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

// A thread-local made before the thread's first sync call is destroyed after
// the thread's sync record; a wait in its destructor must still work, and a
// mutex it takes there is abandoned when the thread is gone.
Handle* g_lateMutex = nullptr;
uint32_t g_lateResult = 0;
struct LateCleanUp {
    ~LateCleanUp() { g_lateResult = plat::WaitOne(*g_lateMutex, 0); }
};

TEST(SyncMutex, WaitFromLateThreadLocalCleanUp) {
    Handle mutex = plat::CreateMutex(false);
    g_lateMutex = &mutex;
    std::thread([] {
        thread_local LateCleanUp late;
        (void)late;
        Handle event = plat::CreateEvent(true, true);
        plat::WaitOne(event, 0);  // the thread's sync record starts here
    }).join();
    EXPECT_EQ(g_lateResult, wait::kObject0);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kAbandoned0);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    g_lateMutex = nullptr;
}

TEST(SyncSemaphore, MaximumAndPreviousCount) {
    Handle sem = plat::CreateSemaphore(1, 2);
    int32_t previous = -7;
    EXPECT_TRUE(plat::ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(previous, 1);
    previous = -7;
    EXPECT_FALSE(plat::ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(plat::GetLastError(), err::kTooManyPosts);
    EXPECT_EQ(previous, -7);
    EXPECT_FALSE(plat::ReleaseSemaphore(sem, 0));
    EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
    EXPECT_EQ(plat::WaitOne(sem, 0), wait::kObject0);
    EXPECT_EQ(plat::WaitOne(sem, 0), wait::kObject0);
    EXPECT_EQ(plat::WaitOne(sem, 0), wait::kTimeout);
}

TEST(SyncSemaphore, BadCountsFailToCreate) {
    struct Case { int32_t initial, maximum; };
    for (Case c : {Case{0, 0}, Case{-1, 3}, Case{4, 3}}) {
        plat::SetLastError(0);
        EXPECT_FALSE(plat::CreateSemaphore(c.initial, c.maximum));
        EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
    }
}

// Named mutexes are machine-wide: each case gets its own runtime folder.
class SyncNamed : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(SyncNamed, CreateOpenAndErrors) {
    Handle first = plat::CreateMutex(false, "sync-test-one");
    ASSERT_TRUE(first);
    EXPECT_EQ(plat::GetLastError(), err::kSuccess);
    Handle second = plat::CreateMutex(true, "sync-test-one");
    EXPECT_EQ(plat::GetLastError(), err::kAlreadyExists);
    EXPECT_EQ(second, first);
    EXPECT_EQ(plat::WaitOne(first, 0), wait::kObject0);  // initial ownership ignored for an existing one
    EXPECT_TRUE(plat::ReleaseMutex(first));

    Handle opened = plat::OpenMutex("sync-test-one");
    EXPECT_EQ(opened, first);

    struct Case { const char* what; std::function<Handle()> call; uint32_t error; };
    const Case cases[] = {
        {"open missing mutex", [] { return plat::OpenMutex("sync-test-missing"); }, err::kFileNotFound},
        {"open missing event", [] { return plat::OpenEvent("sync-test-missing"); }, err::kFileNotFound},
        {"open missing semaphore", [] { return plat::OpenSemaphore("sync-test-missing"); }, err::kFileNotFound},
        {"open mutex as event", [] { return plat::OpenEvent("sync-test-one"); }, err::kInvalidHandle},
        {"create semaphore on mutex name", [] { return plat::CreateSemaphore(0, 1, "sync-test-one"); },
         err::kInvalidHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(plat::GetLastError(), c.error);
    }

    first.Reset();
    second.Reset();
    opened.Reset();
    EXPECT_FALSE(plat::OpenMutex("sync-test-one"));  // the name went with the last handle
    EXPECT_EQ(plat::GetLastError(), err::kFileNotFound);
}

TEST_F(SyncNamed, NamedEventIsSharedByName) {
    Handle created = plat::CreateEvent(false, false, "sync-test-event");
    Handle opened = plat::OpenEvent("sync-test-event");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(plat::SetEvent(opened));
    EXPECT_EQ(plat::WaitOne(created, 0), wait::kObject0);
}

TEST(SyncWait, BadArgumentsFail) {
    std::vector<Handle> many;
    for (int i = 0; i < 65; ++i) many.push_back(plat::CreateEvent(true, true));
    Handle twice[] = {many[0], many[0]};
    struct Case { const char* what; std::function<uint32_t()> call; uint32_t error; };
    const Case cases[] = {
        {"65 objects", [&] { return plat::WaitMany(many.data(), 65, false, 0); }, err::kInvalidParameter},
        {"no object", [&] { return plat::WaitMany(many.data(), 0, false, 0); }, err::kInvalidParameter},
        {"null handle", [] { return plat::WaitOne(Handle(), 0); }, err::kInvalidHandle},
        {"duplicate in wait-all", [&] { return plat::WaitMany(twice, 2, true, 0); }, err::kInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::SetLastError(0);
        EXPECT_EQ(c.call(), wait::kFailed);
        EXPECT_EQ(plat::GetLastError(), c.error);
    }
    EXPECT_EQ(plat::WaitMany(many.data(), 64, true, 0), wait::kObject0);
    EXPECT_EQ(plat::WaitMany(twice, 2, false, 0), wait::kObject0);
    EXPECT_FALSE(plat::SetEvent(plat::CreateMutex(false)));
    EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);
}

TEST(SyncWait, AnyReturnsLowestSignalledIndex) {
    std::vector<Handle> events;
    for (int i = 0; i < 4; ++i) events.push_back(plat::CreateEvent(false, false));
    EXPECT_EQ(plat::WaitMany(events, false, 0), wait::kTimeout);
    plat::SetEvent(events[3]);
    plat::SetEvent(events[2]);
    EXPECT_EQ(plat::WaitMany(events, false, 0), wait::kObject0 + 2);
    EXPECT_EQ(plat::WaitMany(events, false, 0), wait::kObject0 + 3);
    EXPECT_EQ(plat::WaitMany(events, false, 50), wait::kTimeout);
}

TEST(SyncWait, AllTakesNothingUntilEverythingIsSignalled) {
    Handle a = plat::CreateSemaphore(1, 5);
    Handle b = plat::CreateSemaphore(0, 5);
    Handle both[] = {a, b};
    EXPECT_EQ(plat::WaitMany(both, 2, true, 0), wait::kTimeout);
    EXPECT_EQ(plat::WaitMany(both, 2, true, 50), wait::kTimeout);
    EXPECT_EQ(plat::WaitOne(a, 0), wait::kObject0);  // a's count was not taken

    uint32_t result = 0;
    std::thread waiter([&] { result = plat::WaitMany(both, 2, true, wait::kInfinite); });
    AwaitWaiters(b, 1);
    plat::ReleaseSemaphore(b, 1);
    // b alone does not satisfy the wait-all; a plain waiter on b takes it first.
    EXPECT_EQ(plat::WaitOne(b, wait::kInfinite), wait::kObject0);
    plat::ReleaseSemaphore(a, 1);
    plat::ReleaseSemaphore(b, 1);
    waiter.join();
    EXPECT_EQ(result, wait::kObject0);
    EXPECT_EQ(plat::WaitOne(a, 0), wait::kTimeout);
    EXPECT_EQ(plat::WaitOne(b, 0), wait::kTimeout);
}

TEST(SyncWait, BlockedWaitAnyWokenByLaterSignal) {
    std::vector<Handle> events = {plat::CreateEvent(false, false), plat::CreateEvent(false, false)};
    uint32_t result = 0;
    std::thread waiter([&] { result = plat::WaitMany(events, false, wait::kInfinite); });
    AwaitWaiters(events[1], 1);
    plat::SetEvent(events[1]);
    waiter.join();
    EXPECT_EQ(result, wait::kObject0 + 1);
    EXPECT_EQ(events[0].get()->WaiterCount(), 0u);
}

// An object whose signalled check stops until the test lets it go: a wait
// on it holds the object's lock meanwhile.
class Latch final : public plat::Waitable {
public:
    mutable std::promise<void> entered;
    mutable std::promise<void> letGo;

protected:
    bool IsSignalledFor(const plat::WaitingThread&) const override {
        entered.set_value();
        letGo.get_future().wait();
        return true;
    }
};

TEST(SyncWait, ABusyObjectDoesNotHoldUpOthers) {
    auto* latch = new Latch;
    Handle held = Handle::Adopt(latch);
    std::thread holder([&] { EXPECT_EQ(plat::WaitOne(held, 0), wait::kObject0); });
    latch->entered.get_future().wait();
    // Events, semaphores and mutexes unrelated to the held object go on.
    std::packaged_task<bool()> task([] {
        Handle event = plat::CreateEvent(false, false);
        Handle semaphore = plat::CreateSemaphore(0, 1);
        Handle mutex = plat::CreateMutex(false);
        Handle all[] = {event, semaphore, mutex};
        return plat::SetEvent(event) && plat::ReleaseSemaphore(semaphore, 1) &&
               plat::WaitMany(all, 3, true, wait::kInfinite) == wait::kObject0 && plat::ReleaseMutex(mutex);
    });
    auto done = task.get_future();
    std::thread other(std::move(task));
    bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    latch->letGo.set_value();
    holder.join();
    other.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(done.get());
}

TEST(SyncWait, OverlappingWaitAllsAndWaitAnysLoseNoCount) {
    // Each semaphore sits in two wait-all pairs and one wait-any pair, so
    // wakers keep meeting each other's objects.
    constexpr int kRounds = 1500;
    constexpr int kSems = 4;
    std::vector<Handle> sems;
    for (int i = 0; i < kSems; ++i) sems.push_back(plat::CreateSemaphore(0, 1 << 30));
    std::atomic<int> taken[kSems] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSems; ++i) {
        threads.emplace_back([&, i] {
            Handle pair[] = {sems[static_cast<size_t>(i)], sems[static_cast<size_t>((i + 1) % kSems)]};
            for (int r = 0; r < kRounds; ++r) {
                ASSERT_EQ(plat::WaitMany(pair, 2, true, wait::kInfinite), wait::kObject0);
                ++taken[i];
                ++taken[(i + 1) % kSems];
            }
        });
        threads.emplace_back([&, i] {
            Handle pair[] = {sems[static_cast<size_t>(i)], sems[static_cast<size_t>((i + 2) % kSems)]};
            for (int r = 0; r < kRounds; ++r) {
                uint32_t got = plat::WaitMany(pair, 2, false, wait::kInfinite);
                ASSERT_LT(got, wait::kObject0 + 2);
                ++taken[got == wait::kObject0 ? i : (i + 2) % kSems];
            }
        });
    }
    // Every semaphore is taken kRounds times by each of its two wait-alls
    // and at most 2 * kRounds times by the wait-anys that share it: enough
    // for all, whatever way the wait-anys choose.
    std::thread producer([&] {
        for (int r = 0; r < 4 * kRounds; ++r) {
            for (auto& s : sems) ASSERT_TRUE(plat::ReleaseSemaphore(s, 1));
        }
    });
    producer.join();
    for (auto& t : threads) t.join();
    int total = 0;
    for (int i = 0; i < kSems; ++i) {
        int32_t left = -1;
        ASSERT_TRUE(plat::ReleaseSemaphore(sems[static_cast<size_t>(i)], 1, &left));
        total += taken[i] + left;
    }
    EXPECT_EQ(total, 4 * kRounds * kSems);
}

TEST(SyncHandle, RawHandlesKeepTheObject) {
    Handle event = plat::CreateEvent(true, false);
    void* raw = Handle(event).Detach();  // a second reference, as a raw value
    event.Reset();
    Handle borrowed = Handle::Borrow(raw);
    ASSERT_TRUE(plat::SetEvent(borrowed));
    void* list[] = {raw};
    EXPECT_EQ(plat::WaitManyRaw(list, 1, true, 0), wait::kObject0);
    EXPECT_TRUE(plat::CloseRawHandle(raw));
    EXPECT_FALSE(plat::CloseRawHandle(nullptr));
    EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);
}

// A stand-in for a cross-process backend: it claims names with a prefix and
// keeps its own table.
class FakeBackend : public plat::NamedMutexBackend {
public:
    bool ClaimsName(const std::string& name) const override { return name.rfind("Global\\", 0) == 0; }
    Handle Create(const std::string&, bool initiallyOwned, bool* alreadyExisted) override {
        *alreadyExisted = static_cast<bool>(mutex_);
        if (!mutex_) mutex_ = Handle::Adopt(new plat::LocalMutex(initiallyOwned));
        return mutex_;
    }
    Handle Open(const std::string&) override { return mutex_; }

private:
    Handle mutex_;
};

TEST_F(SyncNamed, MutexBackendTakesTheNamesItClaims) {
    plat::SetNamedMutexBackend(std::make_shared<FakeBackend>());
    EXPECT_FALSE(plat::OpenMutex("Global\\single"));
    EXPECT_EQ(plat::GetLastError(), err::kFileNotFound);
    Handle created = plat::CreateMutex(true, "Global\\single");
    ASSERT_TRUE(created);
    EXPECT_EQ(plat::GetLastError(), err::kSuccess);
    EXPECT_EQ(plat::CreateMutex(false, "Global\\single"), created);
    EXPECT_EQ(plat::GetLastError(), err::kAlreadyExists);
    EXPECT_TRUE(plat::ReleaseMutex(created));
    Handle local = plat::CreateMutex(false, "single");  // not claimed: process-local
    EXPECT_FALSE(local == created);
    plat::SetNamedMutexBackend(plat::DefaultNamedMutexBackend());
}

// ---------------------------------------------------------------------------
// Named mutexes across processes (the child is platform_testchild).

uint32_t RunChild(const std::string& command, const std::string& name) {
    plat::StartInfo info;
    info.commandLine = plat::QuoteArgument((pelmora::test::ProgramDir() / "platform_testchild").string()) + " " +
                       command + " " + plat::QuoteArgument(name);
    return plat::RunAndWait(info).value_or(999);
}

// Child results of "sync-mutex": 10 when the name existed, plus 0 taken,
// 1 taken abandoned, 3 refused.
constexpr uint32_t kNewTaken = 0, kTaken = 10, kTakenAbandoned = 11, kRefused = 13;

TEST_F(SyncNamed, MutexIsSeenAndExcludedByAnotherProcess) {
    const char* name = "KLauncher_Prevent_Duplication";
    EXPECT_EQ(RunChild("sync-open", name), 2u);  // nobody holds the name
    Handle first = plat::CreateMutex(true, name);
    ASSERT_TRUE(first);
    EXPECT_EQ(plat::GetLastError(), err::kSuccess);

    EXPECT_EQ(RunChild("sync-open", name), 0u);
    EXPECT_EQ(RunChild("sync-mutex", name), kRefused);
    ASSERT_TRUE(plat::ReleaseMutex(first));
    EXPECT_EQ(RunChild("sync-mutex", name), kTaken);
    // Recursive ownership is released level by level.
    ASSERT_EQ(plat::WaitOne(first, 0), wait::kObject0);
    ASSERT_EQ(plat::WaitOne(first, 0), wait::kObject0);
    ASSERT_TRUE(plat::ReleaseMutex(first));
    EXPECT_EQ(RunChild("sync-mutex", name), kRefused);
    ASSERT_TRUE(plat::ReleaseMutex(first));
    first.Reset();
    EXPECT_EQ(RunChild("sync-mutex", name), kNewTaken);  // gone with the last handle
}

TEST_F(SyncNamed, UnfinishedWaitAllLeavesTheMutexFreeForOthers) {
    Handle mutex = plat::CreateMutex(false, "wait-all");
    Handle empty = plat::CreateSemaphore(0, 1);
    Handle both[] = {mutex, empty};
    // The mutex is free, the semaphore is not: nothing may be kept.
    EXPECT_EQ(plat::WaitMany(both, 2, true, 30), wait::kTimeout);
    EXPECT_EQ(RunChild("sync-mutex", "wait-all"), kTaken);
    ASSERT_TRUE(plat::ReleaseSemaphore(empty, 1));
    EXPECT_EQ(plat::WaitMany(both, 2, true, 0), wait::kObject0);
    EXPECT_EQ(RunChild("sync-mutex", "wait-all"), kRefused);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST_F(SyncNamed, ProcessThatDiesOwningTheMutexAbandonsIt) {
    EXPECT_EQ(RunChild("die-owning", "left"), 0u);
    Handle mutex = plat::CreateMutex(false, "left");
    ASSERT_TRUE(mutex);
    EXPECT_EQ(plat::GetLastError(), err::kSuccess);  // its last holder is gone
    std::vector<Handle> objects = {plat::CreateEvent(false, false), mutex};
    EXPECT_EQ(plat::WaitMany(objects, false, wait::kInfinite), wait::kAbandoned0 + 1);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kObject0);  // reported once
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST_F(SyncNamed, ThreadThatEndsOwningTheMutexAbandonsItForEveryProcess) {
    Handle mutex = plat::CreateMutex(false, "thread-left");
    std::thread([&] { EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kObject0); }).join();
    EXPECT_EQ(RunChild("sync-mutex", "thread-left"), kTakenAbandoned);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kObject0);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST_F(SyncNamed, WaitIsWokenWhenAnotherProcessLetsGo) {
    pelmora::test::TempDir temp;
    fs::path ready = temp.path() / "ready";
    plat::StartInfo info;
    info.commandLine = plat::QuoteArgument((pelmora::test::ProgramDir() / "platform_testchild").string()) +
                       " hold held " + plat::QuoteArgument(ready.string());
    auto child = plat::Process::Start(info);
    ASSERT_NE(child, nullptr);
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));

    Handle mutex = plat::CreateMutex(true, "held");
    EXPECT_EQ(plat::GetLastError(), err::kAlreadyExists);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kTimeout);  // initial ownership was not given
    uint32_t result = 0;
    std::thread waiter([&] { result = plat::WaitOne(mutex, wait::kInfinite); });
    AwaitWaiters(mutex, 1);
    child->Terminate(0);
    waiter.join();
    EXPECT_EQ(result, wait::kAbandoned0);
    // The waiter thread ended owning it: abandoned again, now by this process.
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kAbandoned0);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

}  // namespace
