// Work-item throughput of OrbalCore::ThreadPool against asio::thread_pool with
// the same number of workers: 4 producer threads queue items as fast as they
// can, the clock stops when the last item has run. Two loads: empty items and
// items that busy-wait 1 us. Prints items/s of both and their ratio.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "toolargs/ToolArgs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;

std::atomic<uint64_t> g_done{0};
bool g_spin = false;

void Work() {
    if (g_spin) {
        const auto until = Clock::now() + std::chrono::microseconds(1);
        while (Clock::now() < until) {
        }
    }
    g_done.fetch_add(1, std::memory_order_relaxed);
}

unsigned int PoolItem(void*) {
    Work();
    return 0;
}

// Runs `post` for `items` items from kProducers threads; items/s until all ran.
template <class Post>
double Measure(uint64_t items, Post&& post) {
    g_done = 0;
    const uint64_t perProducer = items / kProducers;
    const uint64_t total = perProducer * kProducers;
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (uint64_t i = 0; i < perProducer; ++i) post();
        });
    for (auto& t : producers) t.join();
    while (g_done.load(std::memory_order_relaxed) < total) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / seconds;
}

double RunOrbal(uint32_t workers, uint64_t items) {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(workers);
    const double rate = Measure(items, [&] {
        if (!OrbalCore::ThreadPool::QueueWorkItem(pool, PoolItem, nullptr)) std::abort();
    });
    OrbalCore::ThreadPool::DestroyHandle(pool);
    return rate;
}

double RunAsio(uint32_t workers, uint64_t items) {
    asio::thread_pool pool(workers);
    const double rate = Measure(items, [&] { asio::post(pool, [] { Work(); }); });
    pool.join();
    return rate;
}

}  // namespace

const toolargs::Tool kTool{
    "threadpool_bench",
    "usage: threadpool_bench [WORKERS] [ROUNDS]\n"
    "Work-item throughput of OrbalCore::ThreadPool against asio::thread_pool, both\n"
    "with WORKERS threads (default 8), best of ROUNDS (3), for empty items and for\n"
    "items that busy-wait 1 us. Prints items/s of both and ratio=<ours / asio>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const uint32_t workers = static_cast<uint32_t>(args.Number(0, 8));
    const int rounds = static_cast<int>(args.Number(1, 3));
    struct Load {
        const char* name;
        bool spin;
        uint64_t items;
    } loads[] = {{"empty", false, 2000000}, {"1us", true, 1000000}};
    std::printf("workers=%u producers=%d rounds=%d (best of)\n", workers, kProducers, rounds);
    for (const Load& load : loads) {
        g_spin = load.spin;
        double orbal = 0, asio = 0;
        for (int r = 0; r < rounds; ++r) {
            orbal = std::max(orbal, RunOrbal(workers, load.items));
            asio = std::max(asio, RunAsio(workers, load.items));
        }
        std::printf("load=%s threadpool=%.0f/s asio=%.0f/s ratio=%.2f\n", load.name, orbal, asio, orbal / asio);
    }
    return 0;
}
