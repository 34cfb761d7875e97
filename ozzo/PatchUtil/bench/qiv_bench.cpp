// qiv_bench: the update-list patch system's bulk paths against plain
// baselines measured in the same run, on the same (cached) files.
//
//   qiv_bench [MiB] [entries] [records]   (defaults 1024, 100000, 50000)
//
// - the two file digests of a MiB-sized file beside zlib's crc32 (and a byte
//   sum) over read(2) in 64 KiB blocks;
// - reading an update list of `entries` entries and a cache file of
//   `records` records, timed alone: counting the same files' lines is
//   printed beside them as a floor, not a comparison (it parses nothing);
// - Util::DownloadFile of the file from a local nginx beside curl.
//
// ratio= is baseline time / our time (above 1 is faster than the baseline),
// printed only for the comparisons.
// curl is started natively; a baseline that fails fails the bench.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "httpstub.h"
#include "ozzopatch/FileHashCache.h"
#include "ozzopatch/PatchUtil.h"
#include "ozzopatch/QivReader.h"
#include "toolargs/ToolArgs.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* what, double ours, double baseline) {
    std::printf("%-44s ours=%.3fs baseline=%.3fs ratio=%.2f\n", what, ours, baseline, baseline / ours);
    std::fflush(stdout);
}

// A timing beside a floor that does less work: no ratio, since the two do
// not do the same thing.
void ReportFloor(const char* what, double ours, double floor) {
    std::printf("%-44s ours=%.3fs line-count floor=%.3fs (not a comparison)\n", what, ours, floor);
    std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "qiv_bench: %s\n", why.c_str());
    std::exit(1);
}

void WriteData(const fs::path& p, uint64_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    for (uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
    if (!out) Die("cannot write " + p.string());
}

template <typename Fn>
void ReadBlocks(const fs::path& p, Fn fn) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("cannot open " + p.string());
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        fn(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
}

size_t CountLines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.empty() ? 0 : 1;
    return n;
}

int RunNative(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const toolargs::Tool kTool{
    "qiv_bench",
    "usage: qiv_bench [MiB] [ENTRIES] [RECORDS]\n"
    "The update-list patch system's bulk paths against plain baselines: file\n"
    "digests of MiB (default 1024), an update list of ENTRIES entries (100000), a\n"
    "cache of RECORDS records (50000) and a download from a local nginx. Prints\n"
    "ratio=<baseline time / our time> per path.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 3);
    const uint64_t mib = args.Number(0, 1024);
    const size_t entries = args.Number(1, 100000);
    const size_t records = args.Number(2, 50000);
    const uint64_t size = mib << 20;
    const fs::path dir = fs::temp_directory_path() / ("qiv_bench." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    setenv("PELMORA_ROOT", (dir / "root").c_str(), 1);
    std::printf("qiv_bench: %llu MiB, %zu entries, %zu records in %s\n", static_cast<unsigned long long>(mib), entries,
                records, dir.c_str());

    const fs::path data = dir / "www" / "data.bin";
    fs::create_directories(data.parent_path());
    WriteData(data, size);
    ReadBlocks(data, [](const unsigned char*, size_t) {});  // into the page cache

    {  // CRC-32: the best of three rounds each
        double a = 1e9, b = 1e9;
        for (int round = 0; round < 3; ++round) {
            uint32_t ours = 0;
            uLong base = crc32(0L, Z_NULL, 0);
            a = std::min(a, Seconds([&] { ozzo::CalcFileCrc32(data.string(), &ours); }));
            b = std::min(b, Seconds([&] {
                             ReadBlocks(data, [&](const unsigned char* p, size_t n) {
                                 base = crc32(base, p, static_cast<uInt>(n));
                             });
                         }));
            if (ours != static_cast<uint32_t>(base)) Die("CRC-32 differs from zlib's");
        }
        Report("CalcFileCrc32 vs crc32 over read", a, b);
    }
    {  // byte sum
        uint32_t ours = 0, base = 0;
        double a = Seconds([&] { ours = ozzo::CalcFileChecksum(data.string()); });
        double b = Seconds([&] {
            ReadBlocks(data, [&](const unsigned char* p, size_t n) {
                for (size_t i = 0; i < n; ++i) base += p[i];
            });
        });
        if (size && ours != base) Die("byte sum differs");
        Report("CalcFileChecksum vs a sum over read", a, b);
    }
    {  // update list
        const fs::path list = dir / "big.qiv";
        {
            std::ofstream out(list, std::ios::binary);
            out << "prjname bench\npubdate 080101-120000\n";
            for (size_t i = 0; i < entries; ++i) {
                if (i % 100 == 0) out << "/data/folder" << i / 100 << "\n";
                out << "file " << i << ".dat," << (i * 2654435761u) << "," << i * 10 << "," << i * 7
                    << ",080101-120000\n";
            }
        }
        ozzo::CQivReader reader;
        size_t lines = 0;
        double a = Seconds([&] { reader.Load(list.string()); });
        double b = Seconds([&] { lines = CountLines(list); });
        if (reader.EntryCount() != entries || lines < entries) Die("the list did not read whole");
        ReportFloor("CQivReader::Load", a, b);
    }
    {  // cache
        ozzo::CFileHashCache cache;
        for (size_t i = 0; i < records; ++i)
            cache.Set(("/data/folder" + std::to_string(i / 100)).c_str(), ("file" + std::to_string(i)).c_str(),
                      static_cast<uint32_t>(i * 2654435761u));
        const std::string folder = (dir / "cache").string();
        fs::create_directories(folder);
        if (!cache.Save("bench", folder)) Die("the cache did not save");
        const fs::path file = fs::path(folder) / "bench.xml";
        ozzo::CFileHashCache back;
        size_t lines = 0;
        double a = Seconds([&] { back.Load("bench", folder); });
        double b = Seconds([&] { lines = CountLines(file); });
        size_t loaded = 0;
        for (const auto& [key, list] : back.lists()) loaded += list.Count();
        if (loaded != records || lines < records) Die("the cache did not load whole");
        ReportFloor("CFileHashCache::Load", a, b);
    }
    {  // download
        httpstub::Nginx nginx;
        std::string error;
        if (!nginx.Start(dir / "www", &error)) Die("nginx: " + error);
        const std::string url = nginx.Url("/data.bin");
        plat::fetch::Policy policy;
        policy.hosts = {"127.0.0.1"};
        policy.allowPlainHttp = true;
        auto session = ozzo::OpenInternetSession();
        const fs::path ours = dir / "ours.bin";
        const fs::path theirs = dir / "curl.bin";
        int result = 0;
        double a = Seconds([&] { result = ozzo::Util::DownloadFile(*session, policy, ours.string(), url, nullptr); });
        if (result != 1 || fs::file_size(ours) != size) Die("Util::DownloadFile failed");
        int rc = -1;
        double b = Seconds([&] { rc = RunNative({"curl", "-s", "-f", "-o", theirs.string(), url}); });
        if (rc != 0 || fs::file_size(theirs) != size) Die("curl failed");
        Report("Util::DownloadFile vs curl", a, b);
    }
    fs::remove_all(dir);
    return 0;
}
