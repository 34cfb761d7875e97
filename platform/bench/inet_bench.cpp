// inet_bench: downloads 1 GiB from a local nginx through the inet service and
// through the curl program, alternately, and prints the throughput ratio
// (best run of each). The file is sparse, so the disk plays no part.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "httpstub.h"
#include "plat/inet.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint64_t kSize = 1ull << 30;
constexpr int kRuns = 3;

// `text` as one word of a shell line: the temporary folder's path may hold
// blanks and quotes.
std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double MegabytesPerSecond(double seconds) { return kSize / (1024.0 * 1024.0) / seconds; }

}  // namespace

const toolargs::Tool kTool{
    "inet_bench",
    "usage: inet_bench\n"
    "Downloads 1 GiB from a local nginx through the inet service and through the\n"
    "curl program, alternately, and prints ratio=<ours MB/s / curl MB/s> (best run\n"
    "of each).\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 0);
    std::string dir = (std::filesystem::temp_directory_path() / "inet-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::filesystem::path root = std::filesystem::path(dir) / "www";
    std::filesystem::create_directories(root);
    int fd = ::open((root / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
        std::perror("create 1 GiB file");
        return 1;
    }
    ::close(fd);

    int rc = 0;
    {
        httpstub::Nginx nginx;
        std::string why;
        if (!nginx.Start(root, &why)) {
            std::fprintf(stderr, "inet_bench: %s\n", why.c_str());
            std::filesystem::remove_all(dir);
            return 1;
        }
        std::string curl = httpstub::FindProgram("curl");
        if (curl.empty()) {
            std::fprintf(stderr, "inet_bench: the curl program is not installed\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        std::string url = nginx.Url("/big.bin");
        std::string command = ShellWord(curl) + " -s -f -o /dev/null " + ShellWord(url);
        plat::inet::Session session("inet_bench", plat::inet::Access::kDirect);

        // One untimed pass brings the file into the page cache for both.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "inet_bench: curl failed\n");
            rc = 1;
        }
        double bestInet = 1e30;
        double bestCurl = 1e30;
        for (int run = 0; rc == 0 && run < kRuns; ++run) {
            auto start = std::chrono::steady_clock::now();
            auto result = plat::inet::DownloadToFile(session, url, "/dev/null");
            double inetSeconds = Seconds(start);
            if (!result.ok || result.bytes != kSize) {
                std::fprintf(stderr, "inet_bench: inet download failed (ok %d, %llu bytes, error %u): %s\n", result.ok, static_cast<unsigned long long>(result.bytes), result.error, result.message.c_str());
                rc = 1;
                break;
            }
            start = std::chrono::steady_clock::now();
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "inet_bench: curl failed\n");
                rc = 1;
                break;
            }
            double curlSeconds = Seconds(start);
            std::printf("run %d: inet %.0f MB/s, curl %.0f MB/s\n", run + 1, MegabytesPerSecond(inetSeconds),
                        MegabytesPerSecond(curlSeconds));
            bestInet = std::min(bestInet, inetSeconds);
            bestCurl = std::min(bestCurl, curlSeconds);
        }
        if (rc == 0) {
            double inetRate = MegabytesPerSecond(bestInet);
            double curlRate = MegabytesPerSecond(bestCurl);
            std::printf("inet=%.0f MB/s curl=%.0f MB/s ratio=%.3f\n", inetRate, curlRate, inetRate / curlRate);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
