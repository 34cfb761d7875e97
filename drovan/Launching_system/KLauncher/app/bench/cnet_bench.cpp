// cnet_bench: 1 GiB from a local nginx, fetched by the launcher's CNet, by
// the shared downloader's resumable DownloadHttp and by the curl program in
// the same run (best of three each); prints one line per downloader with
// its speed, curl's and ratio=<downloader MB/s / curl MB/s>.
//
//   cnet_bench [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "httpstub.h"
#include "klapp/Download.h"
#include "klcore/KLSettings.h"
#include "plat/checkedfetch.h"
#include "plat/registry.h"
#include "sxdl/Download.h"
#include "plat/process.h"
#include "toolargs/ToolArgs.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const toolargs::Tool kTool{
    "cnet_bench",
    "usage: cnet_bench [MiB]\n"
    "MiB (default 1024) from a local nginx, fetched by the launcher's CNet, by the\n"
    "shared downloader and by the curl program (best of three each). Prints each\n"
    "one's speed and ratio=<downloader MB/s / curl MB/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const uint64_t mib = args.Number(0, 1024);
    const uint64_t bytes = mib << 20;
    const fs::path dir = fs::temp_directory_path() / ("cnet_bench." + std::to_string(plat::CurrentProcessId()));
    fs::create_directories(dir / "www");
    // A state root of its own, where the launcher's allow-list takes the
    // loopback nginx over plain http.
    setenv("PELMORA_ROOT", (dir / "root").c_str(), 1);
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, "127.0.0.1");
    plat::reg::SetDword(plat::reg::kLocalMachine, kl::kSettingsKey, plat::fetch::kAllowPlainHttpValue, 1);
    {
        std::ofstream(dir / "www" / "big.bin", std::ios::binary);
        fs::resize_file(dir / "www" / "big.bin", bytes);  // sparse: no disk needed on the server side
    }
    httpstub::Nginx nginx;
    std::string error;
    if (!nginx.Start(dir / "www", &error)) {
        std::fprintf(stderr, "nginx: %s\n", error.c_str());
        fs::remove_all(dir);
        return 1;
    }
    const std::string url = nginx.Url("/big.bin");
    const std::string curl = httpstub::FindProgram("curl");
    if (curl.empty()) {
        std::fprintf(stderr, "curl is missing\n");
        fs::remove_all(dir);
        return 1;
    }
    const fs::path out = dir / "out.bin";
    double bestNet = 1e9, bestHttp = 1e9, bestCurl = 1e9;
    for (int round = 0; round < 3; ++round) {
        kl::I_Download* net = kl::CreateDownloader(0, {}, nullptr);
        net->Open("cnet_bench");
        auto start = std::chrono::steady_clock::now();
        const int rc = net->DownloadUrl(out.string(), url, 0);
        const double t = Seconds(std::chrono::steady_clock::now() - start);
        net->Release();
        if (rc != 0 || fs::file_size(out) != bytes) {
            std::fprintf(stderr, "CNet failed: %d\n", rc);
            fs::remove_all(dir);
            return 1;
        }
        bestNet = std::min(bestNet, t);
        fs::remove(out);

        // The resumable form: a HEAD-like query for the server's time, the
        // work file named after it, then the move onto the target.
        sxdl::I_Download* shared = sxdl::CreateDownload(0, nullptr, 0, nullptr);
        shared->ConnectHttp("cnet_bench", "127.0.0.1", "", "", nginx.port());
        start = std::chrono::steady_clock::now();
        const int httpRc = shared->DownloadHttp(out.string().c_str(), url.c_str(), 0);
        const double h = Seconds(std::chrono::steady_clock::now() - start);
        shared->Release();
        std::error_code sizeEc;
        if (httpRc != 0 || fs::file_size(out, sizeEc) != bytes) {
            std::fprintf(stderr, "DownloadHttp failed: %d\n", httpRc);
            fs::remove_all(dir);
            return 1;
        }
        bestHttp = std::min(bestHttp, h);
        fs::remove(out);

        // The system program, started directly (its path is not one of ours).
        httpstub::Child child;
        start = std::chrono::steady_clock::now();
        const bool started = child.Start({curl, "-sS", "-o", out.string(), url}, false, false);
        while (started && child.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double c = Seconds(std::chrono::steady_clock::now() - start);
        std::error_code ec;
        if (!started || fs::file_size(out, ec) != bytes) {
            std::fprintf(stderr, "curl failed\n");
            fs::remove_all(dir);
            return 1;
        }
        bestCurl = std::min(bestCurl, c);
        fs::remove(out);
    }
    const double mbNet = static_cast<double>(bytes) / 1e6 / bestNet;
    const double mbCurl = static_cast<double>(bytes) / 1e6 / bestCurl;
    const double mbHttp = static_cast<double>(bytes) / 1e6 / bestHttp;
    std::printf("size=%llu MiB CNet=%.1f MB/s curl=%.1f MB/s ratio=%.2f\n", static_cast<unsigned long long>(mib), mbNet,
                mbCurl, mbNet / mbCurl);
    std::printf("size=%llu MiB DownloadHttp=%.1f MB/s curl=%.1f MB/s ratio=%.2f\n",
                static_cast<unsigned long long>(mib), mbHttp, mbCurl, mbHttp / mbCurl);
    fs::remove_all(dir);
    return 0;
}
