// The objects behind writer handles.
//
// Lock order: a logger's lock is taken before a writer's lock (prints call
// writers under the logger's shared lock); a writer never calls back into a
// logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <locale>
#include <memory>
#include <string>

#include "OrbalCore/Threading.h"
#include "plat/appendfile.h"
#include "mesilo/LoggerWriter.h"

namespace mesilo::Logger::Writer {

// A handle: reference count, subtype and the IWriter that does the writing.
class Impl {
public:
    Impl(int32_t subtype, IWriter* writer) : refCount(1), subtype(subtype), writer(writer) {}
    virtual ~Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    volatile int32_t refCount;
    const int32_t subtype;
    IWriter* const writer;
};

// Base of the library's own writers: both forms of Write reach WriteText
// with UTF-8 text (wide text is converted, unpaired surrogates become U+FFFD).
class Utf8Writer : public IWriter, public Impl {
public:
    explicit Utf8Writer(int32_t subtype) : Impl(subtype, this) {}

    void Destroy() override {}
    bool Write(int64_t time, Level::Type level, const char* file, int32_t line, const char* head,
               const char* text) override;
    bool Write(int64_t time, Level::Type level, const char16_t* file, int32_t line, const char16_t* head,
               const char16_t* text) override;

protected:
    // `head` and `text` may be null (then their length is 0).
    virtual bool WriteText(Level::Type level, const char* head, size_t headLength, const char* text,
                           size_t textLength) = 0;
};

// Writes to the standard output or error streams. Wide text goes through the
// narrow streams, so the two never fight over the orientation of one C stream.
class ConsoleWriter final : public Utf8Writer {
public:
    ConsoleWriter();

    void SetLocale(const std::locale& locale);
    void SetCErrLevel(Level::Type level) { errorLevel_.store(level, std::memory_order_relaxed); }

private:
    bool WriteText(Level::Type level, const char* head, size_t headLength, const char* text,
                   size_t textLength) override;

    OrbalCore::Threading::CriticalSection lock_{4000};
    std::locale locale_;
    std::atomic<Level::Type> errorLevel_{Level::Error};
};

// Appends lines to one file, each line (head and text) in one write, so a
// line is in the file when Write returns and lines of several writers or
// processes sharing the file never interleave. Text is stored as UTF-8, the
// encoding of every narrow text in this system; the locale is kept for the
// interface's sake and does not change the bytes.
class FileWriter final : public Utf8Writer {
public:
    FileWriter();

    void SetLocale(const std::locale& locale);
    // 0 on success, else the mesilo error code; the current file stays on failure.
    uint32_t OpenFile(const std::string& path);

private:
    bool WriteText(Level::Type level, const char* head, size_t headLength, const char* text,
                   size_t textLength) override;

    OrbalCore::Threading::CriticalSection lock_{4000};
    std::locale locale_;
    std::string path_;
    std::unique_ptr<plat::AppendFile> file_;
};

// The environment's default locale, or the classic one when the environment
// names a locale this machine lacks.
std::locale DefaultLocale();
// A locale from `name`; an unknown name throws std::runtime_error("bad locale name").
std::locale MakeLocale(const char* name);

// Drops one reference; at 0 calls the writer's Destroy and frees the handle.
int32_t ReleaseHandle(Impl* handle);

}  // namespace mesilo::Logger::Writer
