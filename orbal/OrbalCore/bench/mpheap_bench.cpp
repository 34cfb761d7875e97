// MPHeap against the C library's malloc/free on one mixed-size workload.
//
// Each thread keeps a window of live blocks and, step after step, frees the
// block of a chosen slot and allocates a new one of a chosen size (mostly
// small, some medium, a few large), touching its first and last byte. Both
// allocators replay exactly the same pre-drawn steps. Prints one line per
// thread count ending in ratio=<MPHeap ops/s / malloc ops/s>.
// "mpheap_bench small" replays small sizes only (8..128 bytes) instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "OrbalCore/MPHeap.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr size_t kSlots = 512;
constexpr size_t kSteps = 1 << 16;      // pre-drawn steps per thread, replayed
constexpr size_t kStepsPerRun = 1 << 19;  // steps each thread runs per measurement
constexpr int kRepeats = 3;              // best of, to damp noise from other load

struct Step {
    uint32_t slot;
    uint32_t size;
};

std::vector<Step> DrawSteps(uint32_t seed, bool smallOnly) {
    std::mt19937 random(seed);
    std::vector<Step> steps(kSteps);
    for (Step& step : steps) {
        step.slot = random() % kSlots;
        const uint32_t kind = smallOnly ? 0 : random() % 100;
        if (kind < 70) {
            step.size = 8 + random() % 121;  // 8..128
        } else if (kind < 90) {
            step.size = 129 + random() % 896;  // 129..1024
        } else if (kind < 99) {
            step.size = 1025 + random() % 15360;  // ..16 KiB
        } else {
            step.size = 16385 + random() % 49152;  // ..64 KiB
        }
    }
    return steps;
}

struct MallocAllocator {
    void* Alloc(size_t size) { return std::malloc(size); }
    void Free(void* block) { std::free(block); }
};

struct HeapAllocator {
    OrbalCore::MPHeap::_THandle* heap;
    void* Alloc(size_t size) { return OrbalCore::MPHeap::Alloc(heap, size); }
    void Free(void* block) { OrbalCore::MPHeap::Free(heap, block); }
};

template <class Allocator>
void Work(Allocator allocator, const std::vector<Step>& steps) {
    std::vector<char*> slots(kSlots, nullptr);
    for (size_t i = 0; i < kStepsPerRun; ++i) {
        const Step& step = steps[i % kSteps];
        allocator.Free(slots[step.slot]);
        char* block = static_cast<char*>(allocator.Alloc(step.size));
        block[0] = 1;
        block[step.size - 1] = 1;
        slots[step.slot] = block;
    }
    for (char* block : slots) {
        allocator.Free(block);
    }
}

// Steps per second over all threads.
template <class Allocator>
double Measure(Allocator allocator, const std::vector<std::vector<Step>>& steps, int threads) {
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] { Work(allocator, steps[t]); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(kStepsPerRun) * threads / elapsed.count();
}

}  // namespace

const toolargs::Tool kTool{
    "mpheap_bench",
    "usage: mpheap_bench [small]\n"
    "MPHeap against the C library's malloc/free on one mixed-size workload (with\n"
    "\"small\": sizes of 8 to 128 bytes only), with 1, 4 and 8 threads. Prints one\n"
    "line per thread count ending in ratio=<MPHeap ops/s / malloc ops/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const bool smallOnly = args.Text(0) == "small";
    if (args.Has(0) && !smallOnly) return toolargs::UsageError(kTool, "unexpected argument " + args.Text(0));
    std::vector<std::vector<Step>> steps;
    for (int t = 0; t < 8; ++t) {
        steps.push_back(DrawSteps(1234 + t, smallOnly));
    }
    OrbalCore::MPHeap::_THandle* heap = OrbalCore::MPHeap::CreateHandle(0);
    for (int threads : {1, 4, 8}) {
        double heapRate = 0;
        double mallocRate = 0;
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            mallocRate = std::max(mallocRate, Measure(MallocAllocator{}, steps, threads));
            heapRate = std::max(heapRate, Measure(HeapAllocator{heap}, steps, threads));
        }
        std::printf("threads=%d mpheap_ops_s=%.0f malloc_ops_s=%.0f ratio=%.2f\n", threads, heapRate, mallocRate,
                    heapRate / mallocRate);
    }
    OrbalCore::MPHeap::DestroyHandle(heap);
    return 0;
}
