#include "tamvexcore/AlarmTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using tamvex::AlarmTimer;

namespace {

struct Recorder : tamvex::_IAlarmTimerEvents {
    explicit Recorder(int* clock) : now(clock) {}
    void OnTimerAlarm() override { fired.push_back(*now); }
    int* now;
    std::vector<int> fired;
};

// Drives the clock through the timer's Tick, one second at a time.
void Advance(AlarmTimer& timer, int& now, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        ++now;
        timer.Tick(1);
    }
}

}  // namespace

TEST(AlarmTimer, ListenerAtThreeSecondsFiresOnTicksThreeSixNine) {
    AlarmTimer timer;
    int now = 0;
    Recorder every3(&now);
    Recorder every1(&now);
    timer.Add(&every3, 3);
    timer.Add(&every1, 1);
    Advance(timer, now, 10);
    EXPECT_EQ(every3.fired, (std::vector<int>{3, 6, 9}));
    EXPECT_EQ(every1.fired.size(), 10u);
}

TEST(AlarmTimer, ReAddingRestartsTheCountdownAndRemoveStopsCalls) {
    AlarmTimer timer;
    int now = 0;
    Recorder listener(&now);
    timer.Add(&listener, 3);
    Advance(timer, now, 2);
    timer.Add(&listener, 2);  // restarts: next at 2 + 2
    Advance(timer, now, 4);
    EXPECT_EQ(listener.fired, (std::vector<int>{4, 6}));
    timer.Remove(&listener);
    timer.Remove(&listener);  // absent: no effect
    Advance(timer, now, 6);
    EXPECT_EQ(listener.fired, (std::vector<int>{4, 6}));
}

TEST(AlarmTimer, ATickOfSeveralSecondsCountsThemAll) {
    AlarmTimer timer;
    int now = 0;
    Recorder listener(&now);
    timer.Add(&listener, 5);
    now = 7;
    timer.Tick(7);
    EXPECT_EQ(listener.fired, (std::vector<int>{7}));
}

TEST(AlarmTimer, StopRightAfterStartCallsNobody) {
    AlarmTimer timer;
    int now = 0;
    Recorder listener(&now);
    timer.Add(&listener, 1);
    EXPECT_EQ(timer.Start(), 1);
    EXPECT_EQ(timer.Start(), 0);  // runs already
    EXPECT_TRUE(timer.IsRunning());
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_TRUE(listener.fired.empty());
    timer.Stop();  // no thread: no effect
}

TEST(AlarmTimer, AListenerMayRemoveItselfFromItsCall) {
    struct SelfRemoving : tamvex::_IAlarmTimerEvents {
        AlarmTimer* timer = nullptr;
        int calls = 0;
        void OnTimerAlarm() override {
            ++calls;
            timer->Remove(this);
        }
    } listener;
    AlarmTimer timer;
    listener.timer = &timer;
    timer.Add(&listener, 1);
    timer.Tick(1);
    timer.Tick(1);
    EXPECT_EQ(listener.calls, 1);
}

TEST(AlarmTimer, ANudgeRunsTheHandlerOnTheClockThreadWithoutATick) {
    AlarmTimer timer;
    int now = 0;
    Recorder listener(&now);
    timer.Add(&listener, 3600);  // no listener is due during the test
    std::atomic<int> calls{0};
    std::promise<std::thread::id> ran;
    timer.SetNudgeHandler([&] {
        if (calls++ == 0) ran.set_value(std::this_thread::get_id());
    });
    timer.Nudge();  // not running: nothing is kept for later
    ASSERT_EQ(timer.Start(), 1);
    timer.Nudge();
    auto ranOn = ran.get_future();
    ASSERT_EQ(ranOn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(ranOn.get(), std::this_thread::get_id());
    timer.Stop();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(listener.fired.empty());
    timer.Nudge();  // stopped: no effect
    EXPECT_EQ(calls.load(), 1);
}
