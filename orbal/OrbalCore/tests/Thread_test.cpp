#include "OrbalCore/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "OrbalCore/Threading.h"
#include "plat/sync.h"
#include "plat/thread.h"

namespace {

using namespace OrbalCore::Threading;

constexpr uint32_t kStillBlockedMs = 50;
constexpr uint32_t kSafetyMs = 20000;

// A thread whose body is given by the test. `destroyed` is set by the
// destructor, so a test can see a free-on-terminate object go.
class TestThread : public Thread {
public:
    explicit TestThread(std::function<void(TestThread&)> body, ManualResetEvent* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {}
    ~TestThread() override {
        Stop();  // before the members Run uses go away
        if (destroyed_ != nullptr) destroyed_->Set();
    }
    using Thread::GetReturnValue;
    using Thread::SetReturnValue;
    using Thread::SetThreadName;
    using Thread::Terminated;

    std::atomic<int> runs{0};

protected:
    void Run() override {
        ++runs;
        body_(*this);
    }

private:
    std::function<void(TestThread&)> body_;
    ManualResetEvent* destroyed_;
};

uint32_t ExitCodeOf(const Thread& thread) {
    uint32_t code = 0;
    plat::GetThreadExitCode(plat::Handle::Borrow(thread.GetHandle()), &code);
    return code;
}

TEST(Thread, NeverStartedObject) {
    TestThread thread([](TestThread&) {});
    EXPECT_TRUE(thread.WaitFor(0));
    EXPECT_TRUE(thread.WaitFor(kInfinite));
    thread.Stop();
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadID(), 0u);
    EXPECT_FALSE(thread.Resume());
    EXPECT_FALSE(thread.Suspend());
    EXPECT_FALSE(thread.GetFinished());
    EXPECT_EQ(thread.runs, 0);
}

TEST(Thread, RunsSetsReturnValueAndFinishes) {
    std::string name;
    TestThread thread([&](TestThread& self) {
        self.SetThreadName("orbal-worker");
        name = plat::GetThreadName(plat::CurrentThreadId());
        self.SetReturnValue(7);
    });
    ASSERT_TRUE(thread.Start());
    EXPECT_NE(thread.GetThreadID(), 0u);
    EXPECT_NE(thread.GetHandle(), nullptr);
    ASSERT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_TRUE(thread.GetFinished());
    EXPECT_EQ(thread.GetReturnValue(), 7);
    EXPECT_EQ(ExitCodeOf(thread), 7u);
    EXPECT_EQ(name, "orbal-worker");
    EXPECT_FALSE(thread.GetSuspended());
}

TEST(Thread, StopTwiceAndStartAgain) {
    TestThread thread([](TestThread& self) {
        while (!self.Terminated()) Sleep(1);
        self.SetReturnValue(self.GetReturnValue() + 1);
    });
    ASSERT_TRUE(thread.Start());
    thread.Stop();
    EXPECT_TRUE(thread.GetFinished());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    const uint32_t id = thread.GetThreadID();
    EXPECT_NE(id, 0u);
    thread.Stop();  // nothing left to wait for or close
    EXPECT_EQ(thread.GetThreadID(), id);

    // A restart clears the old stop request, finished flag and return value.
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.WaitFor(kStillBlockedMs));
    EXPECT_FALSE(thread.GetFinished());
    thread.Stop();
    EXPECT_EQ(thread.GetReturnValue(), 1);
    EXPECT_EQ(thread.runs, 2);
}

TEST(Thread, TerminateThenWaitForWithTimeOut) {
    ManualResetEvent proceed;
    TestThread thread([&](TestThread& self) {
        proceed.Wait();
        while (!self.Terminated()) Sleep(1);
    });
    ASSERT_TRUE(thread.Start());
    thread.Terminate();
    EXPECT_FALSE(thread.WaitFor(kStillBlockedMs));  // still in Run
    proceed.Set();
    EXPECT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_TRUE(thread.GetFinished());
}

TEST(Thread, RunThatThrowsIsAbsorbed) {
    TestThread thread([](TestThread& self) {
        self.SetReturnValue(3);
        throw std::runtime_error("run failed");
    });
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_TRUE(thread.GetFinished());
    EXPECT_EQ(ExitCodeOf(thread), 3u);
}

TEST(Thread, FreeOnTerminateDeletesTheObjectAfterRun) {
    ManualResetEvent destroyed;
    ManualResetEvent go;
    auto* thread = new TestThread([&](TestThread&) {
        go.Wait();
        throw 1;  // even a throwing Run frees the object
    }, &destroyed);
    thread->SetFreeOnTerminate(true);
    EXPECT_TRUE(thread->GetFreeOnTerminate());
    plat::Handle handle;
    ASSERT_TRUE(thread->Start());
    handle = plat::Handle::Borrow(thread->GetHandle());  // before Run can end
    go.Set();
    EXPECT_TRUE(destroyed.Wait(kSafetyMs));
    EXPECT_EQ(plat::WaitOne(handle, kSafetyMs), plat::wait::kObject0);
}

// The flag starts true: asking for it again on a new object changes nothing,
// and Start runs the thread.
TEST(Thread, SetSuspendedTrueOnANewObjectChangesNothing) {
    TestThread thread([](TestThread&) {});
    EXPECT_TRUE(thread.GetSuspended());
    thread.SetSuspended(true);
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, SuspendedStartWaitsAtTheGateUntilResume) {
    TestThread thread([](TestThread&) {});
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_FALSE(thread.GetSuspended());
    thread.SetSuspended(true);  // applies to the next Start
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.GetSuspended());
    EXPECT_FALSE(thread.WaitFor(kStillBlockedMs));
    EXPECT_EQ(thread.runs, 1);
    EXPECT_FALSE(thread.Suspend());
    EXPECT_TRUE(thread.Resume());
    EXPECT_FALSE(thread.GetSuspended());
    EXPECT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_EQ(thread.runs, 2);
    EXPECT_TRUE(thread.Resume());  // the thread is no longer held: nothing to do

    // SetSuspended(false) releases the gate as Resume does.
    thread.SetSuspended(true);
    ASSERT_TRUE(thread.Start());
    thread.SetSuspended(false);
    EXPECT_TRUE(thread.WaitFor(kSafetyMs));
    EXPECT_EQ(thread.runs, 3);
}

TEST(Thread, StopOfAHeldThreadEndsItWithoutRun) {
    TestThread thread([](TestThread&) {});
    thread.SetSuspended(false);  // the flag starts true: set it to false first
    thread.SetSuspended(true);
    ASSERT_TRUE(thread.Start());
    thread.Stop();
    EXPECT_TRUE(thread.GetFinished());
    EXPECT_EQ(thread.runs, 0);
}

TEST(Thread, RunningThreadCannotBeSuspended) {
    ManualResetEvent go;
    TestThread thread([&](TestThread&) { go.Wait(); });
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Suspend());
    thread.SetSuspended(true);
    EXPECT_FALSE(thread.GetSuspended());
    EXPECT_TRUE(thread.SetPriority(plat::priority::kBelowNormal));
    EXPECT_EQ(thread.GetPriority(), plat::priority::kBelowNormal);
    go.Set();
    thread.Stop();
}

}  // namespace
