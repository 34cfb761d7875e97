// setup_bench: the setup manager's download and unpacking beside the
// system's programs, in the same run (best of several rounds each):
//  - DownloadFile of a file from a local nginx (64 KiB reads, one progress
//    post per read to a window pumped on the main thread) beside the curl
//    program, best of three; ratio = DownloadFile MB/s / curl MB/s, that is
//    curl time / DownloadFile time;
//  - an archive of 1,000 members unpacked by UnpackArchive beside the unzip
//    program, best of nine; ratio = unzip time / UnpackArchive time.
//
//   setup_bench [MiB]        (default 1024)
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "httpstub.h"
#include "pelmgr/Download.h"
#include "pelmgr/SetupSettings.h"
#include "pelmgr/UpdateList.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "plat/zip.h"
#include "toolargs/ToolArgs.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kProgress = 1126;
constexpr uint32_t kDone = plat::wm::kApp + 1;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool RunProgram(const std::vector<std::string>& argv) {
    httpstub::Child child;
    if (!child.Start(argv, false, false)) return false;
    std::optional<int> status = child.Wait(600000);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// DownloadFile on a worker thread; its progress posts are pumped here.
double TimeDownload(const std::string& url, const plat::confined::Folder& folder, uint64_t* posted, bool* ok) {
    uint64_t bytes = 0;
    const plat::Hwnd window = plat::CreateWindow(
        {"", "setup_bench", plat::kHwndMessage,
         [&bytes](plat::Hwnd, uint32_t message, uintptr_t word, intptr_t value) -> intptr_t {
             if (message == kProgress && word == 3) bytes += static_cast<uint64_t>(value);
             return 0;
         },
         nullptr});
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> result{false};
    std::thread worker([&] {
        plat::inet::Session session = pelmgr::MakeSetupSession();
        pelmgr::DownloadHooks hooks;
        hooks.written = [window](uint32_t n) { plat::PostMessage(window, kProgress, 3, n); };
        result = pelmgr::DownloadFile(session, folder, "out.bin", url, hooks);
        plat::PostMessage(window, kDone);
    });
    plat::Msg msg;
    while (plat::GetMessage(&msg)) {
        if (msg.message == kDone) break;
        plat::DispatchMessage(msg);
    }
    worker.join();
    const double t = Seconds(std::chrono::steady_clock::now() - start);
    plat::DestroyWindow(window);
    *posted = bytes;
    *ok = result;
    return t;
}

}  // namespace

const toolargs::Tool kTool{
    "setup_bench",
    "usage: setup_bench [MiB]\n"
    "The setup manager's download of MiB (default 1024) from a local nginx beside\n"
    "the curl program, and its unpacking of a 1000-member archive beside unzip.\n"
    "Prints ratio=<baseline time / ours> for each.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const uint64_t mib = args.Number(0, 1024);
    const uint64_t size = mib << 20;
    const fs::path dir = fs::temp_directory_path() / ("setup_bench." + std::to_string(plat::CurrentProcessId()));
    fs::create_directories(dir / "www" / "b" / "dist" / "pelsetup");
    fs::create_directories(dir / "root");
    setenv("PELMORA_ROOT", (dir / "root").c_str(), 1);
    // The loopback address passes the address check with the suffix ".0.0.1".
    plat::reg::SetString(plat::reg::kLocalMachine, pelmgr::kSettingsKey, pelmgr::kDomainSuffixesValue, ".0.0.1");
    plat::reg::SetDword(plat::reg::kLocalMachine, pelmgr::kSettingsKey, "AllowPlainHttp", 1);
    {
        std::ofstream(dir / "www" / "b" / "dist" / "pelsetup" / "big.bin", std::ios::binary);
        fs::resize_file(dir / "www" / "b" / "dist" / "pelsetup" / "big.bin", size);
    }
    auto fail = [&dir](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        fs::remove_all(dir);
        return 1;
    };
    httpstub::Nginx nginx;
    std::string error;
    if (!nginx.Start(dir / "www", &error)) return fail(("nginx: " + error).c_str());
    const std::string curl = httpstub::FindProgram("curl");
    const std::string unzip = httpstub::FindProgram("unzip");
    if (curl.empty() || unzip.empty()) return fail("curl or unzip is missing");
    const std::string url = nginx.Url("/b/dist/pelsetup/big.bin");
    fs::create_directories(dir / "dl");
    plat::confined::Folder folder = plat::confined::Folder::Open(dir / "dl");

    double bestOurs = 1e9, bestCurl = 1e9;
    for (int round = 0; round < 3; ++round) {
        uint64_t posted = 0;
        bool ok = false;
        const double t = TimeDownload(url, folder, &posted, &ok);
        if (!ok || posted != size || fs::file_size(dir / "dl" / "out.bin") != size) return fail("DownloadFile failed");
        bestOurs = std::min(bestOurs, t);
        fs::remove(dir / "dl" / "out.bin");

        const auto start = std::chrono::steady_clock::now();
        if (!RunProgram({curl, "-sS", "-o", (dir / "curl.bin").string(), url})) return fail("curl failed");
        bestCurl = std::min(bestCurl, Seconds(std::chrono::steady_clock::now() - start));
        fs::remove(dir / "curl.bin");
    }
    const double mbOurs = static_cast<double>(size) / 1e6 / bestOurs;
    const double mbCurl = static_cast<double>(size) / 1e6 / bestCurl;
    std::printf("download size=%llu MiB DownloadFile=%.1f MB/s curl=%.1f MB/s ratio=%.2f\n",
                static_cast<unsigned long long>(mib), mbOurs, mbCurl, mbOurs / mbCurl);

    // 1,000 members of 4 KiB in 10 folders.
    const fs::path archive = dir / "pack.zip";
    {
        auto writer = plat::zip::Writer::Create(archive);
        const std::string data = httpstub::PatternBytes(0, 4096);
        for (int i = 0; i < 1000; ++i) {
            writer->Add("d" + std::to_string(i % 10) + "/m" + std::to_string(i) + ".bin", data, {});
        }
        if (!writer->Close()) return fail("zip writer failed");
    }
    // More rounds than the download's: a round takes a tenth of a second,
    // and a busy machine's noise is of that order.
    double bestUnpack = 1e9, bestUnzip = 1e9;
    for (int round = 0; round < 9; ++round) {
        fs::remove_all(dir / "un");
        fs::create_directories(dir / "un");
        fs::copy_file(archive, dir / "un" / "pack.zip");
        plat::confined::Folder un = plat::confined::Folder::Open(dir / "un");
        auto start = std::chrono::steady_clock::now();
        if (!pelmgr::UnpackArchive(un, "pack.zip", {})) return fail("UnpackArchive failed");
        bestUnpack = std::min(bestUnpack, Seconds(std::chrono::steady_clock::now() - start));

        fs::remove_all(dir / "uz");
        fs::create_directories(dir / "uz");
        start = std::chrono::steady_clock::now();
        if (!RunProgram({unzip, "-q", "-o", archive.string(), "-d", (dir / "uz").string()})) return fail("unzip failed");
        bestUnzip = std::min(bestUnzip, Seconds(std::chrono::steady_clock::now() - start));
    }
    std::printf("unpack members=1000 UnpackArchive=%.3f s unzip=%.3f s ratio=%.2f\n", bestUnpack, bestUnzip,
                bestUnzip / bestUnpack);
    fs::remove_all(dir);
    return 0;
}
