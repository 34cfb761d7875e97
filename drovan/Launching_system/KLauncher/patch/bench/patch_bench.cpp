// patch_bench: the patch engine's bulk paths against plain baselines
// measured in the same run, on the same (cached) files.
//
//   patch_bench [MiB]   (default 1024; the checksum file is twice that)
//
// ratio= is baseline time / engine time (above 1 is faster than the
// baseline); each side is the best of three runs. The package save flushes
// its output, so its baseline is a copy that flushes too. A save at chunk
// 10 (ten bytes per call) is timed on a 1/64 share of the package and
// printed without a ratio: nothing does the same work to compare it with.
// The baselines are the system's own programs, started
// natively (not through the platform's Windows-style process service, which
// would map their paths onto a drive); a baseline that fails fails the bench.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "klpatch/Apply.h"
#include "klpatch/Miniunz.h"
#include "klpatch/PatchCommon.h"
#include "klpatch/Tpk.h"
#include "plat/file.h"
#include "plat/process.h"
#include "plat/rawfile.h"
#include "plat/zip.h"
#include "toolargs/ToolArgs.h"

using namespace klpatch;
namespace fs = std::filesystem;

extern char** environ;

namespace {

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best (shortest) of three runs; `prepare` runs untimed before each.
double BestOfThree(const std::function<void()>& fn, const std::function<void()>& prepare = {}) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        if (prepare) prepare();
        const double t = Seconds(fn);
        if (i == 0 || t < best) best = t;
    }
    return best;
}

void Report(const char* what, double engine, double baseline) {
    std::printf("%-40s engine=%.3fs baseline=%.3fs ratio=%.2f\n", what, engine, baseline, baseline / engine);
    std::fflush(stdout);
}

// Compressible but not trivial bytes.
void Fill(std::vector<char>& buf, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>('a' + (rng() % 16));
}

void WriteFile(const fs::path& p, uint64_t size, uint32_t seed) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    Fill(buf, seed);
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
        f.write(buf.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

void WarmRead(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount()) {
    }
}

uint32_t ReadAndSum(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    uint32_t sum = 0;
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount()) {
        auto n = f.gcount();
        for (std::streamsize i = 0; i < n; ++i) sum += static_cast<uint8_t>(buf[static_cast<size_t>(i)]);
    }
    return sum;
}

// Runs a program found on PATH with standard output into `out` (or
// inherited); true when it started and exited with 0, else says why.
bool Run(const std::vector<std::string>& args, const std::string& out = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "baseline %s cannot start: %s\n", argv[0], std::strerror(rc));
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "baseline %s failed (status %d)\n", argv[0], status);
        return false;
    }
    return true;
}

void MakePackage(const fs::path& pkg, const fs::path& src, int entries, uint64_t total) {
    std::string empty("TPAK\x12\0\0\0\0\0\0\0\x24\0\0\0\x24\0\0\0", 20);
    empty.append(reinterpret_cast<const char*>(TpkDefaultKey.data()), 16);
    fs::create_directories(pkg.parent_path());
    std::ofstream(pkg, std::ios::binary) << empty;
    TpkArchive a;
    a.Open(pkg.string(), false);
    uint64_t each = total / static_cast<uint64_t>(entries);
    std::vector<char> buf(each);
    Fill(buf, 3);
    fs::create_directories(src);
    for (int i = 0; i < entries; ++i) {
        fs::path f = src / std::to_string(i);
        buf[0] = static_cast<char>(i);
        std::ofstream(f, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
        a.AddFile(f.string(), ("dir\\entry" + std::to_string(i)).c_str(), 0x100);
    }
    a.Save(nullptr, 1);
    fs::remove_all(src);
}

double SavePackage(const fs::path& pkg, uint32_t chunk) {
    TpkArchive a;
    if (a.Open(pkg.string(), false)) std::abort();
    a.SetChunkSize(chunk);
    uint64_t calls = 0;
    a.SetProgress([&](int, int, const char*, uint64_t, uint64_t) { return ++calls ? 1 : 0; });
    return BestOfThree([&] {
        if (a.Save(nullptr, 1)) std::abort();
    });
}

}  // namespace

const toolargs::Tool kTool{
    "patch_bench",
    "usage: patch_bench [MiB]\n"
    "The patch engine's bulk paths (byte sum, package save, extraction) against\n"
    "plain baselines on MiB-sized files (default 1024; the checksum file is twice\n"
    "that). Prints ratio=<baseline time / engine time> per path.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    uint64_t mib = args.Number(0, 1024);
    uint64_t size = mib << 20;
    fs::path dir = fs::temp_directory_path() / ("patch_bench." + std::to_string(plat::CurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::printf("patch_bench: %llu MiB in %s\n", static_cast<unsigned long long>(mib), dir.c_str());

    {  // byte sum through mapped views vs a read loop
        fs::path f = dir / "sum.bin";
        WriteFile(f, 2 * size, 1);
        WarmRead(f);
        int32_t a = 0;
        uint32_t b = 0;
        double engine = BestOfThree([&] { a = GetFileChecksum(f.string()); });
        double base = BestOfThree([&] { b = ReadAndSum(f); });
        if (static_cast<uint32_t>(a) != b) std::printf("checksum mismatch\n");
        Report("GetFileChecksum vs read-and-sum", engine, base);
        fs::remove(f);
    }
    {  // package save vs copying the package file
        fs::path pkg = dir / "pkg/p.tpk";
        MakePackage(pkg, dir / "src", 20000, size);
        WarmRead(pkg);
        double saved = SavePackage(pkg, CPelqApply::kPackageChunk);
        // The save flushes its output to disk before the rename; so does this baseline.
        double durable = BestOfThree([&] {
            fs::copy_file(pkg, dir / "copy.tpk", fs::copy_options::overwrite_existing);
            plat::File f = plat::File::Open(dir / "copy.tpk", plat::rawfile::kRead | plat::rawfile::kWrite,
                                            plat::rawfile::kOpenExisting);
            if (!f.Flush()) std::abort();
        });
        Report("package save, chunk 64 KiB vs copy+flush", saved, durable);
        fs::remove(dir / "copy.tpk");
        fs::path small = dir / "pkg/small.tpk";
        MakePackage(small, dir / "src", 20000 / 64, size / 64);
        WarmRead(small);
        std::printf("%-40s engine=%.3fs (no baseline does this work: not a comparison)\n",
                    "package save, chunk 10 (1/64 share)", SavePackage(small, 10));
        std::fflush(stdout);
        fs::remove_all(dir / "pkg");
        fs::remove(dir / "copy.tpk");
    }
    {  // zip extraction vs unzip
        fs::path zip = dir / "z.zip";
        {
            auto w = plat::zip::Writer::Create(zip);
            std::vector<char> buf(16 << 20);
            Fill(buf, 5);
            for (uint64_t done = 0, i = 0; done < size; done += buf.size(), ++i) {
                plat::zip::Writer::MemberOptions o;
                o.level = 1;
                buf[0] = static_cast<char>(i);
                w->Add("d/m" + std::to_string(i), std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), o);
            }
            w->Close();
        }
        WarmRead(zip);
        CPelqMiniunz z;
        bool extracted = false, unzipped = false;
        double engine = BestOfThree([&] { extracted = z.ExtractAll(zip.string(), (dir / "x1").string(), false) == 0; },
                                    [&] { fs::remove_all(dir / "x1"); });
        double base = BestOfThree([&] { unzipped = Run({"unzip", "-o", "-q", zip.string(), "-d", (dir / "x2").string()}); },
                                  [&] { fs::remove_all(dir / "x2"); });
        if (!extracted || !unzipped || !fs::exists(dir / "x2" / "d" / "m0")) {
            std::fprintf(stderr, "zip extraction failed (engine %s, unzip %s)\n", extracted ? "ok" : "failed",
                         unzipped ? "ok" : "failed");
            fs::remove_all(dir);
            return 1;
        }
        Report("ExtractAll vs unzip", engine, base);
        fs::remove_all(dir / "x1");
        fs::remove_all(dir / "x2");
        fs::remove(zip);
    }
    {  // joining parts vs cat
        uint64_t part = size / 3;
        // The join uses up its parts: each run gets them anew (untimed).
        auto makeParts = [&] {
            for (int i = 0; i < 3; ++i) WriteFile(dir / ("part" + std::to_string(i)), part, 10 + i);
            for (int i = 0; i < 3; ++i) WarmRead(dir / ("part" + std::to_string(i)));
        };
        makeParts();
        bool catted = false;
        double base = BestOfThree([&] {
            catted = Run({"cat", (dir / "part0").string(), (dir / "part1").string(), (dir / "part2").string()},
                (dir / "catted").string());
        });
        const bool cattedWhole = catted && fs::exists(dir / "catted") && fs::file_size(dir / "catted") == 3 * part;
        fs::remove(dir / "catted");
        if (!cattedWhole) {
            std::fprintf(stderr, "baseline cat did not join the parts\n");
            fs::remove_all(dir);
            return 1;
        }
        PartitionGroup g;
        g.target = (dir / "joined").string();
        g.partCount = 3;
        g.stamp = UnsetStamp();
        for (int i = 0; i < 3; ++i) g.parts.push_back({(dir / ("part" + std::to_string(i))).string(), i, static_cast<int32_t>(part)});
        CPelqApply engine;
        int rc = 0;
        bool first = true;
        double t = BestOfThree([&] { rc = rc ? rc : engine.JoinPartitionGroup(g); },
                               [&] {
                                   if (!first) makeParts();
                                   first = false;
                                   fs::remove(dir / "joined");
                               });
        if (rc) {
            std::fprintf(stderr, "join failed %d\n", rc);
            fs::remove_all(dir);
            return 1;
        }
        Report("JoinPartitionGroup vs cat", t, base);
    }
    fs::remove_all(dir);
    return 0;
}
