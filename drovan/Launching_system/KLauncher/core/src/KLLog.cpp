#include "klcore/KLLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "plat/localtime.h"
#include "plat/paths.h"

namespace kl {
namespace {

std::mutex g_lock;      // guards g_path and serialises the appends
std::string g_path;     // local path of the log file

constexpr size_t kMaxMessage = 2047;

std::tm Now() {
    std::tm tm{};
    plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &tm);
    return tm;
}

}  // namespace

int OpenLog(const std::string& folder, bool storeLog) {
    std::tm tm = Now();
    char name[64];
    if (storeLog) {
        std::snprintf(name, sizeof name, "drovanlog_%04d%02d%02d%02d%02d%02d.txt", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(name, sizeof name, "drovanlog.txt");
    }
    // The launcher's own "%temp%\drovan": a host path.
    std::string path = (plat::ResolvePath(folder) / name).string();
    std::lock_guard<std::mutex> hold(g_lock);
    g_path = path;
    if (!storeLog) {
        // On Windows each start overwrites the log; here the previous start's
        // log is kept as "drovanlog.txt.1" so a failed run can still be read.
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) std::filesystem::rename(path, path + ".1", ec);
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return -1;
    return std::fclose(f);
}

int WriteLog(const char* format, ...) {
    // Per-call buffers: callers on several threads never share them.
    char message[kMaxMessage + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::tm tm = Now();
    std::string line(16 + kMaxMessage, '\0');
    int n = std::snprintf(line.data(), line.size(), "[%02d:%02d:%02d] %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                          message);
    if (n < 0) return 0;
    line.resize(static_cast<size_t>(n) < line.size() ? static_cast<size_t>(n) : line.size() - 1);

    std::lock_guard<std::mutex> hold(g_lock);
    if (g_path.empty()) return 0;
    std::FILE* f = std::fopen(g_path.c_str(), "a+");
    if (f == nullptr) return 0;
    std::fwrite(line.data(), 1, line.size(), f);
    return std::fclose(f);
}

std::string LogPath() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_path;
}

void ResetLog() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_path.clear();
}

}  // namespace kl
