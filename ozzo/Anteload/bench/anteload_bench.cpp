// anteload_bench: unpacking an advance-patch archive into a game folder,
// beside `unzip -P` on the same archive in the same run.
//
//   anteload_bench [entries] [KiB per entry]   (defaults 1000, 64)
//
// The archive's entries carry the traditional zip encryption, as the portal
// makes them. Ours is the engine's ExtractArchive with the file-hash cache:
// each member is deciphered, inflated and checked against its CRC-32 as it
// is written (no file is read back: the checked CRC is what the cache
// records), then the cache is saved. The baseline is Info-ZIP unzip, which
// checks the same CRCs, extracting the same archive into another folder.
// Each side's best of three rounds counts.
// ratio= is baseline time / our time (above 1 is faster than the baseline).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ALImpl.h"
#include "AnteloadArchive.h"
#include "httpstub.h"
#include "ozzopatch/FileHashCache.h"
#include "plat/paths.h"
#include "plat/zip.h"
#include "toolargs/ToolArgs.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "anteload_bench: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

const toolargs::Tool kTool{
    "anteload_bench",
    "usage: anteload_bench [ENTRIES] [KiB]\n"
    "Unpacks an enciphered advance-patch archive of ENTRIES entries (default 1000)\n"
    "of KiB each (64) into the hash cache, against Info-ZIP unzip extracting the\n"
    "same archive. Prints ratio=<unzip time / ours> (best of three each).\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const int entries = static_cast<int>(args.Number(0, 1000));
    const int kib = static_cast<int>(args.Number(1, 64));
    const std::string unzip = httpstub::FindProgram("unzip");
    if (unzip.empty()) Die("unzip is not installed (Debian package unzip)");

    const fs::path root = fs::temp_directory_path() / ("anteload_bench_" + std::to_string(::getpid()));
    fs::create_directories(root);
    setenv("PELMORA_ROOT", root.c_str(), 1);

    const std::string password = anteload::BuildArchivePassword("bench", 7, "bench", "BenchmarkKey-16b");
    const fs::path archive = root / "bench_7.pfile";
    {
        auto w = plat::zip::Writer::Create(archive);
        if (!w) Die("cannot write " + archive.string());
        plat::zip::Writer::MemberOptions options;
        options.password = password;
        std::string data(static_cast<size_t>(kib) * 1024, '\0');
        for (int i = 0; i < entries; ++i) {
            for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 131 + i * 7 + j / 977) & 0x7F);
            const std::string name = "data/d" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
            if (!w->Add(name, data, options)) Die("cannot add " + name);
        }
        if (!w->Close()) Die("cannot close the archive");
    }

    const fs::path ours = root / "ours";
    const fs::path theirs = root / "theirs";
    double best = 1e9;
    double baseline = 1e9;
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(ours);
        fs::create_directories(theirs);
        anteload::CALImpl& engine = anteload::Engine();
        engine.m_szRootFolder = ours.string();
        int result = 0;
        best = std::min(best, Seconds([&] {
                            ozzo::CFileHashCache cache;
                            result = engine.ExtractArchive(archive.string(), &password, &cache);
                            cache.Save("bench", (root / "cache").string());
                        }));
        if (result != 1) Die("ExtractArchive failed");
        // Started natively: the platform's process service reads paths as
        // Windows paths of the state root.
        const std::vector<std::string> command = {unzip, "-q", "-o", "-P", password, archive.string(), "-d",
                                                  theirs.string()};
        int code = -1;
        baseline = std::min(baseline, Seconds([&] { code = httpstub::RunProgram(command); }));
        if (code != 0) Die("unzip failed with " + std::to_string(code));
    }
    std::printf("ExtractArchive of %d entries x %d KiB (with cache) ours=%.3fs baseline(unzip -P)=%.3fs ratio=%.2f\n",
                entries, kib, best, baseline, baseline / best);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
