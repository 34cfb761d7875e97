#include "OrbalCore/XSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plat/host.h"

namespace {

constexpr uint32_t kShortMs = 50;
constexpr uint32_t kSafetyMs = 20000;

// Counts the calls XLock makes.
class CountingLock : public XSyncObject {
public:
    int Lock(uint32_t) override { ++locks; return lockResult; }
    int Unlock() override { ++unlocks; return 1; }
    int locks = 0;
    int unlocks = 0;
    int lockResult = 1;
};

TEST(XLockTest, NullObjectDoesNothing) {
    XLock lock(static_cast<XSyncObject*>(nullptr));
    EXPECT_EQ(lock.IsLocked(), 0);
    EXPECT_EQ(lock.Lock(XINFINITE), 0);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(lock.Detach(), nullptr);

    XRWLock rw(static_cast<XRWCriticalSection*>(nullptr), 1);
    EXPECT_EQ(rw.IsLocked(), 0);
    EXPECT_EQ(rw.Lock(XINFINITE), 0);
    EXPECT_EQ(rw.Unlock(), 0);
}

TEST(XLockTest, LocksForItsScopeAndUnlocksOnce) {
    CountingLock object;
    {
        XLock lock(object);
        EXPECT_EQ(lock.IsLocked(), 1);
        EXPECT_EQ(lock.Unlock(), 1);
        EXPECT_EQ(lock.IsLocked(), 0);
        EXPECT_EQ(lock.Unlock(), 1);  // already clear: no second unlock
    }
    EXPECT_EQ(object.locks, 1);
    EXPECT_EQ(object.unlocks, 1);
}

TEST(XLockTest, AttachMarksLockedWithoutLockingAndDetachKeepsItLocked) {
    CountingLock object;
    {
        XLock lock(static_cast<XSyncObject*>(nullptr));
        lock.Attach(&object);
        EXPECT_EQ(lock.IsLocked(), 1);
    }
    EXPECT_EQ(object.locks, 0);
    EXPECT_EQ(object.unlocks, 1);

    {
        XLock lock(object);
        EXPECT_EQ(lock.Detach(), &object);
        EXPECT_EQ(lock.IsLocked(), 0);
    }
    EXPECT_EQ(object.locks, 1);
    EXPECT_EQ(object.unlocks, 1);  // detached: the destructor left it alone
}

TEST(XLockTest, FailedLockIsNotUnlocked) {
    CountingLock object;
    object.lockResult = 0;
    { XLock lock(object, 0); EXPECT_EQ(lock.IsLocked(), 0); }
    EXPECT_EQ(object.unlocks, 0);
}

TEST(XCriticalSectionTest, LockIgnoresTimeOutAndTryEnterFollowsOsGeneration) {
    XCriticalSection section;
    ASSERT_EQ(section.Lock(0), 1);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        section.Lock(0);  // waits although the time-out is 0
        entered = true;
        section.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
    EXPECT_FALSE(entered);
    EXPECT_EQ(section.Unlock(), 1);
    other.join();
    EXPECT_TRUE(entered);

    plat::SetLastError(0);
    if (XIsWindows2000()) {
        ASSERT_EQ(section.TryEnter(), 1);
        section.Leave();
    } else {
        EXPECT_EQ(section.TryEnter(), 0);
        EXPECT_EQ(plat::GetLastError(), plat::err::kCallNotImplemented);
    }
    EXPECT_EQ(static_cast<XSystemCriticalSection*>(section), nullptr);
    EXPECT_EQ(section.Detach().lockCount, 0);
}

TEST(XWaitableObjectTest, CreateOpenAttachDetachAndClose) {
    XEventA event;
    EXPECT_EQ(event.IsOpen(), 0);
    EXPECT_EQ(event.Wait(0), XWAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);

    ASSERT_EQ(event.Create(1, 0, "x-sync-test-event", nullptr), 1);
    XEventA opened;
    ASSERT_EQ(opened.Open("x-sync-test-event"), 1);
    EXPECT_EQ(opened.Set(), 1);
    EXPECT_EQ(event.Wait(0), XWAIT_OBJECT_0);

    void* handle = event.Detach();
    EXPECT_EQ(event.IsOpen(), 0);
    XEventA other;
    other.Attach(handle);
    EXPECT_EQ(other.GetHandle(), handle);
    other.Close();
    EXPECT_EQ(other.IsOpen(), 0);

    XEventA missing;
    EXPECT_EQ(missing.Open("x-sync-test-no-such-event"), 0);
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
}

TEST(XWaitableObjectTest, WideNamesReachTheSameObjects) {
    XEventW wide;
    ASSERT_EQ(wide.Create(1, 1, u"x-sync-\u00e9v\u00e9nement", nullptr), 1);
    XEventA narrow;
    ASSERT_EQ(narrow.Open("x-sync-\xc3\xa9v\xc3\xa9nement"), 1);
    EXPECT_EQ(narrow.Lock(0), 1);

    XMutexW mutex;
    ASSERT_EQ(mutex.Create(0, u"x-sync-mutex", nullptr), 1);
    XMutexA mutexA;
    ASSERT_EQ(mutexA.Open("x-sync-mutex"), 1);
    XSemaphoreW semaphore;
    ASSERT_EQ(semaphore.Create(1, 1, u"x-sync-semaphore", nullptr), 1);
    XSemaphoreA semaphoreA;
    ASSERT_EQ(semaphoreA.Open("x-sync-semaphore"), 1);
    EXPECT_EQ(semaphoreA.Lock(0), 1);
    EXPECT_EQ(semaphore.Lock(0), 0);
}

TEST(XEventTest, LockOnSetManualEventLeavesItSetAndUnlockChangesNothing) {
    XEventA event;
    ASSERT_EQ(event.Create(1, 1, nullptr, nullptr), 1);
    EXPECT_EQ(event.Lock(0), 1);
    EXPECT_EQ(event.Lock(0), 1);
    EXPECT_EQ(event.Unlock(), 1);
    EXPECT_EQ(event.Reset(), 1);
    EXPECT_EQ(event.Lock(0), 0);
    EXPECT_EQ(event.Unlock(), 1);
    EXPECT_EQ(event.Lock(0), 0);

    XEventA autoReset;
    ASSERT_EQ(autoReset.Create(0, 1, nullptr, nullptr), 1);
    EXPECT_EQ(autoReset.Lock(0), 1);
    EXPECT_EQ(autoReset.Lock(0), 0);
}

TEST(XMutexTest, AbandonedMutexStillLocks) {
    XMutexA mutex;
    ASSERT_EQ(mutex.Create(0, nullptr, nullptr), 1);
    std::thread owner([&] { ASSERT_EQ(mutex.Lock(XINFINITE), 1); });
    owner.join();
    EXPECT_EQ(mutex.Wait(kSafetyMs), XWAIT_ABANDONED_0);
    EXPECT_EQ(mutex.Unlock(), 1);
    EXPECT_EQ(mutex.Lock(kSafetyMs), 1);
    EXPECT_EQ(mutex.Unlock(), 1);
    EXPECT_EQ(mutex.Release(), 0);  // not owned any more
}

TEST(XSemaphoreTest, ReleaseReportsThePreviousCountAndStopsAtTheMaximum) {
    XSemaphoreA semaphore;
    ASSERT_EQ(semaphore.Create(0, 2, nullptr, nullptr), 1);
    EXPECT_EQ(semaphore.Lock(0), 0);
    int32_t previous = -1;
    EXPECT_EQ(semaphore.Release(2, &previous), 1);
    EXPECT_EQ(previous, 0);
    previous = -1;
    EXPECT_EQ(semaphore.Release(1, &previous), 0);
    EXPECT_EQ(previous, -1);
    EXPECT_EQ(semaphore.Lock(0), 1);
    EXPECT_EQ(semaphore.Unlock(), 1);
}

class XRWCriticalSectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(section.Create(), 1); }
    XRWCriticalSection section;
};

TEST_F(XRWCriticalSectionTest, ReaderTimesOutWhileAWriterHolds) {
    ASSERT_EQ(section.LockWriter(XINFINITE), 1);
    int result = -1;
    std::thread reader([&] { result = section.LockReader(kShortMs); });
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(section.UnlockWriter(), 1);
    std::thread late([&] { result = section.LockReader(kSafetyMs); section.UnlockReader(); });
    late.join();
    EXPECT_EQ(result, 1);
}

TEST_F(XRWCriticalSectionTest, WriterTimesOutWhileReadersHoldAndLetsReadersIn) {
    ASSERT_EQ(section.LockReader(XINFINITE), 1);
    int result = -1;
    std::thread writer([&] { result = section.LockWriter(kShortMs); });
    writer.join();
    EXPECT_EQ(result, 0);
    // The timed-out writer gave the mutex back: readers get in.
    EXPECT_EQ(section.LockReader(0), 1);
    EXPECT_EQ(section.UnlockReader(), 1);
    EXPECT_EQ(section.UnlockReader(), 1);
}

TEST_F(XRWCriticalSectionTest, WriterWaitsForReadersAndLaterReadersWaitForTheWriter) {
    ASSERT_EQ(section.LockReader(XINFINITE), 1);
    ASSERT_EQ(section.LockReader(XINFINITE), 1);
    std::atomic<int> stage{0};
    std::thread writer([&] {
        ASSERT_EQ(section.LockWriter(XINFINITE), 1);
        stage = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
        stage = 2;
        section.UnlockWriter();
    });
    // Once a reader cannot get in at once, the writer holds the mutex and
    // waits for the readers.
    while (section.LockReader(0) == 1) {
        section.UnlockReader();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int lateResult = -1;
    int stageSeenByLateReader = -1;
    std::thread lateReader([&] {
        lateResult = section.LockReader(kSafetyMs);
        stageSeenByLateReader = stage;
        section.UnlockReader();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
    EXPECT_EQ(stage, 0);
    EXPECT_EQ(section.UnlockReader(), 1);
    EXPECT_EQ(stage, 0);
    EXPECT_EQ(section.UnlockReader(), 1);
    writer.join();
    lateReader.join();
    EXPECT_EQ(lateResult, 1);
    EXPECT_EQ(stageSeenByLateReader, 2);
}

TEST_F(XRWCriticalSectionTest, WriterMayReadWhileItWritesAndScopedLocksRelease) {
    {
        XRWLock write(section, 1);
        ASSERT_EQ(write.IsLocked(), 1);
        XRWLock read(section, 0, 0);
        EXPECT_EQ(read.IsLocked(), 1);
    }
    XRWLock write(&section, 1, 0);
    EXPECT_EQ(write.IsLocked(), 1);
    EXPECT_EQ(write.Unlock(), 1);
    EXPECT_EQ(section.Destroy(), 1);
    EXPECT_EQ(section.LockReader(0), 0);  // no state any more
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
    EXPECT_EQ(section.LockWriter(0), 0);
    EXPECT_EQ(section.UnlockWriter(), 0);
}

TEST(XWaitableCollectionTest, AddsEachHandleOnceAndRefusesThe65th) {
    std::vector<XEventA> events(XMAXIMUM_WAIT_OBJECTS + 1);
    XWaitableCollection collection;
    for (XEventA& event : events) ASSERT_EQ(event.Create(1, 0, nullptr, nullptr), 1);
    EXPECT_EQ(collection.Add(events[0].GetHandle()), 1);
    EXPECT_EQ(collection.Add(events[0].GetHandle()), 1);
    EXPECT_EQ(collection.GetCount(), 1);
    for (int i = 1; i < XMAXIMUM_WAIT_OBJECTS; ++i) ASSERT_EQ(collection.Add(events[i].GetHandle()), 1);
    EXPECT_EQ(collection.GetCount(), XMAXIMUM_WAIT_OBJECTS);
    EXPECT_EQ(collection.Add(events[XMAXIMUM_WAIT_OBJECTS].GetHandle()), 0);
    EXPECT_EQ(collection.Add(events[5].GetHandle()), 1);  // already held

    events[7].Set();
    EXPECT_EQ(collection.Wait(0, 0), XWAIT_OBJECT_0 + 7);
    EXPECT_EQ(collection.MsgWaitEx(0x0001, 0, 0), XWAIT_TIMEOUT);  // wait all: the others are not set
    collection.Remove(events[7].GetHandle());
    collection.Remove(events[7].GetHandle());
    EXPECT_EQ(collection.GetCount(), XMAXIMUM_WAIT_OBJECTS - 1);
    EXPECT_EQ(collection.WaitEx(1, 0, 0), XWAIT_TIMEOUT);
    EXPECT_EQ(collection.Add(events[XMAXIMUM_WAIT_OBJECTS].GetHandle()), 1);
}

TEST(XWaitableCollectionTest, WaitsInOrderOfAddingAndEmptyWaitsFail) {
    XWaitableCollection collection;
    plat::SetLastError(0);
    EXPECT_EQ(collection.Wait(0, 0), XWAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
    EXPECT_EQ(collection.MsgWait(0xFF, 0, 0), XWAIT_FAILED);

    XEventA first;
    XEventA second;
    ASSERT_EQ(first.Create(0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(second.Create(0, 1, nullptr, nullptr), 1);
    collection.Add(first.GetHandle());
    collection.Add(second.GetHandle());
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
        first.Set();
    });
    EXPECT_EQ(collection.Wait(1, kSafetyMs), XWAIT_OBJECT_0);  // wait all
    setter.join();
    EXPECT_EQ(collection.Wait(0, 0), XWAIT_TIMEOUT);  // both auto-reset events were taken
}

}  // namespace
