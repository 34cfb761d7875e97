// zip_bench [MiB] [members]: extracts one generated archive with the zip
// service and with Debian's unzip in the same run and prints
// ratio=<ours MB/s / unzip MB/s>. The archive (default 1 GiB of data in
// 2,000 members over 20 folders, deflated at level 1 to about half) is made
// in a temporary folder at run time and removed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "plat/zip.h"
#include "toolargs/ToolArgs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Letters from a 16-symbol alphabet in a pseudo-random order: deflate
// halves them, much like game data that is partly compressed already.
class Generator {
public:
    explicit Generator(uint64_t seed) : x_(seed | 1) {}
    size_t Fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 7;
            x_ ^= x_ << 17;
            out[i] = static_cast<uint8_t>('a' + (x_ & 15));
        }
        return n;
    }

private:
    uint64_t x_;
};

// `text` as one word of a shell line: the temporary folder's path may hold
// blanks and quotes.
std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

const toolargs::Tool kTool{
    "zip_bench",
    "usage: zip_bench [MiB] [MEMBERS]\n"
    "Extracts one generated archive (default 1024 MiB of data in 2000 members)\n"
    "with the zip service and with Debian's unzip in the same run and prints\n"
    "ratio=<ours MB/s / unzip MB/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const uint64_t mib = args.Number(0, 1024);
    const uint64_t members = args.Number(1, 2000);
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
        return toolargs::Fail(kTool, "Debian's unzip is needed as the baseline");
    }
    std::string pattern = (fs::temp_directory_path() / "pelmora-zip-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path work = pattern;
    const fs::path archive = work / "bench.zip";
    const uint64_t memberSize = mib * 1024 * 1024 / members;
    const uint64_t total = memberSize * members;

    auto t0 = Clock::now();
    {
        auto writer = plat::zip::Writer::Create(archive);
        if (!writer) return 1;
        plat::zip::Writer::MemberOptions o;
        o.level = 1;
        for (uint64_t i = 0; i < members; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "Data%02llu/file%05llu.bin", static_cast<unsigned long long>(i % 20),
                          static_cast<unsigned long long>(i));
            Generator g(i + 1);
            uint64_t left = memberSize;
            writer->AddStream(name, [&](uint8_t* buf, size_t cap) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(cap, left));
                left -= n;
                return g.Fill(buf, n);
            }, o);
        }
        if (!writer->Close()) return 1;
    }
    std::printf("archive: %llu members, %.1f MiB of data, %.1f MiB on disk, made in %.1f s\n",
                static_cast<unsigned long long>(members), total / 1048576.0,
                fs::file_size(archive) / 1048576.0, Seconds(t0, Clock::now()));

    auto runOurs = [&](const fs::path& out) {
        fs::create_directories(out);
        auto start = Clock::now();
        auto reader = plat::zip::Reader::Open(archive);
        auto folder = plat::confined::Folder::Open(out);
        if (!reader || !folder) return -1.0;
        auto result = reader->ExtractAll(folder, {});
        if (result.error != plat::zip::Error::kNone || result.extracted != members) return -1.0;
        return Seconds(start, Clock::now());
    };
    auto runUnzip = [&](const fs::path& out) {
        fs::create_directories(out);
        const std::string cmd = "unzip -qq -o " + ShellWord(archive.string()) + " -d " + ShellWord(out.string());
        auto start = Clock::now();
        if (std::system(cmd.c_str()) != 0) return -1.0;
        return Seconds(start, Clock::now());
    };

    // Alternate the two, best of three each, with a fresh output folder
    // every time (removal is not timed).
    double ours = 1e30, unzip = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double u = runUnzip(work / "unzip");
        fs::remove_all(work / "unzip");
        const double o = runOurs(work / "ours");
        fs::remove_all(work / "ours");
        if (u < 0 || o < 0) {
            std::fprintf(stderr, "zip_bench: an extraction failed\n");
            fs::remove_all(work);
            return 1;
        }
        unzip = std::min(unzip, u);
        ours = std::min(ours, o);
    }
    fs::remove_all(work);
    const double oursRate = total / 1e6 / ours, unzipRate = total / 1e6 / unzip;
    std::printf("ours:  %.1f MB/s (%.2f s)\nunzip: %.1f MB/s (%.2f s)\nratio=%.2f\n", oursRate, ours, unzipRate, unzip,
                oursRate / unzipRate);
    return 0;
}
