// Writes the same formatted lines (one integer and one short string each) to
// a file through mesilo and through spdlog, both flushing every line, and
// prints the ratio of their line rates: ratio=<mesilo lines/s / spdlog lines/s>.
//
// usage: mesilo_bench [lines]   (default 1000000)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mesilo/mesilo.h"
#include "toolargs/ToolArgs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t CountLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    size_t lines = 0;
    std::string line;
    while (std::getline(in, line)) ++lines;
    return lines;
}

// Each side keeps its logger and file open across rounds.
class MesiloSide {
public:
    explicit MesiloSide(const fs::path& path) : logger_(mesilo::Logger::Instance("bench")) {
        namespace Logger = mesilo::Logger;
        Logger::Writer::_THandle console = Logger::FindWriter(logger_, "");
        Logger::RemoveWriter(logger_, console);
        Logger::Writer::Release(console);
        file_ = Logger::Writer::Create(Logger::Writer::kFile);
        if (!Logger::Writer::File::OpenFile(file_, path.c_str())) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            std::exit(1);
        }
        Logger::AddWriter(logger_, "default", file_, false);
    }
    ~MesiloSide() {
        mesilo::Logger::RemoveWriter(logger_, file_);
        mesilo::Logger::Writer::Release(file_);  // closes the file
    }
    void Write(int from, int to) {
        for (int i = from; i < to; ++i) {
            mesilo::Logger::Printf(logger_, mesilo::Logger::Level::Error, "bench.cpp", 12, "line %d of %s\n", i,
                                   "bench");
        }
    }

private:
    mesilo::Logger::_THandle logger_;
    mesilo::Logger::Writer::_THandle file_ = nullptr;
};

class SpdlogSide {
public:
    explicit SpdlogSide(const fs::path& path)
        : logger_("bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true)) {
        // The same line shape as mesilo's head; flushed on every line as mesilo's file writer is.
        logger_.set_pattern("[%m/%d %H:%M:%S %-6l] %s:%# - %v");
        logger_.flush_on(spdlog::level::trace);
    }
    void Write(int from, int to) {
        const spdlog::source_loc where{"bench.cpp", 12, "main"};
        for (int i = from; i < to; ++i) logger_.log(where, spdlog::level::err, "line {} of {}", i, "bench");
    }

private:
    spdlog::logger logger_;
};

template <class Side>
double Timed(Side& side, int from, int to) {
    const auto start = Clock::now();
    side.Write(from, to);
    return Seconds(Clock::now() - start);
}

}  // namespace

const toolargs::Tool kTool{
    "mesilo_bench",
    "usage: mesilo_bench [LINES]\n"
    "Writes LINES formatted lines (default 1000000) to a file through mesilo and\n"
    "through spdlog, both flushing every line, and prints\n"
    "ratio=<mesilo lines/s / spdlog lines/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const int lines = static_cast<int>(args.Number(0, 1000000));
    const fs::path dir = fs::temp_directory_path() / ("mesilo_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const fs::path mesiloPath = dir / "mesilo.log";
    const fs::path spdlogPath = dir / "spdlog.log";

    // Both write in alternating rounds, each going first half of the time, so
    // that drift of the machine and the disk cache touches both alike.
    double mesiloSeconds = 0;
    double spdlogSeconds = 0;
    {
        MesiloSide mesiloSide(mesiloPath);
        SpdlogSide spdlogSide(spdlogPath);
        constexpr int kRounds = 10;
        for (int round = 0; round < kRounds; ++round) {
            const int from = static_cast<int>(static_cast<int64_t>(lines) * round / kRounds);
            const int to = static_cast<int>(static_cast<int64_t>(lines) * (round + 1) / kRounds);
            if (round % 2 == 0) {
                mesiloSeconds += Timed(mesiloSide, from, to);
                spdlogSeconds += Timed(spdlogSide, from, to);
            } else {
                spdlogSeconds += Timed(spdlogSide, from, to);
                mesiloSeconds += Timed(mesiloSide, from, to);
            }
        }
    }

    const size_t mesiloLines = CountLines(mesiloPath);
    const size_t spdlogLines = CountLines(spdlogPath);
    const auto mesiloSize = fs::file_size(mesiloPath);
    const auto spdlogSize = fs::file_size(spdlogPath);
    fs::remove_all(dir);
    if (mesiloLines != static_cast<size_t>(lines) || spdlogLines != static_cast<size_t>(lines)) {
        std::fprintf(stderr, "line counts differ: mesilo %zu, spdlog %zu, expected %d\n", mesiloLines, spdlogLines,
                     lines);
        return 1;
    }
    const double mesiloRate = lines / mesiloSeconds;
    const double spdlogRate = lines / spdlogSeconds;
    std::printf("mesilo: %d lines in %.3f s (%.0f lines/s, %ju bytes)\n", lines, mesiloSeconds, mesiloRate,
                static_cast<uintmax_t>(mesiloSize));
    std::printf("spdlog: %d lines in %.3f s (%.0f lines/s, %ju bytes)\n", lines, spdlogSeconds, spdlogRate,
                static_cast<uintmax_t>(spdlogSize));
    std::printf("ratio=%.3f\n", mesiloRate / spdlogRate);
    return 0;
}
