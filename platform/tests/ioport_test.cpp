#include "plat/ioport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/host.h"

namespace {

using plat::IoOverlapped;
using plat::IoPort;
namespace ioerr = plat::ioerr;

constexpr uint32_t kSafety = 10000;  // ms: only a safety net against hangs

struct Taken {
    bool ok = false;
    uint32_t error = 0;
    uint32_t bytes = 0;
    uintptr_t key = 0;
    IoOverlapped* ov = nullptr;
};

Taken Take(IoPort& port, uint32_t timeoutMs = kSafety) {
    Taken t;
    t.ok = port.Get(&t.bytes, &t.key, &t.ov, timeoutMs);
    t.error = t.ok ? 0 : plat::GetLastError();
    return t;
}

// A connected pair of stream sockets; closes what is still open.
struct Pair {
    Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) plat::IoCloseSocket(f);
    }
    int fd[2] = {-1, -1};
};

sockaddr_in Loopback(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int BoundSocket(int type, sockaddr_in* bound) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = Loopback();
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(*bound);
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(bound), &len));
    return s;
}

TEST(IoPortQueue, PacketsComeOutInPostOrderWithTheirValues) {
    IoPort port(IoPort::kNoLimit);
    IoOverlapped a, b;
    ASSERT_TRUE(port.Post(7, 0x1234, &a));
    ASSERT_TRUE(port.Post(0xFFFFFFFE, 99, &b));
    ASSERT_TRUE(port.Post(0, 0, nullptr));
    EXPECT_EQ(3u, port.QueuedCount());
    Taken t1 = Take(port), t2 = Take(port), t3 = Take(port);
    EXPECT_TRUE(t1.ok && t1.bytes == 7 && t1.key == 0x1234 && t1.ov == &a);
    EXPECT_TRUE(t2.ok && t2.bytes == 0xFFFFFFFE && t2.key == 99 && t2.ov == &b);
    EXPECT_TRUE(t3.ok && t3.bytes == 0 && t3.ov == nullptr);
}

TEST(IoPortQueue, GetReportsTimeoutCloseAndBadArguments) {
    IoPort port;
    Taken t = Take(port, 20);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(ioerr::kWaitTimeout, t.error);
    EXPECT_EQ(nullptr, t.ov);
    EXPECT_EQ(ioerr::kWaitTimeout, Take(port, 0).error);

    uint32_t bytes;
    uintptr_t key;
    EXPECT_FALSE(port.Get(&bytes, &key, nullptr, 0));
    EXPECT_EQ(ioerr::kInvalidParameter, plat::GetLastError());

    Taken waiter;
    std::thread th([&] { waiter = Take(port, plat::wait::kInfinite); });
    while (port.WaitingThreads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port.Close();
    th.join();
    EXPECT_FALSE(waiter.ok);
    EXPECT_EQ(ioerr::kAbandonedWait0, waiter.error);
    EXPECT_EQ(ioerr::kInvalidHandle, Take(port, 0).error);
    EXPECT_FALSE(port.Post(1, 1, nullptr));
    EXPECT_EQ(ioerr::kInvalidHandle, plat::GetLastError());
}

TEST(IoPortQueue, ConcurrencyLimitHoldsBackSecondThreadUntilFirstReturns) {
    IoPort port(1);
    IoPort other(IoPort::kNoLimit);
    port.Post(1, 0, nullptr);
    port.Post(2, 0, nullptr);
    ASSERT_TRUE(Take(port).ok);  // this thread now holds the port's one slot

    Taken blocked, released;
    std::atomic<bool> firstDone{false};
    std::thread th([&] {
        blocked = Take(port, 50);
        firstDone = true;
        released = Take(port);
    });
    // Wait for the other thread's first Get to time out before letting go.
    while (!firstDone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Take(other, 0);  // any Get lets go of the slot
    th.join();
    EXPECT_EQ(ioerr::kWaitTimeout, blocked.error);
    EXPECT_TRUE(released.ok);
    EXPECT_EQ(2u, released.bytes);
}

// A packet posted while this thread holds packets of the port is first left
// to this thread's next Get; when that Get never comes, a sleeper must still
// get it.
TEST(IoPortQueue, PacketLeftToAStalledHolderReachesASleeper) {
    for (uint32_t concurrency : {IoPort::kNoLimit, 0u}) {
        IoPort port(concurrency);
        port.Post(1, 0, nullptr);
        ASSERT_TRUE(Take(port).ok);  // held from here on: this thread stalls
        Taken got;
        std::thread sleeper([&] { got = Take(port); });
        while (port.WaitingThreads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port.Post(2, 0, nullptr);
        port.Post(3, 0, nullptr);
        sleeper.join();
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(2u, got.bytes);
        EXPECT_EQ(3u, Take(port).bytes);
    }
}

// A worker whose callback issues a send that finishes at once and then waits
// for that send's packet (taken by another worker) must not wait for good,
// whichever worker the port prefers for the packet, and whether the send
// keeps its buffer (IoSend) or only borrows it (IoSendNow).
TEST(IoPortSocket, WorkerBlockingOnItsOwnImmediateSendIsReleased) {
    for (const bool lent : {false, true})
    for (uint32_t concurrency : {IoPort::kNoLimit, 0u}) {
        SCOPED_TRACE(lent ? "IoSendNow" : "IoSend");
        IoPort port(concurrency);
        Pair p;
        ASSERT_TRUE(port.Associate(p.fd[0], 7));
        IoOverlapped sendOv;
        std::atomic<bool> sendSeen{false};
        std::atomic<int> issuedAtOnce{-2};
        std::atomic<bool> released{false};
        std::atomic<bool> callbackDone{false};
        auto worker = [&] {
            for (;;) {
                Taken t = Take(port);
                if (t.ov == &sendOv) {
                    sendSeen = true;
                } else if (t.ok && t.bytes == 1) {  // the callback that sends and blocks
                    issuedAtOnce = lent ? plat::IoSendNow(p.fd[0], "x", 1, &sendOv)
                                        : plat::IoSend(p.fd[0], "x", 1, &sendOv);
                    for (int i = 0; i < 10000 && !sendSeen; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    released = sendSeen.load();
                    callbackDone = true;
                } else {
                    return;  // stop packet, or the safety time-out
                }
            }
        };
        std::thread w1(worker), w2(worker);
        port.Post(1, 0, nullptr);
        while (!callbackDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port.Post(0, 0, nullptr);
        port.Post(0, 0, nullptr);
        w1.join();
        w2.join();
        EXPECT_EQ(0, issuedAtOnce.load()) << "the send finished at once";
        EXPECT_TRUE(released) << "the blocked callback saw its send's completion";
        char got = 0;
        EXPECT_EQ(1, read(p.fd[1], &got, 1));
    }
}

// A send finished at once is left to its worker; should that worker stall,
// the send's packet must still come out before the socket's later packets
// (a link that closes on the next receive would otherwise find its send
// still queued and drop what followed it).
TEST(IoPortSocket, StalledWorkersSendPacketPrecedesTheSocketsLaterReceive) {
    IoPort port(IoPort::kNoLimit);
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 7));
    IoOverlapped firstOv, sendOv, recvOv;
    char first = 0, got = 0;
    std::mutex m;
    std::vector<IoOverlapped*> order;
    std::atomic<bool> callbackDone{false};
    auto worker = [&] {
        for (;;) {
            Taken t = Take(port);
            if (t.ov == &firstOv) {  // a receive's callback, holding the socket
                EXPECT_EQ(-1, plat::IoRecv(p.fd[0], &got, 1, &recvOv));
                EXPECT_EQ(0, plat::IoSend(p.fd[0], "x", 1, &sendOv));
                // The peer answers at once; this callback stalls meanwhile.
                EXPECT_EQ(1, write(p.fd[1], "y", 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                callbackDone = true;
            } else if (t.ov == &sendOv || t.ov == &recvOv) {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(t.ov);
            } else {
                return;  // stop packet, or the safety time-out
            }
        }
    };
    std::thread w1(worker), w2(worker);
    EXPECT_EQ(-1, plat::IoRecv(p.fd[0], &first, 1, &firstOv));
    ASSERT_EQ(1, write(p.fd[1], "a", 1));
    while (!callbackDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (order.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    port.Post(0, 0, nullptr);
    port.Post(0, 0, nullptr);
    w1.join();
    w2.join();
    EXPECT_EQ((std::vector<IoOverlapped*>{&sendOv, &recvOv}), order);
}

TEST(IoPortQueue, ManyThreadsTakeEveryPacketOnce) {
    IoPort port(IoPort::kNoLimit);
    constexpr int kThreads = 4, kPackets = 20000;
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kThreads; ++i)
        takers.emplace_back([&] {
            for (;;) {
                Taken t = Take(port);
                if (!t.ok || t.bytes == 0) return;
                sum += t.bytes;
            }
        });
    for (int i = 1; i <= kPackets; ++i) port.Post(i, 0, nullptr);
    for (int i = 0; i < kThreads; ++i) port.Post(0, 0, nullptr);
    for (auto& t : takers) t.join();
    EXPECT_EQ(uint64_t{kPackets} * (kPackets + 1) / 2, sum.load());
}

// With a socket associated, one of the waiting threads polls the sockets
// while the others sleep: every post must still reach a thread, whichever
// kind of waiter it has to wake (as when a pool posts one quit packet per
// worker).
TEST(IoPortSocket, PostsReachEveryWaiterWhileOneOfThemPolls) {
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        IoPort port(IoPort::kNoLimit);
        Pair p;
        ASSERT_TRUE(port.Associate(p.fd[0], 1));
        char buffer[16];
        IoOverlapped recv;
        ASSERT_EQ(-1, plat::IoRecv(p.fd[0], buffer, sizeof(buffer), &recv));
        std::vector<Taken> got(static_cast<size_t>(threads));
        std::vector<std::thread> takers;
        // The takers stay alive until all have returned: a thread's end
        // lets go of the port and would wake the others on its own.
        std::mutex m;
        std::condition_variable changed;
        int returned = 0;
        bool release = false;
        for (int i = 0; i < threads; ++i)
            takers.emplace_back([&, i] {
                Taken t = Take(port, 0xFFFFFFFF);
                std::unique_lock<std::mutex> lock(m);
                got[static_cast<size_t>(i)] = t;
                ++returned;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafety);
        while (port.WaitingThreads() < static_cast<uint32_t>(threads) && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        for (int i = 1; i <= threads; ++i) EXPECT_TRUE(port.Post(100 + i, 0, nullptr));
        {
            std::unique_lock<std::mutex> lock(m);
            // Safety net only: a post left unseen shows as a thread still
            // waiting, which closing the port then ends.
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kSafety), [&] { return returned == threads; }));
            release = true;
            changed.notify_all();
        }
        port.Close();
        for (auto& t : takers) t.join();
        std::vector<uint32_t> values;
        for (const Taken& t : got) {
            EXPECT_TRUE(t.ok) << t.error;
            values.push_back(t.bytes);
        }
        std::sort(values.begin(), values.end());
        for (int i = 0; i < threads; ++i) EXPECT_EQ(uint32_t(101 + i), values[static_cast<size_t>(i)]);
    }
}

TEST(IoPortSocket, ReceivesFinishInIssueOrder) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 42));
    char buf[3][8] = {};
    IoOverlapped ov[3];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, plat::IoRecv(p.fd[0], buf[i], sizeof(buf[i]), &ov[i]));
        EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    }
    for (const char* piece : {"one", "two", "three"}) {
        ASSERT_EQ(ssize_t(strlen(piece)), write(p.fd[1], piece, strlen(piece)));
        Taken t = Take(port);
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(42u, t.key);
        const int i = static_cast<int>(t.ov - ov);
        EXPECT_EQ(piece, std::string(buf[i], t.bytes));
        EXPECT_EQ(t.bytes, ov[i].bytes);
    }
    EXPECT_EQ("one", std::string(buf[0]));
    EXPECT_EQ("two", std::string(buf[1]));
    EXPECT_EQ("three", std::string(buf[2]));
}

TEST(IoPortSocket, ImmediateReceiveStillQueuesItsPacket) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    ASSERT_EQ(2, write(p.fd[1], "hi", 2));
    char buf[8];
    IoOverlapped ov;
    EXPECT_EQ(0, plat::IoRecv(p.fd[0], buf, sizeof(buf), &ov));
    Taken t = Take(port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(&ov, t.ov);
    EXPECT_EQ(2u, t.bytes);
}

TEST(IoPortSocket, LargeSendFinishesWhole) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    std::vector<char> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    IoOverlapped ov;
    int r = plat::IoSend(p.fd[0], data.data(), static_cast<uint32_t>(data.size()), &ov);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    std::vector<char> got;
    std::thread reader([&] {
        char chunk[65536];
        while (got.size() < data.size()) {
            ssize_t n = read(p.fd[1], chunk, sizeof(chunk));
            if (n <= 0) return;
            got.insert(got.end(), chunk, chunk + n);
        }
    });
    Taken t = Take(port);
    reader.join();
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(data.size(), t.bytes);
    EXPECT_TRUE(got == data);
}

// Both ends of a pair on one port, worked by several threads: one end sends
// numbered bytes, a window of sends at a time, and takes back their echo;
// the other end sends back what it receives. A socket's readiness often
// comes while a thread is in a call of its own on that socket: none may be
// lost (a lost one leaves a receive waiting for ever), and the bytes come
// back whole and in order.
TEST(IoPortSocket, EchoOnBothEndsOfAPairLosesNoReadiness) {
    constexpr uint32_t kChunk = 64 * 1024;
    constexpr size_t kTotal = size_t{32} << 20;
    constexpr int kWindow = 4, kThreads = 4;
    std::vector<char> data(kTotal);
    for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>(i * 131 + (i >> 16));
    IoPort port(IoPort::kNoLimit);
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 0));
    ASSERT_TRUE(port.Associate(p.fd[1], 1));
    std::mutex m;
    std::condition_variable finished;
    bool done = false, failed = false;
    IoOverlapped sends[kWindow], clientRecv, echoRecv, echoSend;
    std::vector<char> back(kChunk), echoed(kChunk);
    size_t sent = 0, received = 0;
    // Under m. A call that fails at once ends the run.
    auto check = [&](int r) {
        if (r != 0 && plat::GetLastError() != ioerr::kIoPending) failed = true;
    };
    auto sendNext = [&](IoOverlapped* ov) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, kTotal - sent));
        check(plat::IoSend(p.fd[0], data.data() + sent, n, ov));
        sent += n;
    };
    auto receiveBack = [&] {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, kTotal - received));
        check(plat::IoRecv(p.fd[0], back.data(), n, &clientRecv));
    };
    auto worker = [&] {
        for (;;) {
            const Taken t = Take(port);
            if (!t.ok) return;  // the port was closed
            std::lock_guard<std::mutex> lock(m);
            if (t.ov == &clientRecv) {
                if (t.bytes == 0 || std::memcmp(back.data(), data.data() + received, t.bytes) != 0) failed = true;
                received += t.bytes;
                if (received < kTotal && !failed) receiveBack();
            } else if (t.ov == &echoRecv) {
                if (t.bytes == 0) failed = true;
                check(plat::IoSend(p.fd[1], echoed.data(), t.bytes, &echoSend));
            } else if (t.ov == &echoSend) {
                check(plat::IoRecv(p.fd[1], echoed.data(), kChunk, &echoRecv));
            } else if (sent < kTotal) {
                sendNext(t.ov);
            }
            if (received == kTotal || failed) {
                done = true;
                finished.notify_all();
            }
        }
    };
    {
        std::lock_guard<std::mutex> lock(m);
        receiveBack();
        check(plat::IoRecv(p.fd[1], echoed.data(), kChunk, &echoRecv));
        for (IoOverlapped& ov : sends) sendNext(&ov);
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) workers.emplace_back(worker);
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(finished.wait_for(lock, std::chrono::milliseconds(kSafety), [&] { return done; }))
            << "sent " << sent << ", received " << received;
    }
    port.Close();
    for (auto& w : workers) w.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(kTotal, received);
}

TEST(IoPortSocket, SendsQueuedBehindAPendingOneGoOutInOrder) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    std::vector<char> big(2 << 20, 'x');
    IoOverlapped first, second;
    EXPECT_EQ(-1, plat::IoSend(p.fd[0], big.data(), static_cast<uint32_t>(big.size()), &first));
    EXPECT_EQ(-1, plat::IoSend(p.fd[0], "tail", 4, &second));  // waits behind the first
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    std::string got;
    std::thread reader([&] {
        char chunk[65536];
        while (got.size() < big.size() + 4) {
            ssize_t n = read(p.fd[1], chunk, sizeof(chunk));
            if (n <= 0) return;
            got.append(chunk, n);
        }
    });
    Taken a = Take(port), b = Take(port);
    reader.join();
    EXPECT_EQ(&first, a.ov);
    EXPECT_EQ(big.size(), a.bytes);
    EXPECT_EQ(&second, b.ov);
    EXPECT_EQ(4u, b.bytes);
    EXPECT_EQ("tail", got.substr(big.size()));
    EXPECT_EQ(std::string::npos, got.substr(0, big.size()).find_first_not_of('x'));
}

// A send of lent bytes: queued as a finished operation when the socket takes
// them all, else told how much went and never queued, and never started
// while an earlier send still waits.
TEST(IoPortSocket, SendNowQueuesOnlyAWholeSend) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    IoOverlapped small;
    EXPECT_EQ(0, plat::IoSendNow(p.fd[0], "ping", 4, &small));
    Taken t = Take(port);
    EXPECT_TRUE(t.ok && t.ov == &small && t.bytes == 4);

    std::vector<char> big(8 << 20, 'b');
    IoOverlapped partial;
    EXPECT_EQ(-1, plat::IoSendNow(p.fd[0], big.data(), static_cast<uint32_t>(big.size()), &partial));
    EXPECT_EQ(ioerr::kWsaEwouldblock, plat::GetLastError());
    EXPECT_GT(partial.bytes, 0u);
    EXPECT_LT(partial.bytes, big.size());
    const uint32_t went = partial.bytes;
    IoOverlapped rest;
    EXPECT_EQ(-1, plat::IoSend(p.fd[0], big.data() + went, static_cast<uint32_t>(big.size()) - went, &rest));
    IoOverlapped behind;
    EXPECT_EQ(-1, plat::IoSendNow(p.fd[0], "late", 4, &behind));
    EXPECT_EQ(ioerr::kWsaEwouldblock, plat::GetLastError());
    EXPECT_EQ(0u, behind.bytes);
    size_t got = 0;
    std::string tail;
    std::thread reader([&] {
        char chunk[65536];
        while (got < 4 + big.size() + 4) {  // "ping", the big one, "late"
            ssize_t n = read(p.fd[1], chunk, sizeof(chunk));
            if (n <= 0) return;
            got += static_cast<size_t>(n);
            tail.append(chunk, static_cast<size_t>(n));
            if (tail.size() > 8) tail.erase(0, tail.size() - 8);
        }
    });
    Taken done = Take(port);
    EXPECT_TRUE(done.ok && done.ov == &rest && done.bytes == big.size() - went);
    EXPECT_EQ(0, plat::IoSendNow(p.fd[0], "late", 4, &behind));
    Taken last = Take(port);
    reader.join();
    EXPECT_TRUE(last.ok && last.ov == &behind);
    EXPECT_EQ("bbbblate", tail);
    EXPECT_EQ(0u, port.QueuedCount());

    close(p.fd[1]);
    p.fd[1] = -1;
    IoOverlapped broken;
    EXPECT_EQ(-1, plat::IoSendNow(p.fd[0], "x", 1, &broken));
    EXPECT_NE(ioerr::kWsaEwouldblock, plat::GetLastError());
    EXPECT_EQ(0u, port.QueuedCount());
}

// A receive with more buffers fills its own first, then the others in
// order, with what is there at once; waiting, it finishes with what came.
TEST(IoPortSocket, ReceiveWithMoreBuffersFillsThemInOrder) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 5));
    const std::string data = "0123456789abcdefghij";  // 20 bytes
    ASSERT_EQ(ssize_t(data.size()), write(p.fd[1], data.data(), data.size()));
    char own[4], second[4], third[100];
    plat::IoSlice more[] = {{second, sizeof(second)}, {third, sizeof(third)}};
    IoOverlapped ov;
    EXPECT_EQ(0, plat::IoRecvMore(p.fd[0], own, sizeof(own), more, 2, &ov));
    Taken t = Take(port);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(&ov, t.ov);
    ASSERT_EQ(20u, t.bytes);
    EXPECT_EQ("0123", std::string(own, 4));
    EXPECT_EQ("4567", std::string(second, 4));
    EXPECT_EQ("89abcdefghij", std::string(third, 12));

    // Nothing there yet: the receive waits, then takes what arrives.
    IoOverlapped later;
    EXPECT_EQ(-1, plat::IoRecvMore(p.fd[0], own, sizeof(own), more, 2, &later));
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    ASSERT_EQ(3, write(p.fd[1], "xyz", 3));
    Taken w = Take(port);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(&later, w.ov);
    EXPECT_EQ(3u, w.bytes);
    EXPECT_EQ("xyz", std::string(own, 3));
}

// A gathered send goes out in order with no packet; behind a waiting send
// it sends nothing; on a full socket it reports 0 bytes.
TEST(IoPortSocket, GatheredSendNowGoesInOrderWithoutAPacket) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    char a[] = "ab", b[] = "cde", c[] = "f";
    plat::IoSlice slices[] = {{a, 2}, {b, 3}, {c, 1}};
    EXPECT_EQ(6, plat::IoSendGatherNow(p.fd[0], slices, 3));
    EXPECT_EQ(0u, port.QueuedCount());
    char got[8] = {};
    ASSERT_EQ(6, read(p.fd[1], got, sizeof(got)));
    EXPECT_EQ("abcdef", std::string(got, 6));

    // Fill the socket until a pending send waits behind the full buffer.
    std::vector<char> big(8 << 20, 'g');
    IoOverlapped pending;
    EXPECT_EQ(-1, plat::IoSend(p.fd[0], big.data(), static_cast<uint32_t>(big.size()), &pending));
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    EXPECT_EQ(-1, plat::IoSendGatherNow(p.fd[0], slices, 3));
    EXPECT_EQ(ioerr::kWsaEwouldblock, plat::GetLastError());
    size_t drained = 0;
    std::thread reader([&] {
        char chunk[65536];
        while (drained < big.size()) {
            ssize_t n = read(p.fd[1], chunk, std::min(sizeof(chunk), big.size() - drained));
            if (n <= 0) return;
            drained += static_cast<size_t>(n);
        }
    });
    Taken done = Take(port);
    reader.join();
    EXPECT_TRUE(done.ok && done.ov == &pending && done.bytes == big.size());
    ASSERT_EQ(big.size(), drained);
    // The socket has room again (whatever an earlier call found).
    EXPECT_EQ(6, plat::IoSendGatherNow(p.fd[0], slices, 3));
    std::string tail(6, '\0');
    ASSERT_EQ(6, read(p.fd[1], tail.data(), 6));
    EXPECT_EQ("abcdef", tail);
    EXPECT_EQ(0u, port.QueuedCount());
}

TEST(IoPortSocket, PeerCloseFinishesReceiveWithZeroBytes) {
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    char buf[8];
    IoOverlapped ov;
    EXPECT_EQ(-1, plat::IoRecv(p.fd[0], buf, sizeof(buf), &ov));
    close(p.fd[1]);
    p.fd[1] = -1;
    Taken t = Take(port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(0u, t.bytes);
}

// Cancel and close both abort pending operations, in issue order.
class IoPortAbort : public ::testing::TestWithParam<bool> {};

TEST_P(IoPortAbort, PendingOperationsFinishWithOperationAborted) {
    const bool closeSocket = GetParam();
    IoPort port;
    Pair p;
    ASSERT_TRUE(port.Associate(p.fd[0], 5));
    char buf[2][8];
    IoOverlapped ov[2];
    for (int i = 0; i < 2; ++i) EXPECT_EQ(-1, plat::IoRecv(p.fd[0], buf[i], 8, &ov[i]));
    if (closeSocket) {
        EXPECT_EQ(0, plat::IoCloseSocket(p.fd[0]));
        p.fd[0] = -1;
    } else {
        EXPECT_EQ(2, plat::IoCancel(p.fd[0]));
    }
    for (int i = 0; i < 2; ++i) {
        Taken t = Take(port);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(ioerr::kOperationAborted, t.error);
        EXPECT_EQ(&ov[i], t.ov);
        EXPECT_EQ(5u, t.key);
        EXPECT_EQ(0u, t.bytes);
    }
    EXPECT_EQ(ioerr::kWaitTimeout, Take(port, 0).error);
}

INSTANTIATE_TEST_SUITE_P(CancelOrClose, IoPortAbort, ::testing::Values(false, true));

TEST(IoPortSocket, AcceptAndConnectOnLoopback) {
    IoPort port;
    sockaddr_in addr;
    int listener = BoundSocket(SOCK_STREAM, &addr);
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_TRUE(port.Associate(listener, 1));
    sockaddr_in remote{};
    uint32_t remoteLength = sizeof(remote);
    IoOverlapped acceptOv;
    EXPECT_EQ(-1, plat::IoAccept(listener, &remote, &remoteLength, &acceptOv));
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(port.Associate(client, 2));
    IoOverlapped connectOv;
    int r = plat::IoConnect(client, &addr, sizeof(addr), &connectOv);
    EXPECT_TRUE(r == 0 || plat::GetLastError() == ioerr::kIoPending);

    bool accepted = false, connected = false;
    for (int i = 0; i < 2; ++i) {
        Taken t = Take(port);
        ASSERT_TRUE(t.ok) << t.error;
        if (t.ov == &acceptOv) accepted = true;
        if (t.ov == &connectOv) connected = true;
    }
    ASSERT_TRUE(accepted && connected);
    ASSERT_GE(acceptOv.socket, 0);
    EXPECT_EQ(sizeof(sockaddr_in), remoteLength);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), remote.sin_addr.s_addr);

    // The two ends talk through the port.
    ASSERT_TRUE(port.Associate(acceptOv.socket, 3));
    char buf[8] = {};
    IoOverlapped recvOv, sendOv;
    plat::IoRecv(acceptOv.socket, buf, sizeof(buf), &recvOv);
    plat::IoSend(client, "ping", 4, &sendOv);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Take(port).ok);
    EXPECT_EQ("ping", std::string(buf));

    plat::IoCloseSocket(acceptOv.socket);
    plat::IoCloseSocket(client);
    plat::IoCloseSocket(listener);
}

TEST(IoPortSocket, RefusedConnectReportsConnectionRefused) {
    sockaddr_in addr;
    int probe = BoundSocket(SOCK_STREAM, &addr);
    close(probe);  // nothing listens there any more
    IoPort port;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(port.Associate(client, 2));
    IoOverlapped ov;
    if (plat::IoConnect(client, &addr, sizeof(addr), &ov) == -1 && plat::GetLastError() != ioerr::kIoPending) {
        EXPECT_EQ(ioerr::kWsaEconnrefused, plat::GetLastError());
    } else {
        Taken t = Take(port);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(ioerr::kConnectionRefused, t.error);
    }
    plat::IoCloseSocket(client);
}

TEST(IoPortSocket, DatagramsCarryTheirSenderAndReportTruncation) {
    IoPort port;
    sockaddr_in a, b;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sb = BoundSocket(SOCK_DGRAM, &b);
    ASSERT_TRUE(port.Associate(sa, 1));
    ASSERT_TRUE(port.Associate(sb, 2));

    char buf[16] = {};
    sockaddr_in from{};
    uint32_t fromLength = sizeof(from);
    IoOverlapped recvOv, sendOv;
    EXPECT_EQ(-1, plat::IoRecvFrom(sb, buf, sizeof(buf), &from, &fromLength, &recvOv));
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    EXPECT_EQ(0, plat::IoSendTo(sa, "datagram", 8, &b, sizeof(b), &sendOv));
    for (int i = 0; i < 2; ++i) {
        Taken t = Take(port);
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(8u, t.bytes);
    }
    EXPECT_EQ("datagram", std::string(buf));
    EXPECT_EQ(a.sin_port, from.sin_port);
    EXPECT_EQ(sizeof(sockaddr_in), fromLength);

    // A short buffer: pending first, so the reactor sees the truncation.
    char small[4];
    IoOverlapped smallOv;
    fromLength = sizeof(from);
    EXPECT_EQ(-1, plat::IoRecvFrom(sb, small, sizeof(small), &from, &fromLength, &smallOv));
    plat::IoSendTo(sa, "longer text", 11, &b, sizeof(b), &sendOv);
    bool truncated = false;
    for (int i = 0; i < 2; ++i) {
        Taken t = Take(port);
        if (t.ov == &smallOv) {
            truncated = true;
            EXPECT_FALSE(t.ok);
            EXPECT_EQ(ioerr::kMoreData, t.error);
            EXPECT_EQ(4u, t.bytes);
        }
    }
    EXPECT_TRUE(truncated);
    plat::IoCloseSocket(sa);
    plat::IoCloseSocket(sb);
}

// Several receives wait on a datagram socket and several datagrams arrive
// together (one batch of sends): each receive gets the next datagram, whole
// or cut to its buffer, with its own sender.
TEST(IoPortSocket, WaitingDatagramReceivesFinishInArrivalOrder) {
    IoPort port;
    sockaddr_in a, b, c;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sb = BoundSocket(SOCK_DGRAM, &b);
    int sc = BoundSocket(SOCK_DGRAM, &c);
    ASSERT_TRUE(port.Associate(sb, 2));
    struct Case {
        int from;
        const char* text;
        uint32_t buffer;  // the receive's buffer size
        uint32_t status;
        uint32_t bytes;
        uint16_t senderPort;
    };
    const Case cases[] = {
        {sa, "first", 16, 0, 5, a.sin_port},
        {sc, "second datagram", 6, ioerr::kMoreData, 6, c.sin_port},
        {sa, "3", 16, 0, 1, a.sin_port},
        {sc, "fourth", 16, 0, 6, c.sin_port},
    };
    constexpr size_t kCount = sizeof(cases) / sizeof(cases[0]);
    char buffers[kCount][16] = {};
    sockaddr_in from[kCount] = {};
    uint32_t fromLength[kCount];
    IoOverlapped ov[kCount];
    for (size_t i = 0; i < kCount; ++i) {
        fromLength[i] = sizeof(from[i]);
        EXPECT_EQ(-1, plat::IoRecvFrom(sb, buffers[i], cases[i].buffer, &from[i], &fromLength[i], &ov[i]));
        EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    }
    for (const Case& k : cases)
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(k.text)),
                  sendto(k.from, k.text, std::strlen(k.text), 0, reinterpret_cast<const sockaddr*>(&b), sizeof(b)));
    for (size_t i = 0; i < kCount; ++i) {
        Taken t = Take(port);
        ASSERT_EQ(&ov[i], t.ov) << i;
        EXPECT_EQ(cases[i].status, t.error) << i;
        EXPECT_EQ(cases[i].bytes, t.bytes) << i;
        EXPECT_EQ(std::string(cases[i].text, cases[i].bytes), std::string(buffers[i], t.bytes)) << i;
        EXPECT_EQ(cases[i].senderPort, from[i].sin_port) << i;
        EXPECT_EQ(sizeof(sockaddr_in), fromLength[i]) << i;
    }
    // Drained, the socket still serves the next receive.
    char more[8];
    uint32_t moreLength = sizeof(sockaddr_in);
    sockaddr_in moreFrom{};
    IoOverlapped moreOv;
    EXPECT_EQ(-1, plat::IoRecvFrom(sb, more, sizeof(more), &moreFrom, &moreLength, &moreOv));
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    sendto(sa, "late", 4, 0, reinterpret_cast<const sockaddr*>(&b), sizeof(b));
    Taken t = Take(port);
    EXPECT_EQ(&moreOv, t.ov);
    EXPECT_EQ(4u, t.bytes);
    for (int s : {sa, sb, sc}) plat::IoCloseSocket(s);
}

// Datagrams wait on a socket before any receive: each receive issued takes
// the next one at once (the first from the socket, the next from what that
// call took beyond it), whole or cut to its buffer as the system would cut
// it, with its own sender; once they are all taken the next receive waits,
// and a later datagram reaches it.
TEST(IoPortSocket, ReceivesIssuedOverWaitingDatagramsTakeThemAtOnceInOrder) {
    IoPort port;
    sockaddr_in a, c;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sc = BoundSocket(SOCK_DGRAM, &c);
    struct Datagram {
        int from;
        uint16_t port;
        const char* text;
    };
    const Datagram datagrams[] = {{sa, a.sin_port, "first"}, {sc, c.sin_port, "second datagram"}, {sa, a.sin_port, "3"}};
    constexpr size_t kCount = sizeof(datagrams) / sizeof(datagrams[0]);
    // Receive buffer sizes: a cut one taken straight from the socket, and
    // one taken from what the call before took.
    const uint32_t runs[][kCount] = {{4, 16, 16}, {16, 6, 16}};
    for (const auto& buffers : runs) {
        // A new receiving socket each run: one found drained waits for news.
        sockaddr_in b;
        int sb = BoundSocket(SOCK_DGRAM, &b);
        ASSERT_TRUE(port.Associate(sb, 2));
        for (const Datagram& d : datagrams)
            ASSERT_EQ(static_cast<ssize_t>(std::strlen(d.text)),
                      sendto(d.from, d.text, std::strlen(d.text), 0, reinterpret_cast<const sockaddr*>(&b), sizeof(b)));
        for (size_t i = 0; i < kCount; ++i) {
            const Datagram& d = datagrams[i];
            const uint32_t length = static_cast<uint32_t>(std::strlen(d.text));
            char buffer[16] = {};
            sockaddr_in from{};
            uint32_t fromLength = sizeof(from);
            IoOverlapped ov;
            const int r = plat::IoRecvFrom(sb, buffer, buffers[i], &from, &fromLength, &ov);
            if (length > buffers[i]) {
                EXPECT_EQ(-1, r) << i;
                EXPECT_EQ(ioerr::kWsaEmsgsize, plat::GetLastError()) << i;
                EXPECT_EQ(buffers[i], ov.bytes) << i;
            } else {
                ASSERT_EQ(0, r) << i;
                Taken t = Take(port);
                ASSERT_TRUE(t.ok) << i;
                EXPECT_EQ(&ov, t.ov) << i;
                EXPECT_EQ(length, t.bytes) << i;
            }
            const uint32_t got = std::min(length, buffers[i]);
            EXPECT_EQ(std::string(d.text, got), std::string(buffer, got)) << i;
            EXPECT_EQ(d.port, from.sin_port) << i;
            EXPECT_EQ(sizeof(sockaddr_in), fromLength) << i;
        }
        char more[8];
        uint32_t moreLength = sizeof(sockaddr_in);
        sockaddr_in moreFrom{};
        IoOverlapped moreOv;
        EXPECT_EQ(-1, plat::IoRecvFrom(sb, more, sizeof(more), &moreFrom, &moreLength, &moreOv));
        ASSERT_EQ(ioerr::kIoPending, plat::GetLastError());
        sendto(sc, "late", 4, 0, reinterpret_cast<const sockaddr*>(&b), sizeof(b));
        Taken t = Take(port);
        EXPECT_EQ(&moreOv, t.ov);
        EXPECT_EQ(4u, t.bytes);
        EXPECT_EQ("late", std::string(more, 4));
        EXPECT_EQ(c.sin_port, moreFrom.sin_port);
        plat::IoCloseSocket(sb);
    }
    for (int s : {sa, sc}) plat::IoCloseSocket(s);
}

// A plain receive (the connected form) after a receive-from takes the
// datagram that call took beyond its own, filling its buffers in turn and
// cutting what does not fit without a word, as the system's receive does.
TEST(IoPortSocket, PlainReceiveTakesTheDatagramHeldBehindAReceiveFrom) {
    IoPort port;
    sockaddr_in a, b;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sb = BoundSocket(SOCK_DGRAM, &b);
    ASSERT_TRUE(port.Associate(sb, 2));
    for (const char* text : {"one", "second datagram"})
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(text)),
                  sendto(sa, text, std::strlen(text), 0, reinterpret_cast<const sockaddr*>(&b), sizeof(b)));
    char first[8] = {};
    sockaddr_in from{};
    uint32_t fromLength = sizeof(from);
    IoOverlapped ov1, ov2;
    ASSERT_EQ(0, plat::IoRecvFrom(sb, first, sizeof(first), &from, &fromLength, &ov1));
    char head[4] = {}, tail[6] = {};
    plat::IoSlice more{tail, sizeof(tail)};
    ASSERT_EQ(0, plat::IoRecvMore(sb, head, sizeof(head), &more, 1, &ov2));
    Taken t1 = Take(port), t2 = Take(port);
    EXPECT_EQ(&ov1, t1.ov);
    EXPECT_EQ(3u, t1.bytes);
    EXPECT_EQ("one", std::string(first, 3));
    EXPECT_EQ(&ov2, t2.ov);
    EXPECT_TRUE(t2.ok);
    EXPECT_EQ(10u, t2.bytes);
    EXPECT_EQ("seco", std::string(head, 4));
    EXPECT_EQ("nd dat", std::string(tail, 6));
    plat::IoCloseSocket(sa);
    plat::IoCloseSocket(sb);
}

// Receivers that re-post one receive per datagram, the way the UDP
// listener's users do, while bursts of datagrams arrive: every datagram
// reaches a receive, in order, whichever way each was taken (with the
// batch, from what a call took beyond its receives, or at once).
TEST(IoPortSocket, RepostedDatagramReceivesLoseNothing) {
    IoPort port;
    sockaddr_in a, b;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sb = BoundSocket(SOCK_DGRAM, &b);
    ASSERT_TRUE(port.Associate(sb, 2));
    constexpr int kReceives = 2;
    constexpr int kBursts = 300;
    constexpr int kBurst = 5;  // few enough for the socket's queue
    struct Receive {
        IoOverlapped ov;
        uint32_t value = 0;
        sockaddr_in from{};
        uint32_t fromLength = sizeof(sockaddr_in);
    };
    Receive receives[kReceives];
    uint32_t next = 0;  // the value expected next
    // Issues receive r; one that finishes at once is taken from the port
    // like the others.
    auto issue = [&](Receive& r) {
        r.fromLength = sizeof(r.from);
        const int rc = plat::IoRecvFrom(sb, &r.value, sizeof(r.value), &r.from, &r.fromLength, &r.ov);
        ASSERT_TRUE(rc == 0 || plat::GetLastError() == ioerr::kIoPending) << plat::GetLastError();
    };
    for (Receive& r : receives) issue(r);
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            const uint32_t value = static_cast<uint32_t>(burst * kBurst + i);
            ASSERT_EQ(4, sendto(sa, &value, sizeof(value), 0, reinterpret_cast<const sockaddr*>(&b), sizeof(b)));
        }
        for (int i = 0; i < kBurst; ++i) {
            Taken t = Take(port);
            ASSERT_TRUE(t.ok) << "datagram " << next << ": " << t.error;
            Receive* r = nullptr;
            for (Receive& k : receives)
                if (&k.ov == t.ov) r = &k;
            ASSERT_NE(nullptr, r);
            ASSERT_EQ(4u, t.bytes);
            EXPECT_EQ(next, r->value);
            EXPECT_EQ(a.sin_port, r->from.sin_port);
            ++next;
            issue(*r);
        }
    }
    EXPECT_EQ(static_cast<uint32_t>(kBursts * kBurst), next);
    plat::IoCloseSocket(sa);
    plat::IoCloseSocket(sb);
}

// A local datagram pair whose receiving queue fills: sends then wait for room.
struct FullingDatagramPair {
    FullingDatagramPair() {
        receiver = socket(AF_UNIX, SOCK_DGRAM, 0);
        sender = socket(AF_UNIX, SOCK_DGRAM, 0);
        address.sun_family = AF_UNIX;
        // An abstract name, unique to this process and object.
        const std::string name = "ioport-test-" + std::to_string(getpid()) + "-" +
                                 std::to_string(reinterpret_cast<uintptr_t>(this));
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), length));
        // Connected, the sender hears when the receiver's queue has room again.
        EXPECT_EQ(0, connect(sender, reinterpret_cast<sockaddr*>(&address), length));
    }
    ~FullingDatagramPair() {
        plat::IoCloseSocket(sender);
        close(receiver);
    }
    int receiver = -1;
    int sender = -1;
    sockaddr_un address{};
    socklen_t length = 0;
};

// Datagram sends that find no room wait and then go, several at a time, in
// the order they were issued; meanwhile a send "now" declines, sending
// nothing, so that it cannot overtake them.
TEST(IoPortSocket, DatagramSendsThatFindNoRoomGoLaterInOrder) {
    IoPort port;
    FullingDatagramPair p;
    ASSERT_TRUE(port.Associate(p.sender, 1));
    constexpr int kCount = 200;
    std::vector<std::string> texts;
    for (int i = 0; i < kCount; ++i) texts.push_back("datagram " + std::to_string(i));
    std::vector<IoOverlapped> ov(kCount);
    int pending = 0;
    for (int i = 0; i < kCount; ++i) {
        const int r = plat::IoSendTo(p.sender, texts[i].data(), static_cast<uint32_t>(texts[i].size()), &p.address,
                                     p.length, &ov[i]);
        if (r != 0) {
            ASSERT_EQ(ioerr::kIoPending, plat::GetLastError()) << i;
            ++pending;
        }
    }
    ASSERT_GT(pending, 1);  // the queue filled, and sends waited behind each other
    EXPECT_EQ(-1, plat::IoSendToNow(p.sender, "now", 3, &p.address, p.length));
    EXPECT_EQ(ioerr::kWsaEwouldblock, plat::GetLastError());
    std::vector<std::string> got;
    std::thread reader([&] {
        char buffer[64];
        while (got.size() < kCount) {
            ssize_t n = recv(p.receiver, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            got.emplace_back(buffer, static_cast<size_t>(n));
        }
    });
    for (int i = 0; i < kCount; ++i) {
        Taken t = Take(port);
        ASSERT_EQ(&ov[i], t.ov) << i;
        EXPECT_TRUE(t.ok) << i;
        EXPECT_EQ(texts[i].size(), t.bytes) << i;
    }
    reader.join();
    EXPECT_EQ(texts, got);
}

TEST(IoPortSocket, DatagramSentNowQueuesNoPacket) {
    IoPort port;
    sockaddr_in a, b;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sb = BoundSocket(SOCK_DGRAM, &b);
    ASSERT_TRUE(port.Associate(sa, 1));
    EXPECT_EQ(0, plat::IoSendToNow(sa, "now", 3, &b, sizeof(b)));
    char buffer[8] = {};
    EXPECT_EQ(3, recv(sb, buffer, sizeof(buffer), 0));
    EXPECT_EQ("now", std::string(buffer));
    Taken t = Take(port, 50);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(ioerr::kWaitTimeout, t.error);

    // Connected: `to` null goes to the peer.
    ASSERT_EQ(0, connect(sa, reinterpret_cast<sockaddr*>(&b), sizeof(b)));
    EXPECT_EQ(0, plat::IoSendToNow(sa, "peer", 4, nullptr, 0));
    EXPECT_EQ(4, recv(sb, buffer, sizeof(buffer), 0));
    plat::IoCloseSocket(sa);
    plat::IoCloseSocket(sb);
}

// Where a send "now" declines or fails: what it leaves in the last error.
TEST(IoPortSocket, DatagramSendNowDeclinesOrFails) {
    IoPort port;
    sockaddr_in a, b;
    int sa = BoundSocket(SOCK_DGRAM, &a);
    int sb = BoundSocket(SOCK_DGRAM, &b);
    // Unknown to the port service: declined, nothing sent.
    EXPECT_EQ(-1, plat::IoSendToNow(sa, "x", 1, &b, sizeof(b)));
    EXPECT_EQ(ioerr::kWsaEwouldblock, plat::GetLastError());
    char buffer[4];
    EXPECT_EQ(-1, recv(sb, buffer, sizeof(buffer), MSG_DONTWAIT));
    // A stream socket: declined (a stream send may go in part).
    Pair streams;
    ASSERT_TRUE(port.Associate(streams.fd[0], 3));
    EXPECT_EQ(-1, plat::IoSendToNow(streams.fd[0], "x", 1, nullptr, 0));
    EXPECT_EQ(ioerr::kWsaEwouldblock, plat::GetLastError());
    // A bad target length.
    ASSERT_TRUE(port.Associate(sa, 1));
    EXPECT_EQ(-1, plat::IoSendToNow(sa, "x", 1, &b, 0));
    EXPECT_EQ(ioerr::kWsaEfault, plat::GetLastError());
    // The ICMP answer to an earlier datagram fails the next send, as an
    // immediate IoSendTo does.
    plat::IoCloseSocket(sb);
    ASSERT_EQ(0, connect(sa, reinterpret_cast<sockaddr*>(&b), sizeof(b)));
    EXPECT_EQ(0, plat::IoSendToNow(sa, "x", 1, nullptr, 0));
    int r = 0;
    for (int i = 0; i < 100 && r == 0; ++i) {
        r = plat::IoSendToNow(sa, "x", 1, nullptr, 0);
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(-1, r);
    EXPECT_EQ(ioerr::kWsaEconnreset, plat::GetLastError());
    plat::IoCloseSocket(sa);
}

TEST(IoPortSocket, AssociationRules) {
    IoPort port;
    Pair p;
    char buf[4];
    IoOverlapped ov;
    EXPECT_EQ(-1, plat::IoRecv(p.fd[0], buf, 4, &ov));
    EXPECT_EQ(ioerr::kWsaEinval, plat::GetLastError());

    ASSERT_TRUE(port.Associate(p.fd[0], 1));
    EXPECT_FALSE(port.Associate(p.fd[0], 2));
    EXPECT_EQ(ioerr::kInvalidParameter, plat::GetLastError());
    {
        IoPort second;
        second.Close();
        EXPECT_FALSE(second.Associate(p.fd[1], 1));
        EXPECT_EQ(ioerr::kInvalidHandle, plat::GetLastError());
    }
    port.Close();
    IoPort again;
    EXPECT_TRUE(again.Associate(p.fd[0], 3));  // the first port is gone

    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    EXPECT_FALSE(again.Associate(pipefd[0], 1));
    EXPECT_EQ(ioerr::kWsaEnotsock, plat::GetLastError());
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(IoPortSocket, ReusedDescriptorNumberGetsAFreshAssociation) {
    IoPort first, second;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_TRUE(first.Associate(fds[0], 1));
    char buf[4];
    IoOverlapped stale;
    plat::IoRecv(fds[0], buf, 4, &stale);
    close(fds[0]);  // closed without IoCloseSocket
    close(fds[1]);
    Pair p;  // likely the same numbers again
    ASSERT_TRUE(second.Associate(p.fd[0], 2));
    ASSERT_TRUE(second.Associate(p.fd[1], 2));
    Taken t = Take(first, 0);
    if (p.fd[0] == fds[0] || p.fd[1] == fds[0]) {
        EXPECT_EQ(&stale, t.ov);
        EXPECT_EQ(ioerr::kOperationAborted, t.error);
    }
}

TEST(IoPortSocket, UnassociatedSocketSignalsThroughNotify) {
    Pair p;
    struct Record : IoOverlapped {
        std::atomic<bool> done{false};
    } rec;
    rec.notify = [](IoOverlapped* o) { static_cast<Record*>(o)->done = true; };
    char buf[8];
    EXPECT_EQ(-1, plat::IoRecv(p.fd[0], buf, sizeof(buf), &rec));
    EXPECT_EQ(ioerr::kIoPending, plat::GetLastError());
    ASSERT_EQ(3, write(p.fd[1], "abc", 3));
    for (int i = 0; i < 2000 && !rec.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(rec.done);
    EXPECT_EQ(0u, rec.status);
    EXPECT_EQ(3u, rec.bytes);
}

TEST(IoPortSocket, CompletionAfterThePortIsGoneIsDropped) {
    Pair p;
    char buf[8];
    IoOverlapped ov;
    {
        IoPort port;
        ASSERT_TRUE(port.Associate(p.fd[0], 1));
        EXPECT_EQ(-1, plat::IoRecv(p.fd[0], buf, sizeof(buf), &ov));
    }
    ASSERT_EQ(3, write(p.fd[1], "abc", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reactor finishes into nothing
    EXPECT_EQ(0, plat::IoCloseSocket(p.fd[0]));
    p.fd[0] = -1;
}

}  // namespace
