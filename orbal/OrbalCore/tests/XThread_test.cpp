#include "OrbalCore/XThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "OrbalCore/XSync.h"
#include "plat/host.h"
#include "plat/thread.h"

namespace {

constexpr uint32_t kSafetyMs = 20000;

class TestThread : public XThread {
public:
    explicit TestThread(std::function<void(TestThread&)> body, std::atomic<bool>* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {}
    ~TestThread() override {
        Destroy();
        if (destroyed_ != nullptr) *destroyed_ = true;
    }
    using XThread::SetReturnValue;
    using XThread::SetThreadName;
    using XThread::Terminated;

    std::atomic<int> runs{0};

protected:
    void Run() override {
        ++runs;
        body_(*this);
    }

private:
    std::function<void(TestThread&)> body_;
    std::atomic<bool>* destroyed_;
};

TEST(XThreadTest, RunsAndReportsItsExitCode) {
    XEventA go;
    ASSERT_EQ(go.Create(1, 0, nullptr, nullptr), 1);
    TestThread thread([&](TestThread& self) {
        self.SetThreadName("x-thread-test");
        go.Lock(kSafetyMs);
        self.SetReturnValue(42);
    });
    thread.Create(false);
    ASSERT_NE(thread.GetHandle(), nullptr);
    EXPECT_NE(thread.GetThreadID(), 0u);
    EXPECT_EQ(thread.WaitFor(0), plat::kStillActive);
    go.Set();
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.WaitFor(0), 42u);
    EXPECT_TRUE(thread.GetFinished());
    EXPECT_EQ(thread.runs, 1);
}

TEST(XThreadTest, CreatedSuspendedAndDestroyedFirstNeverRuns) {
    TestThread thread([](TestThread&) {});
    thread.Create(true);
    ASSERT_NE(thread.GetHandle(), nullptr);
    EXPECT_TRUE(thread.GetSuspended());
    const uint32_t id = thread.GetThreadID();
    thread.Destroy();
    EXPECT_EQ(thread.runs, 0);
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadID(), id);  // the id stays
}

TEST(XThreadTest, TerminateBeforeResumeSkipsRun) {
    TestThread thread([](TestThread&) {});
    thread.Create(true);
    thread.Terminate();
    EXPECT_TRUE(thread.Resume());
    EXPECT_FALSE(thread.GetSuspended());
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.runs, 0);
    EXPECT_TRUE(thread.GetFinished());
}

TEST(XThreadTest, DestroyStopsAPollingRun) {
    XEventA running;
    ASSERT_EQ(running.Create(1, 0, nullptr, nullptr), 1);
    TestThread thread([&](TestThread& self) {
        running.Set();
        while (!self.Terminated()) plat::TickCount();
        self.SetReturnValue(7);
    });
    thread.Create(false);
    ASSERT_EQ(running.Lock(kSafetyMs), 1);
    thread.Destroy();
    EXPECT_EQ(thread.runs, 1);
    EXPECT_TRUE(thread.GetFinished());
}

TEST(XThreadTest, ThrowingRunEndsQuietlyAndFreeOnTerminateDeletes) {
    std::atomic<bool> destroyed{false};
    auto* thread = new TestThread([](TestThread& self) {
        self.SetReturnValue(3);
        throw std::runtime_error("absorbed");
    }, &destroyed);
    thread->SetFreeOnTerminate(true);
    EXPECT_TRUE(thread->GetFreeOnTerminate());
    const uint32_t id = thread->GetThreadID();
    EXPECT_EQ(id, 0u);
    thread->Create(false);
    // The object deletes itself; wait for that without touching it.
    for (uint32_t start = plat::TickCount(); !destroyed && plat::TickCount() - start < kSafetyMs;) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(destroyed);
}

TEST(XThreadTest, NeverStartedThreadAndSuspendOfARunningOne) {
    TestThread idle([](TestThread&) {});
    EXPECT_EQ(idle.GetHandle(), nullptr);
    EXPECT_EQ(idle.WaitFor(0), 0u);
    EXPECT_FALSE(idle.Join());
    EXPECT_FALSE(idle.Resume());
    idle.Destroy();  // nothing to stop

    XEventA go;
    ASSERT_EQ(go.Create(1, 0, nullptr, nullptr), 1);
    TestThread running([&](TestThread&) { go.Lock(kSafetyMs); });
    running.Create(false);
    EXPECT_FALSE(running.Suspend());
    EXPECT_EQ(plat::GetLastError(), plat::err::kCallNotImplemented);
    EXPECT_TRUE(running.SetPriority(plat::priority::kBelowNormal));
    EXPECT_EQ(running.GetPriority(), plat::priority::kBelowNormal);
    go.Set();
    running.Destroy();
}

TEST(XSetThreadNameTest, ZeroIdIsRefusedAndWideNamesReachTheSystem) {
    EXPECT_EQ(XSetThreadNameA(0, "nobody"), 0);
    EXPECT_EQ(XSetThreadNameW(0, u"nobody"), 0);
    const uint32_t self = plat::CurrentThreadId();
    EXPECT_EQ(XSetThreadNameW(self, u"x-w\u00e9de"), 1);
    EXPECT_EQ(plat::GetThreadName(self), "x-w\xc3\xa9" "de");
    EXPECT_EQ(XSetThreadNameA(self, "x-narrow"), 1);
    EXPECT_EQ(plat::GetThreadName(self), "x-narrow");
    EXPECT_EQ(XSetThreadNameW(self, nullptr), 1);
}

}  // namespace
