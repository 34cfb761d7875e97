// swarm_bench: one file (1 GiB, or the size in MiB given as argument) held
// by four local seeders and no CDN, fetched by one leecher, all on
// 127.0.0.1; first by Tamvex (tamvex_get seeders and leecher beside a
// crestpeer broker, a netchecker and the tracker tool), then in the same run
// by libtorrent (swarm_lt.py: four seeding sessions and one downloading
// session, uTP off). Prints each one's MB/s over its download (from the
// start of the download to its last piece; the Tamvex endpoint's start-up
// with the netchecker is not part of it), the whole leecher process's time,
// CPU and peak memory, then ratio = Tamvex MB/s / libtorrent MB/s (aim 1.0).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRun.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "toolargs/ToolArgs.h"

#ifndef SWARM_LT_SCRIPT
#error "SWARM_LT_SCRIPT names swarm_lt.py"
#endif

namespace {

namespace fs = std::filesystem;
using benchrun::Clock;

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kSeeders = 4;

struct Result {
    bool ok = false;
    double seconds = 0;      // the whole process
    double downloaded = 0;   // the download, as the process reports it
    double cpu = 0;
    long peakKb = 0;
};

// The number after "key=" in text, or 0.
double Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Starts argv with its output in `out` (and PELMORA_ROOT set when given);
// the child's id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& stateRoot) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!stateRoot.empty()) setenv("PELMORA_ROOT", stateRoot.c_str(), 1);
        if (!freopen(out.c_str(), "w", stdout)) _exit(126);
        dup2(fileno(stdout), 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs argv to its end with its output in `out` (and PELMORA_ROOT set when
// given); wall time, CPU time and peak memory of the child.
Result RunChild(const std::vector<std::string>& argv, const fs::path& out, const fs::path& stateRoot = {}) {
    Result r;
    const auto start = Clock::now();
    const benchrun::ChildEnd end = benchrun::WaitChild(Spawn(argv, out, stateRoot), start);
    if (!end.waited) return r;
    r.seconds = end.seconds;
    r.cpu = end.cpu;
    r.peakKb = end.peakKb;
    r.downloaded = Field(ReadAll(out), "seconds");
    r.ok = end.Succeeded() && r.downloaded > 0;
    if (!r.ok) {
        std::fprintf(stderr, "swarm_bench: %s ended with status %d:\n%s\n", argv[0].c_str(), end.status,
                     ReadAll(out).c_str());
    }
    return r;
}

// A helper process that runs until the bench is done with it, its output
// in a file.
class Tool {
public:
    Tool(const fs::path& out, const std::vector<std::string>& args, const fs::path& stateRoot = {})
        : m_out(out), m_pid(Spawn(args, out, stateRoot)) {
        if (m_pid < 0) std::fprintf(stderr, "swarm_bench: %s cannot be started\n", args[0].c_str());
    }
    ~Tool() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    std::string Output() const { return ReadAll(m_out); }
    // Waits until the output holds the text; false when the process ended
    // or the time ran out first.
    bool WaitFor(const std::string& text, int ms) const {
        for (int waited = 0; waited < ms; waited += 20) {
            if (Output().find(text) != std::string::npos) return true;
            if (m_pid <= 0 || waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Output().find(text) != std::string::npos) return true;
        std::fprintf(stderr, "swarm_bench: no \"%s\" from %s:\n%s\n", text.c_str(), m_out.c_str(), Output().c_str());
        return false;
    }
    // The text after "key=" up to the end of its word.
    std::string Word(const std::string& key) const {
        const std::string text = Output();
        const size_t at = text.find(key + "=");
        if (at == std::string::npos) return "";
        const size_t from = at + key.size() + 1;
        return text.substr(from, text.find_first_of(" \r\n", from) - from);
    }

private:
    fs::path m_out;
    mutable pid_t m_pid;
};

// The seeders share one copy of the file (they only read it).
bool Place(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error;
}

// Tamvex: broker, netchecker, tracker, four seeders, then the leecher.
Result RunTamvex(const fs::path& dir, const httpstub::Nginx& web) {
    const fs::path bin = plat::ProgramDir();
    Tool broker(dir / "crestpeer.out", {(bin / "crestpeer").string(), "--port", "0", "--control", "0"});
    if (!broker.WaitFor("control=", 10000)) return {};
    Tool netChecker(dir / "netchecker.out", {(bin / "netchecker").string(), "--port", "0", "--udp1", "0", "--udp2",
                                             "0", "--crestpeer", "127.0.0.1:" + broker.Word("port")});
    if (!netChecker.WaitFor("udp2=", 10000)) return {};
    const std::string netCheckerAddress = "127.0.0.1:" + netChecker.Word("port");
    Tool tracker(dir / "tracker.out", {(bin / "tracker").string(), "--port", "0", "--lb-port", "0"});
    if (!tracker.WaitFor("lb=", 10000)) return {};
    Tool meta(dir / "makemeta.out", {(bin / "tamvex_makemeta").string(), "--file", (dir / "www" / "big.bin").string(),
                                     "--out", (dir / "www" / "big.meta").string(), "--piece-length", "1048576", "--lb",
                                     "127.0.0.1:" + tracker.Word("lb")});
    if (!meta.WaitFor("pieces=", 60000)) return {};
    const std::string metaUrl = web.Url("/big.meta");

    std::vector<std::unique_ptr<Tool>> seeders;
    for (int i = 0; i < kSeeders; ++i) {
        const std::string name = "seed" + std::to_string(i);
        if (!Place(dir / "www" / "big.bin", dir / name / "big.bin")) return {};
        seeders.push_back(std::make_unique<Tool>(
            dir / (name + ".out"),
            std::vector<std::string>{(bin / "tamvex_get").string(), "--quiet", "--seed-only", "--stay", "--user",
                                     name, "--netchecker", netCheckerAddress, metaUrl, (dir / name).string()},
            dir / ("state-" + name)));
    }
    // Each seeder checks its whole copy before it serves.
    for (auto& seeder : seeders) {
        if (!seeder->WaitFor("result=", 600000)) return {};
    }
    return RunChild({(bin / "tamvex_get").string(), "--quiet", "--no-cdn", "--user", "leecher", "--netchecker",
                     netCheckerAddress, metaUrl, (dir / "tamvex").string()},
                    dir / "leecher.out", dir / "state-leecher");
}

// libtorrent: four seeding sessions in one process, the leecher in another.
Result RunLibtorrent(const fs::path& dir) {
    if (!Place(dir / "www" / "big.bin", dir / "lt-seed" / "big.bin")) return {};
    Tool seeders(dir / "lt-seed.out", {kPython, SWARM_LT_SCRIPT, "seed", (dir / "lt-seed" / "big.bin").string(),
                                       (dir / "big.torrent").string(), std::to_string(kSeeders)});
    if (!seeders.WaitFor("ports=", 600000)) return {};
    fs::create_directories(dir / "libtorrent");
    return RunChild({kPython, SWARM_LT_SCRIPT, "leech", (dir / "big.torrent").string(), (dir / "libtorrent").string(),
                     seeders.Word("ports")},
                    dir / "lt-leech.out");
}

}  // namespace

const toolargs::Tool kTool{
    "swarm_bench",
    "usage: swarm_bench [MiB]\n"
    "One file of MiB (default 1024) held by four local seeders, fetched by one\n"
    "leecher: first by Tamvex, then by libtorrent. Prints each one's MB/s, time,\n"
    "CPU and peak memory and ratio=<Tamvex MB/s / libtorrent MB/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const uint64_t mib = args.Number(0, 1024);
    if (std::system((std::string(kPython) + " -c 'import libtorrent' 2>/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "swarm_bench: %s with libtorrent is needed (scripts/deps/bench-swarm.txt)\n", kPython);
        return 1;
    }
    char pattern[] = "/tmp/swarm-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "www");
    benchrun::WriteContent(dir / "www" / "big.bin", mib << 20);
    httpstub::Nginx web;
    std::string error;
    if (!web.Start(dir / "www", &error)) {
        std::fprintf(stderr, "swarm_bench: %s\n", error.c_str());
        return 1;
    }

    const Result tamvex = RunTamvex(dir, web);
    const Result lt = RunLibtorrent(dir);
    const fs::path content = dir / "www" / "big.bin";
    const bool verified = tamvex.ok && lt.ok && benchrun::SameFile(content, dir / "tamvex" / "big.bin") &&
                          benchrun::SameFile(content, dir / "libtorrent" / "big.bin");

    auto rate = [&](const Result& r) { return r.ok ? mib / r.downloaded : 0.0; };
    auto line = [&](const char* name, const Result& r) {
        std::printf("%-10s %8.1f MB/s  download %6.2f s  process %6.2f s  cpu %6.2f s  peak %7ld KB\n", name, rate(r),
                    r.downloaded, r.seconds, r.cpu, r.peakKb);
    };
    std::printf("size=%llu MiB seeders=%d verified=%s\n", static_cast<unsigned long long>(mib), kSeeders,
                verified ? "yes" : "no");
    line("tamvex", tamvex);
    line("libtorrent", lt);
    std::printf("ratio=%.2f tamvex_peak_kb=%ld libtorrent_peak_kb=%ld\n", rate(lt) > 0 ? rate(tamvex) / rate(lt) : 0.0,
                tamvex.peakKb, lt.peakKb);
    web.Stop();
    fs::remove_all(dir);
    return verified ? 0 : 1;
}
