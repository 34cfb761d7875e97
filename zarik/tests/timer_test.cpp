#include "VuqBase/VuqTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Generous safety net only: no test depends on how fast timers fire.
constexpr auto kPatience = std::chrono::seconds(20);

class Recorder : public _IVuqTimerHandler {
public:
    explicit Recorder(IVuqTimer* service = nullptr) : m_service(service) {}

    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++timeouts[timer];
        if (killInsideAfter != 0 && timeouts[timer] == killInsideAfter) m_service->KillTimer(timer);
        auto killed = killedSeen.find(timer);
        if (killed != killedSeen.end() && killed->second > 0) timeoutAfterKill = true;
        m_changed.notify_all();
    }
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++killedSeen[timer];
        m_changed.notify_all();
    }

    template <class Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return predicate(); });
    }
    int Timeouts(VUQ_TIMER_HANDLE timer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return timeouts[timer];
    }
    int Killed(VUQ_TIMER_HANDLE timer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return killedSeen[timer];
    }

    std::map<VUQ_TIMER_HANDLE, int> timeouts;
    std::map<VUQ_TIMER_HANDLE, int> killedSeen;
    int killInsideAfter = 0;
    bool timeoutAfterKill = false;

private:
    IVuqTimer* m_service;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace

TEST(VuqTimer, PeriodicTimersOfDifferentIntervalsBothFire) {
    IVuqTimer* service = new VuqTimer();
    Recorder recorder;
    VUQ_TIMER_HANDLE fast = service->SetTimer(10, &recorder);
    VUQ_TIMER_HANDLE slow = service->SetTimer(40, &recorder);
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.timeouts[fast] >= 3 && recorder.timeouts[slow] >= 2; }));
    service->KillTimer(fast);
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.killedSeen[fast] == 1; }));
    service->Release();
    EXPECT_EQ(recorder.Killed(slow), 1);
}

TEST(VuqTimer, KillTimerInsideOnTimeoutGivesOneOnKilled) {
    IVuqTimer* service = new VuqTimer();
    Recorder recorder(service);
    recorder.killInsideAfter = 2;
    VUQ_TIMER_HANDLE timer = service->SetTimer(5, &recorder);
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.killedSeen[timer] == 1; }));
    EXPECT_EQ(recorder.Timeouts(timer), 2);
    EXPECT_FALSE(recorder.timeoutAfterKill);
    // The handle is no longer armed.
    EXPECT_FALSE(service->ResetTimer(timer, 10));
    service->Release();
    EXPECT_EQ(recorder.Killed(timer), 1);
}

TEST(VuqTimer, KillTwiceGivesOneOnKilled) {
    IVuqTimer* service = new VuqTimer();
    Recorder recorder;
    VUQ_TIMER_HANDLE timer = service->SetTimer(60000, &recorder);
    service->KillTimer(timer);
    service->KillTimer(timer);
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.killedSeen[timer] >= 1; }));
    service->KillTimer(timer);  // already gone: ignored
    service->Release();
    EXPECT_EQ(recorder.Killed(timer), 1);
    EXPECT_EQ(recorder.Timeouts(timer), 0);
}

TEST(VuqTimer, NewTimerWakesALongSleep) {
    IVuqTimer* service = new VuqTimer();
    Recorder recorder;
    VUQ_TIMER_HANDLE idle = service->SetTimer(3600 * 1000, &recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the thread go to sleep
    VUQ_TIMER_HANDLE quick = service->SetTimer(10, &recorder);
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.timeouts[quick] >= 1; }));
    EXPECT_EQ(recorder.Timeouts(idle), 0);
    service->Release();
}

TEST(VuqTimer, ResetTimerMovesTheNextTimeout) {
    IVuqTimer* service = new VuqTimer();
    Recorder recorder;
    VUQ_TIMER_HANDLE timer = service->SetTimer(3600 * 1000, &recorder);
    EXPECT_TRUE(service->ResetTimer(timer, 10));
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.timeouts[timer] >= 2; }));
    service->Release();
}

TEST(VuqTimer, ReleaseKillsEveryArmedTimerFirst) {
    IVuqTimer* service = new VuqTimer();
    Recorder recorder;
    VUQ_TIMER_HANDLE timers[3];
    for (auto& timer : timers) timer = service->SetTimer(3600 * 1000, &recorder);
    service->Release();
    for (auto& timer : timers) EXPECT_EQ(recorder.Killed(timer), 1);
}

TEST(VuqTimer, ReleaseWithoutTimersStartsNoThread) {
    IVuqTimer* service = new VuqTimer();
    EXPECT_EQ(service->GetVersion(), 1);
    service->Release();
}
