// download_bench: one file (1 GiB, or the size in MiB given as argument)
// served by two local nginx servers, fetched by tamvex_get (CDN only, the
// offline build), by "aria2c -x8 -s8 -k1M" from both servers and by curl
// from one, in interleaved rounds (3, or the count given as the second
// argument), so that a passing disturbance of the machine touches all three
// alike. Prints each round, then each one's median round (by time) with
// its MB/s, CPU seconds and peak memory, and ratio = tamvex MB/s / aria2c
// MB/s and curl_ratio = tamvex MB/s / curl MB/s of those (aims: 2 and 0.8).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "httpstub.h"
#include "plat/paths.h"

namespace {

namespace fs = std::filesystem;
using benchrun::Clock;

struct Result {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    long peakKb = 0;
};

// Runs argv to its end; wall time, CPU time and peak memory of the child.
Result RunChild(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    const benchrun::ChildEnd end = benchrun::WaitChild(pid, start);
    Result r;
    if (!end.waited) return r;
    r.seconds = end.seconds;
    r.cpu = end.cpu;
    r.peakKb = end.peakKb;
    r.ok = end.Succeeded();
    if (!r.ok) std::fprintf(stderr, "download_bench: %s ended with status %d\n", argv[0].c_str(), end.status);
    return r;
}

std::string Find(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const std::string aria2 = Find("aria2c"), curl = Find("curl");
    if (aria2.empty() || curl.empty()) {
        std::fprintf(stderr, "download_bench: aria2c and curl are needed (scripts/deps/download.txt)\n");
        return 1;
    }
    char pattern[] = "/tmp/download-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "www");
    benchrun::WriteContent(dir / "www" / "big.bin", size);
    httpstub::Nginx first, second;
    std::string error;
    if (!first.Start(dir / "www", &error) || !second.Start(dir / "www", &error)) {
        std::fprintf(stderr, "download_bench: %s\n", error.c_str());
        return 1;
    }
    const fs::path bin = plat::ProgramDir();
    const std::string url1 = first.Url("/big.bin"), url2 = second.Url("/big.bin");
    if (!RunChild({(bin / "tamvex_makemeta").string(), "--file", (dir / "www" / "big.bin").string(), "--out",
                   (dir / "www" / "big.meta").string(), "--piece-length", "1048576", "--cdn", url1, "--cdn", url2})
             .ok) {
        return 1;
    }
    setenv("PELMORA_ROOT", (dir / "root").c_str(), 1);

    auto rate = [&](const Result& r) { return r.ok && r.seconds > 0 ? mib / r.seconds : 0.0; };
    auto line = [&](const char* name, const Result& r) {
        std::printf("%-7s %8.1f MB/s  %6.2f s  cpu %6.2f s  peak %7ld KB\n", name, rate(r), r.seconds, r.cpu, r.peakKb);
    };
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<Result> tamvex, aria, plain;
    bool verified = true;
    std::printf("size=%llu MiB rounds=%d\n", static_cast<unsigned long long>(mib), rounds);
    for (int round = 1; round <= rounds; ++round) {
        fs::remove_all(dir / "tamvex");
        fs::remove_all(dir / "aria2");
        fs::remove_all(dir / "curl");
        fs::remove_all(dir / "root");
        tamvex.push_back(RunChild({(bin / "offline" / "tamvex_get").string(), "--quiet", first.Url("/big.meta"),
                                   (dir / "tamvex").string()}));
        const bool same = tamvex.back().ok && benchrun::SameFile(dir / "www" / "big.bin", dir / "tamvex" / "big.bin");
        verified = verified && same;
        aria.push_back(RunChild({aria2, "-q", "-x8", "-s8", "-k1M", "--allow-overwrite=true", "-d",
                                 (dir / "aria2").string(), "-o", "big.bin", url1, url2}));
        fs::create_directories(dir / "curl");
        plain.push_back(RunChild({curl, "-s", "-o", (dir / "curl" / "big.bin").string(), url1}));
        std::printf("round %d verified=%s\n", round, same ? "yes" : "no");
        line("tamvex", tamvex.back());
        line("aria2c", aria.back());
        line("curl", plain.back());
    }
    // The median round of each by time (a failed run counts as the slowest).
    auto median = [](std::vector<Result> runs) {
        std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
            return std::make_pair(!a.ok, a.seconds) < std::make_pair(!b.ok, b.seconds);
        });
        return runs[runs.size() / 2];
    };
    const Result t = median(tamvex), a = median(aria), c = median(plain);
    std::printf("medians verified=%s\n", verified ? "yes" : "no");
    line("tamvex", t);
    line("aria2c", a);
    line("curl", c);
    std::printf("ratio=%.2f curl_ratio=%.2f\n", rate(a) > 0 ? rate(t) / rate(a) : 0.0,
                rate(c) > 0 ? rate(t) / rate(c) : 0.0);
    first.Stop();
    second.Stop();
    fs::remove_all(dir);
    return verified ? 0 : 1;
}
