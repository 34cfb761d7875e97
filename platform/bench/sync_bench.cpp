// Contention on the waitable layer: `pairs` pairs of threads, each pair
// bouncing a token over its own two auto-reset events (set one, wait on the
// other). The pairs share nothing, so their hand-offs should not slow each
// other down. Baseline, measured in the same run: the same ping-pong over a
// plain mutex + condition variable per event. Prints hand-offs/s of both and
// their ratio for 1 pair (no contention) and for several pairs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/sync.h"
#include "toolargs/ToolArgs.h"

namespace {

using Clock = std::chrono::steady_clock;

// An auto-reset event built directly on the standard library.
class StdEvent {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            set_ = true;
        }
        changed_.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return set_; });
        set_ = false;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

struct PlatEvent {
    plat::Handle handle = plat::CreateEvent(false, false);
    void Set() { plat::SetEvent(handle); }
    void Wait() {
        if (plat::WaitOne(handle, plat::wait::kInfinite) != plat::wait::kObject0) std::abort();
    }
};

// Hand-offs per second over all pairs.
template <class Event>
double Measure(int pairs, int rounds) {
    std::vector<Event> ping(static_cast<size_t>(pairs));
    std::vector<Event> pong(static_cast<size_t>(pairs));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int p = 0; p < pairs; ++p) {
        Event& a = ping[static_cast<size_t>(p)];
        Event& b = pong[static_cast<size_t>(p)];
        threads.emplace_back([&a, &b, rounds] {
            for (int i = 0; i < rounds; ++i) {
                a.Set();
                b.Wait();
            }
        });
        threads.emplace_back([&a, &b, rounds] {
            for (int i = 0; i < rounds; ++i) {
                a.Wait();
                b.Set();
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return 2.0 * pairs * rounds / seconds;
}

}  // namespace

const toolargs::Tool kTool{
    "sync_bench",
    "usage: sync_bench [PAIRS] [TRIES]\n"
    "Hand-offs between pairs of threads over the platform's auto-reset events\n"
    "against a mutex and condition variable, for 1 pair and for PAIRS pairs\n"
    "(default 4), best of TRIES (3). Prints hand-offs/s of both and\n"
    "ratio=<events / condition variable>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const int many = static_cast<int>(args.Number(0, 4));
    const int tries = static_cast<int>(args.Number(1, 3));
    const int rounds = 50000;
    std::printf("rounds=%d per pair, tries=%d (best of)\n", rounds, tries);
    for (int pairs : {1, many}) {
        double platRate = 0, stdRate = 0;
        for (int t = 0; t < tries; ++t) {
            platRate = std::max(platRate, Measure<PlatEvent>(pairs, rounds));
            stdRate = std::max(stdRate, Measure<StdEvent>(pairs, rounds));
        }
        std::printf("pairs=%d sync=%.0f/s std=%.0f/s ratio=%.2f\n", pairs, platRate, stdRate, platRate / stdRate);
    }
    return 0;
}
