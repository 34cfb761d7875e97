#include "pelmgr/SetupLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "plat/appendfile.h"
#include "plat/file.h"
#include "plat/localtime.h"
#include "plat/registry.h"

namespace pelmgr {

namespace {

struct LogState {
    std::mutex lock;  // one line at a time, so the size check and the write stay together
    bool enabled = false;
    uint8_t level = 0;
    bool echo = false;
    std::filesystem::path folder;
};

LogState& State() {
    static LogState state;
    return state;
}

constexpr size_t kMaxLine = 1024;

void WriteLine(LogState& state, const std::string& line) {
    const std::filesystem::path file = state.folder / kLogFileName;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(file, ec);
    const std::string bytes = line + "\r\n";
    if (!ec && size >= kLogResetSize) {
        plat::File out = plat::File::Open(file, plat::rawfile::kWrite, plat::rawfile::kCreateAlways);
        if (out) out.Write(bytes.data(), bytes.size());
    } else {
        plat::AppendFile out;
        if (out.Open(file.string())) out.Append(bytes.data(), bytes.size());
    }
    if (state.echo) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void LogStart(bool echo, uint32_t level, const std::filesystem::path& folder) {
    LogState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.echo = echo;
        state.level = static_cast<uint8_t>(level & 0xFF);
        state.enabled = true;
        state.folder = folder;
    }
    std::tm now{};
    plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &now);
    WriteLog(0, "===== Start [ %d-%d-%d, %d:%d:%d ] Level = %d =====", now.tm_year + 1900, now.tm_mon + 1,
             now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, static_cast<int>(level & 0xFF));
}

bool LogStartFromSettings(const std::filesystem::path& folder) {
    std::optional<uint32_t> level = plat::reg::GetDword(plat::reg::kLocalMachine, kLogSettingsKey, kLogValue);
    if (!level) return false;
    LogStart(true, *level, folder);
    return true;
}

void LogStop() {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.enabled = false;
    state.folder.clear();
}

void WriteLog(uint32_t level, const char* format, ...) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.enabled || (level & 0xFF) > state.level || state.folder.empty() || format == nullptr) return;
    char message[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (message[0] == '\0') return;
    std::string line = "[ozzoSetup]";
    line += message;
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    WriteLine(state, line);
}

}  // namespace pelmgr
