// Starts a few OrbalCore threads that meet at a barrier each round, update a
// counter under a reader/writer lock, and hand values from a producer to a
// consumer over a condition variable; prints one summary line.
#include <cstdio>
#include <cstdint>

#include "OrbalCore/Thread.h"
#include "OrbalCore/Threading.h"
#include "toolargs/ToolArgs.h"

using namespace OrbalCore::Threading;

namespace {

constexpr int kWorkers = 4;
constexpr int kRounds = 3;
constexpr int kAddsPerRound = 1000;
constexpr int kHandOffs = 100;

struct Shared {
    Barrier barrier{kWorkers};
    RWCriticalSection counterLock;
    int64_t counter = 0;
    int badReads = 0;  // under counterLock (write side)

    // One-value mailbox from the producer to the consumer.
    Mutex mailboxLock;
    CondVar filled;
    CondVar emptied;
    bool full = false;
    int value = 0;
};

class Worker : public Thread {
public:
    explicit Worker(Shared& shared) : shared_(shared) {}
    ~Worker() override { Stop(); }

protected:
    void Run() override {
        SetThreadName("demo-worker");
        for (int round = 0; round < kRounds; ++round) {
            if (!shared_.barrier.Wait()) return;
            for (int i = 0; i < kAddsPerRound; ++i) {
                shared_.counterLock.WriteLock();
                ++shared_.counter;
                shared_.counterLock.WriteUnlock();
            }
            // Everyone has added this round once all meet again: check it.
            if (!shared_.barrier.Wait()) return;
            shared_.counterLock.ReadLock();
            const bool ok = shared_.counter == int64_t{kWorkers} * kAddsPerRound * (round + 1);
            shared_.counterLock.ReadUnlock();
            if (!ok) {
                shared_.counterLock.WriteLock();
                ++shared_.badReads;
                shared_.counterLock.WriteUnlock();
            }
        }
    }

private:
    Shared& shared_;
};

class Producer : public Thread {
public:
    explicit Producer(Shared& shared) : shared_(shared) {}
    ~Producer() override { Stop(); }

protected:
    void Run() override {
        SetThreadName("demo-producer");
        for (int i = 1; i <= kHandOffs; ++i) {
            shared_.mailboxLock.Lock();
            while (shared_.full) shared_.emptied.Wait(&shared_.mailboxLock);
            shared_.value = i;
            shared_.full = true;
            shared_.filled.Signal();
            shared_.mailboxLock.Unlock();
        }
    }

private:
    Shared& shared_;
};

class Consumer : public Thread {
public:
    explicit Consumer(Shared& shared) : shared_(shared) {}
    ~Consumer() override { Stop(); }
    int Received() const { return received_; }
    int64_t Sum() const { return sum_; }

protected:
    void Run() override {
        SetThreadName("demo-consumer");
        for (int i = 0; i < kHandOffs; ++i) {
            shared_.mailboxLock.Lock();
            while (!shared_.full) shared_.filled.Wait(&shared_.mailboxLock);
            sum_ += shared_.value;
            ++received_;
            shared_.full = false;
            shared_.emptied.Signal();
            shared_.mailboxLock.Unlock();
        }
        SetReturnValue(received_);
    }

private:
    Shared& shared_;
    int received_ = 0;
    int64_t sum_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const toolargs::Tool tool{"orbal_demo",
                              "usage: orbal_demo\n"
                              "Runs OrbalCore threads through a barrier, a reader/writer-locked counter and a\n"
                              "producer/consumer hand-off; prints one summary line. Exit 0 when every check held.\n"};
    toolargs::HandleStandard(tool, argc, argv);
    if (argc > 1) {
        return toolargs::IsOption(argv[1]) ? toolargs::UnknownOption(tool, argv[1])
                                           : toolargs::UsageError(tool, "takes no arguments");
    }
    Shared shared;
    Worker* workers[kWorkers];
    for (Worker*& w : workers) w = new Worker(shared);
    Producer producer(shared);
    Consumer consumer(shared);

    bool started = producer.Start() && consumer.Start();
    for (Worker* w : workers) started = w->Start() && started;
    if (!started) {
        std::fprintf(stderr, "orbal_demo: a thread could not be started\n");
        return 1;
    }
    for (Worker* w : workers) w->WaitFor(kInfinite);
    producer.WaitFor(kInfinite);
    consumer.WaitFor(kInfinite);

    const int64_t expectedCounter = int64_t{kWorkers} * kRounds * kAddsPerRound;
    const int64_t expectedSum = int64_t{kHandOffs} * (kHandOffs + 1) / 2;
    const bool ok = shared.counter == expectedCounter && shared.badReads == 0 &&
                    consumer.Received() == kHandOffs && consumer.Sum() == expectedSum;
    std::printf("orbal_demo: %d workers met at the barrier for %d rounds, counter %lld of %lld, "
                "%d of %d values handed over (sum %lld): %s\n",
                kWorkers, kRounds, static_cast<long long>(shared.counter),
                static_cast<long long>(expectedCounter), consumer.Received(), kHandOffs,
                static_cast<long long>(consumer.Sum()), ok ? "ok" : "FAILED");
    for (Worker* w : workers) delete w;
    return ok ? 0 : 1;
}
