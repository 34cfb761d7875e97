// download_bench: one file (1 GiB, or the size in MiB given as argument)
// served by two local nginx servers, fetched by tamvex_get (CDN only, the
// offline build), by "aria2c -x8 -s8 -k1M" from both servers and by curl
// from one, in interleaved rounds (3, or the count given as the second
// argument), so that a passing disturbance of the machine touches all three
// alike. Prints each round, then each one's median round (by time) with
// its MB/s, CPU seconds and peak memory, and ratio = tamvex MB/s / aria2c
// MB/s and curl_ratio = tamvex MB/s / curl MB/s of those (aims: 2 and 0.8).
//
// tamvex_get checks every piece's SHA-1 as it arrives; plain aria2c checks
// nothing. So each round also runs aria2c on a metalink that lists the
// same piece hashes, which it checks as it downloads: its CPU time is the
// like-for-like figure (line "aria2c+h", cpu_checked_ratio = its CPU /
// tamvex CPU; cpu_ratio = plain aria2c's CPU / tamvex CPU, so every ratio is
// above 1 where tamvex does better). The speed ratios stay against plain
// aria2c.
#include <sys/statvfs.h>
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

#include <openssl/sha.h>

#include "BenchRun.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "toolargs/ToolArgs.h"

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

// A metalink for `content` served at `urls`, with the SHA-1 of each
// `pieceLength` bytes, which aria2c checks while it downloads.
bool WriteMetalink(const fs::path& content, const std::vector<std::string>& urls, size_t pieceLength,
                   const fs::path& out) {
    std::ifstream in(content, std::ios::binary);
    std::ofstream xml(out);
    if (!in || !xml) return false;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n<file name=\"big.bin\">\n"
        << "<size>" << fs::file_size(content) << "</size>\n<pieces length=\"" << pieceLength
        << "\" type=\"sha-1\">\n";
    std::vector<char> piece(pieceLength);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(in.gcount()), digest);
        char hex[2 * SHA_DIGEST_LENGTH + 1];
        for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        xml << "<hash>" << hex << "</hash>\n";
    }
    xml << "</pieces>\n";
    for (const std::string& url : urls) xml << "<url>" << url << "</url>\n";
    xml << "</file>\n</metalink>\n";
    return static_cast<bool>(xml.flush());
}

// Where the servers' content goes: memory (/dev/shm) when it has room, so
// that the servers never read from the disk the downloads write to. A CDN
// is another machine; here a page of the content that the system dropped
// from its cache would be read back behind the download's own disk writes,
// and only tamvex_get writes to the disk while it runs (it flushes as it
// goes, the others leave their bytes in the cache), so only its run would
// wait for it. Else a folder beside the downloads.
fs::path ContentFolder(const fs::path& fallback, uint64_t size) {
    struct statvfs shm;
    if (statvfs("/dev/shm", &shm) == 0 && uint64_t{shm.f_bavail} * shm.f_frsize > size + size / 4) {
        char pattern[] = "/dev/shm/download-bench-www-XXXXXX";
        if (mkdtemp(pattern) != nullptr) return pattern;
    }
    fs::create_directories(fallback);
    return fallback;
}

}  // namespace

const toolargs::Tool kTool{
    "download_bench",
    "usage: download_bench [MiB] [ROUNDS]\n"
    "One file of MiB (default 1024) from two local nginx, fetched by tamvex_get,\n"
    "by aria2c and by curl in ROUNDS interleaved rounds (3). Prints each one's\n"
    "median round and ratio=<tamvex MB/s / aria2c MB/s> (curl_ratio= beside it).\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const uint64_t mib = args.Number(0, 1024);
    const uint64_t size = mib << 20;
    const std::string aria2 = Find("aria2c"), curl = Find("curl");
    if (aria2.empty() || curl.empty()) {
        std::fprintf(stderr, "download_bench: aria2c and curl are needed (scripts/deps/download.txt)\n");
        return 1;
    }
    char pattern[] = "/tmp/download-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path www = ContentFolder(dir / "www", size);
    // Both folders go on every way out, the early ones included (the
    // content in memory above all).
    struct RemoveOnExit {
        std::vector<fs::path> paths;
        ~RemoveOnExit() {
            std::error_code ignored;
            for (const fs::path& path : paths) fs::remove_all(path, ignored);
        }
    } removeFolders{{www, dir}};
    benchrun::WriteContent(www / "big.bin", size);
    httpstub::Nginx first, second;
    std::string error;
    if (!first.Start(www, &error) || !second.Start(www, &error)) {
        std::fprintf(stderr, "download_bench: %s\n", error.c_str());
        return 1;
    }
    const fs::path bin = plat::ProgramDir();
    const std::string url1 = first.Url("/big.bin"), url2 = second.Url("/big.bin");
    if (!RunChild({(bin / "tamvex_makemeta").string(), "--file", (www / "big.bin").string(), "--out",
                   (www / "big.meta").string(), "--piece-length", "1048576", "--cdn", url1, "--cdn", url2})
             .ok) {
        return 1;
    }
    if (!WriteMetalink(www / "big.bin", {url1, url2}, 1 << 20, dir / "big.meta4")) {
        std::fprintf(stderr, "download_bench: cannot write the metalink\n");
        return 1;
    }
    setenv("PELMORA_ROOT", (dir / "root").c_str(), 1);

    auto rate = [&](const Result& r) { return r.ok && r.seconds > 0 ? mib / r.seconds : 0.0; };
    auto line = [&](const char* name, const Result& r) {
        std::printf("%-8s %8.1f MB/s  %6.2f s  cpu %6.2f s  peak %7ld KB\n", name, rate(r), r.seconds, r.cpu, r.peakKb);
    };
    const int rounds = static_cast<int>(args.Number(1, 3));
    std::vector<Result> tamvex, aria, ariaChecked, plain;
    bool verified = true;
    std::printf("size=%llu MiB rounds=%d\n", static_cast<unsigned long long>(mib), rounds);
    for (int round = 1; round <= rounds; ++round) {
        fs::remove_all(dir / "tamvex");
        fs::remove_all(dir / "aria2");
        fs::remove_all(dir / "aria2h");
        fs::remove_all(dir / "curl");
        fs::remove_all(dir / "root");
        tamvex.push_back(RunChild({(bin / "offline" / "tamvex_get").string(), "--quiet", first.Url("/big.meta"),
                                   (dir / "tamvex").string()}));
        const bool same = tamvex.back().ok && benchrun::SameFile(www / "big.bin", dir / "tamvex" / "big.bin");
        verified = verified && same;
        aria.push_back(RunChild({aria2, "-q", "-x8", "-s8", "-k1M", "--allow-overwrite=true", "-d",
                                 (dir / "aria2").string(), "-o", "big.bin", url1, url2}));
        ariaChecked.push_back(RunChild({aria2, "-q", "-x8", "-s8", "-k1M", "--allow-overwrite=true",
                                        "--realtime-chunk-checksum=true", "-d", (dir / "aria2h").string(), "-M",
                                        (dir / "big.meta4").string()}));
        fs::create_directories(dir / "curl");
        plain.push_back(RunChild({curl, "-s", "-o", (dir / "curl" / "big.bin").string(), url1}));
        std::printf("round %d verified=%s\n", round, same ? "yes" : "no");
        line("tamvex", tamvex.back());
        line("aria2c", aria.back());
        line("aria2c+h", ariaChecked.back());
        line("curl", plain.back());
    }
    // The median round of each by time (a failed run counts as the slowest).
    auto median = [](std::vector<Result> runs) {
        std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
            return std::make_pair(!a.ok, a.seconds) < std::make_pair(!b.ok, b.seconds);
        });
        return runs[runs.size() / 2];
    };
    const Result t = median(tamvex), a = median(aria), ah = median(ariaChecked), c = median(plain);
    std::printf("medians verified=%s\n", verified ? "yes" : "no");
    line("tamvex", t);
    line("aria2c", a);
    line("aria2c+h", ah);
    line("curl", c);
    // CPU medians on their own: a run's CPU time need not follow its time.
    auto cpuMedian = [](const std::vector<Result>& runs) {
        std::vector<double> cpu;
        for (const Result& r : runs) cpu.push_back(r.cpu);
        std::sort(cpu.begin(), cpu.end());
        return cpu[cpu.size() / 2];
    };
    const double tCpu = cpuMedian(tamvex), aCpu = cpuMedian(aria), ahCpu = cpuMedian(ariaChecked);
    std::printf("cpu medians tamvex=%.2f aria2c=%.2f aria2c+h=%.2f\n", tCpu, aCpu, ahCpu);
    std::printf("ratio=%.2f curl_ratio=%.2f cpu_ratio=%.2f cpu_checked_ratio=%.2f\n",
                rate(a) > 0 ? rate(t) / rate(a) : 0.0, rate(c) > 0 ? rate(t) / rate(c) : 0.0,
                tCpu > 0 ? aCpu / tCpu : 0.0, tCpu > 0 ? ahCpu / tCpu : 0.0);
    first.Stop();
    second.Stop();
    return verified ? 0 : 1;
}
