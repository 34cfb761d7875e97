// A caller-supplied writer that records what it is given, for the tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mesilo/mesilo.h"

namespace mesilo::test {

struct CapturedLine {
    Logger::Level::Type level = 0;
    bool fileNull = false;
    std::string file;
    int32_t line = 0;
    std::string head;
    std::string text;
};

struct CapturedWideLine {
    Logger::Level::Type level = 0;
    std::u16string file;
    int32_t line = 0;
    std::u16string head;
    std::u16string text;
};

class CaptureWriter : public Logger::Writer::IWriter {
public:
    void Destroy() override { ++destroyed; }
    bool Write(int64_t, Logger::Level::Type level, const char* file, int32_t line, const char* head,
               const char* text) override {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back({level, file == nullptr, file ? file : "", line, head ? head : "", text ? text : ""});
        return result;
    }
    bool Write(int64_t, Logger::Level::Type level, const char16_t* file, int32_t line, const char16_t* head,
               const char16_t* text) override {
        std::lock_guard<std::mutex> guard(mutex);
        wideLines.push_back({level, file ? file : u"", line, head ? head : u"", text ? text : u""});
        return result;
    }

    std::mutex mutex;
    std::vector<CapturedLine> lines;
    std::vector<CapturedWideLine> wideLines;
    bool result = true;
    int destroyed = 0;
};

// A CaptureWriter wrapped in a handle and attached to `logger` under `name`;
// detached and released on destruction.
class AttachedCapture {
public:
    AttachedCapture(Logger::_THandle logger, const char* name, int32_t subtype = 7)
        : logger_(logger), handle_(Logger::Writer::Create(subtype, &writer)) {
        Logger::AddWriter(logger_, name, handle_, false);
    }
    ~AttachedCapture() {
        Logger::RemoveWriter(logger_, handle_);
        Logger::Writer::Release(handle_);
    }
    AttachedCapture(const AttachedCapture&) = delete;
    AttachedCapture& operator=(const AttachedCapture&) = delete;

    Logger::Writer::_THandle handle() const { return handle_; }

    CaptureWriter writer;

private:
    Logger::_THandle logger_;
    Logger::Writer::_THandle handle_;
};

// Silences the default console writer of `logger` (writer bit 1, empty name).
inline void MuteConsole(Logger::_THandle logger) {
    Logger::Writer::_THandle console = Logger::FindWriter(logger, "");
    Logger::SetWriterLevelMask(logger, console, 0);
    Logger::Writer::Release(console);
}

}  // namespace mesilo::test
