// Cross-process send round trips of the window service against a plain
// Unix-socket request/reply of the same size, measured in one run.
//
// Prints sends per second and p99 latency of both (medians of interleaved
// rounds), then ratio=<window sends/s / plain round trips/s>, the median of
// the rounds' ratios.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plat/window.h"
#include "toolargs/ToolArgs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPing = plat::wm::kUser + 1;
constexpr int kWarmup = 2000;
constexpr int kRounds = 5;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Result {
    double perSecond = 0;
    double p99us = 0;
};

Result Summarise(std::vector<double>& latenciesUs, double seconds) {
    std::sort(latenciesUs.begin(), latenciesUs.end());
    Result r;
    r.perSecond = static_cast<double>(latenciesUs.size()) / seconds;
    r.p99us = latenciesUs[latenciesUs.size() * 99 / 100];
    return r;
}

// Child: a message-only window that answers kPing with lParam + 1.
[[noreturn]] void WindowServer() {
    plat::CreateParams p;
    p.className = "windowbench";
    p.parent = plat::kHwndMessage;
    p.proc = [](plat::Hwnd h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        return msg == kPing ? l + 1 : plat::DefWindowProc(h, msg, w, l);
    };
    if (plat::CreateWindow(p) == 0) _exit(1);
    plat::Msg m;
    while (plat::GetMessage(&m)) plat::DispatchMessage(m);
    _exit(0);
}

// The same exchange as one window send, over a socket pair with nothing else.
struct PlainMessage {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

[[noreturn]] void PlainServer(int fd) {
    PlainMessage m;
    while (recv(fd, &m, sizeof(m), MSG_WAITALL) == sizeof(m)) {
        m.lParam += 1;
        if (send(fd, &m, sizeof(m), MSG_NOSIGNAL) != sizeof(m)) break;
    }
    _exit(0);
}

Result MeasureWindow(plat::Hwnd h, int count) {
    for (int i = 0; i < kWarmup; ++i) plat::SendMessage(h, kPing, 0, i);
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(count));
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (plat::SendMessage(h, kPing, 0, i) != i + 1) {
            std::fprintf(stderr, "window send failed\n");
            std::exit(1);
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return Summarise(lat, std::chrono::duration<double>(Clock::now() - start).count());
}

Result MeasurePlain(int fd, int count) {
    auto once = [fd](int i) {
        PlainMessage m{kPing, 0, i};
        if (send(fd, &m, sizeof(m), MSG_NOSIGNAL) != sizeof(m) || recv(fd, &m, sizeof(m), MSG_WAITALL) != sizeof(m) ||
            m.lParam != i + 1) {
            std::fprintf(stderr, "plain round trip failed\n");
            std::exit(1);
        }
    };
    for (int i = 0; i < kWarmup; ++i) once(i);
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(count));
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        once(i);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return Summarise(lat, std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

const toolargs::Tool kTool{
    "window_bench",
    "usage: window_bench [SENDS]\n"
    "Cross-process sends of the window service against a plain Unix-socket\n"
    "request/reply of the same size: SENDS of each (default 50000, at least 100) in\n"
    "interleaved rounds. Prints sends/s and p99 latency of both and\n"
    "ratio=<window sends/s / plain round trips/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const int count = static_cast<int>(args.Number(0, 50000, 100));

    // A private state root, so the bench meets no other windows.
    char root[] = "/tmp/pelmora-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    setenv("PELMORA_ROOT", root, 1);

    // Both servers are forked before this process starts any thread.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    pid_t plainPid = fork();
    if (plainPid == 0) {
        close(pair[0]);
        PlainServer(pair[1]);
    }
    close(pair[1]);
    pid_t windowPid = fork();
    if (windowPid == 0) WindowServer();

    plat::Hwnd h = 0;
    for (int i = 0; i < 1000 && h == 0; ++i) {
        h = plat::FindWindow("windowbench", nullptr, plat::FindIn::kMessageOnly);
        if (h == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (h == 0) {
        std::fprintf(stderr, "bench window did not come up\n");
        return 1;
    }

    // Interleave the two so that machine load hits both alike.
    std::vector<double> winRate, winP99, plainRate, plainP99, ratio;
    for (int round = 0; round < kRounds; ++round) {
        Result w = MeasureWindow(h, count / kRounds);
        Result p = MeasurePlain(pair[0], count / kRounds);
        winRate.push_back(w.perSecond);
        winP99.push_back(w.p99us);
        plainRate.push_back(p.perSecond);
        plainP99.push_back(p.p99us);
        ratio.push_back(w.perSecond / p.perSecond);
    }

    std::printf("window_send: %.0f sends/s p99=%.1fus\n", Median(winRate), Median(winP99));
    std::printf("plain_unix_socket: %.0f round trips/s p99=%.1fus\n", Median(plainRate), Median(plainP99));
    std::printf("rounds=%d ratio=%.3f\n", kRounds, Median(ratio));

    kill(windowPid, SIGKILL);
    close(pair[0]);
    waitpid(windowPid, nullptr, 0);
    waitpid(plainPid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
