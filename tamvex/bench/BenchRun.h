// The download benchmarks' helpers: a child's wall time, CPU time and peak
// memory, the test content and its comparison.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace benchrun {

using Clock = std::chrono::steady_clock;

struct ChildEnd {
    bool waited = false;  // false: no child, or wait4 failed
    int status = 0;
    double seconds = 0;
    double cpu = 0;
    long peakKb = 0;

    bool Succeeded() const { return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Waits for the child started at `start`.
inline ChildEnd WaitChild(pid_t pid, Clock::time_point start) {
    ChildEnd end;
    rusage usage{};
    if (pid < 0 || wait4(pid, &end.status, 0, &usage) != pid) return end;
    end.waited = true;
    end.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    end.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    end.peakKb = usage.ru_maxrss;
    return end;
}

// `size` bytes (whole MiB) that neither compress nor repeat.
inline void WriteContent(const std::filesystem::path& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block((1 << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size; done += 1 << 20) {
        for (uint64_t& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
}

inline bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
    }
}

}  // namespace benchrun
