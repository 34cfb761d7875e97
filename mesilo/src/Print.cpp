// Print operations of mesilo::Logger: the line head and the hand-over to writers.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Export.h"
#include "LoggerImpl.h"
#include "Text.h"
#include "mesilo/Util.h"

namespace mesilo::detail {

const Logger::ZxLogger* g_printDiag = nullptr;

namespace {
const DiagnosticBinding g_printDiagBinding(g_printDiag, __FILE__, u"" __FILE__);
}  // namespace

}  // namespace mesilo::detail

namespace mesilo::Logger {

using detail::g_printDiag;
using detail::RunExport;

namespace {

// Which writers of a logger receive a line, beside its level mask.
struct Audience {
    enum class Kind { kAll, kTagged, kWriterMask } kind;
    uint32_t bits;

    bool Receives(const WriterEntry& e, Level::Type level) const {
        if ((level & e.levelMask) == 0) return false;
        switch (kind) {
        case Kind::kTagged:
            return e.tagMask == 0 || (e.tagMask & bits) != 0;
        case Kind::kWriterMask:
            return (e.writerBit & bits) != 0;
        default:
            return true;
        }
    }
};

const char* LevelNameOf(Level::Type level) {
    switch (level) {
    case Level::NONE: return "NONE  ";
    case Level::Fatal: return "Fatal ";
    case Level::Except: return "Except";
    case Level::Error: return "Error ";
    case Level::Warn: return "Warn  ";
    case Level::Info: return "Info  ";
    case Level::Debug: return "Debug ";
    case Level::Detail: return "Detail";
    case Level::Trace: return "Trace ";
    default: return "????  ";
    }
}

// The time part "[MM/DD hh:mm:ss " of the head for `now`. Converting to local
// time is the costly step, so each thread keeps the last second it converted.
void TimePart(int64_t now, char out[16]) {
    thread_local int64_t cachedSecond = INT64_MIN;
    thread_local char cached[16];
    if (now != cachedSecond) {
        std::tm tm{};
        if (!Util::Localtime(&tm, &now)) tm = std::tm{};
        const int fields[5] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        static constexpr char kSeparators[5] = {'/', ' ', ':', ':', ' '};
        char* p = cached;
        *p++ = '[';
        for (int i = 0; i < 5; ++i) {
            const int v = fields[i] < 0 ? 0 : fields[i] % 100;
            *p++ = static_cast<char>('0' + v / 10);
            *p++ = static_cast<char>('0' + v % 10);
            *p++ = kSeparators[i];
        }
        cachedSecond = now;
    }
    std::memcpy(out, cached, 16);
}

// ":line" into `out`; returns its length.
int FormatLineNumber(int32_t line, char out[16]) {
    char digits[12];
    int n = 0;
    for (uint32_t v = static_cast<uint32_t>(line); v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    out[0] = ':';
    for (int i = 0; i < n; ++i) out[1 + i] = digits[n - 1 - i];
    return n + 1;
}

// FormatLogLineHead: "[MM/DD hh:mm:ss Level ] " (24 characters), then the
// file as given, ":line" when line > 0, and " - ". Built on the stack unless
// the file name is very long.
template <class C>
class LineHead {
public:
    void Build(int64_t now, Level::Type level, const C* file, int32_t line) {
        size_t fileLength = 0;
        if (file != nullptr) {
            while (file[fileLength] != 0) ++fileLength;
        }
        char number[16];
        const int numberLength = line > 0 ? FormatLineNumber(line, number) : 0;
        const size_t length = 24 + fileLength + numberLength + 3;
        C* out = fixed_;
        if (length + 1 > sizeof fixed_ / sizeof(C)) {
            spill_.resize(length + 1);
            out = spill_.data();
        }
        text_ = out;
        char time[16];
        TimePart(now, time);
        out = std::copy(time, time + 16, out);
        const char* name = LevelNameOf(level);
        out = std::copy(name, name + 6, out);
        *out++ = C(']');
        *out++ = C(' ');
        out = std::copy(file, file + fileLength, out);
        out = std::copy(number, number + numberLength, out);
        *out++ = C(' ');
        *out++ = C('-');
        *out++ = C(' ');
        *out = 0;
    }
    const C* c_str() const { return text_; }

private:
    C fixed_[160];
    std::basic_string<C> spill_;
    const C* text_ = nullptr;
};

template <class C>
bool PrintLine(_THandle logger, Level::Type level, Audience audience, const C* file, int32_t line, const C* text) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    SharedHold hold(logger->lock);
    if (logger->level < level) return true;
    LineHead<C> head;
    bool built = false;
    bool result = true;
    for (const WriterEntry& e : logger->writers) {
        if (!audience.Receives(e, level)) continue;
        if (!built) {
            head.Build(now, level, file, line);
            built = true;
        }
        if (!e.writer.writer()->Write(now, level, file, line, head.c_str(), text)) result = false;
    }
    return result;
}

// Messages are cut to 511 characters; up to 127 need no allocation.
constexpr int kSmallText = 128;
constexpr int kMaxText = 512;

int Format(char* buffer, uint32_t size, const char* format, va_list args) {
    return Util::vsnprintf(buffer, size, format, args);
}
int Format(char16_t* buffer, uint32_t size, const char16_t* format, va_list args) {
    return Util::vsnwprintf(buffer, size, format, args);
}

template <class C>
bool PrintFormatted(_THandle logger, Level::Type level, Audience audience, const C* file, int32_t line,
                    const C* format, va_list args) {
    C small[kSmallText];
    va_list again;
    va_copy(again, args);
    const int n = Format(small, kSmallText, format, args);
    std::unique_ptr<C[]> large;
    const C* text = small;
    if (n < 0) {
        text = format;  // a format the formatter refuses is delivered as it stands
    } else if (n >= kSmallText) {
        const int size = n >= kMaxText ? kMaxText : n + 1;
        large.reset(new (std::nothrow) C[size]);
        if (large) {
            Format(large.get(), size, format, again);
            text = large.get();
        }
    }
    va_end(again);
    return PrintLine(logger, level, audience, file, line, text);
}

template <class C>
bool PrintOf(int32_t checkLine, _THandle logger, Level::Type level, Audience audience, const C* file,
             int32_t line, const C* text) {
    return RunExport(g_printDiag, checkLine, logger != nullptr && text != nullptr, false,
                     [&] { return PrintLine(logger, level, audience, file, line, text); });
}

template <class C>
bool PrintfOf(int32_t checkLine, _THandle logger, Level::Type level, Audience audience, const C* file,
              int32_t line, const C* format, va_list args) {
    return RunExport(g_printDiag, checkLine, logger != nullptr && format != nullptr, false,
                     [&] { return PrintFormatted(logger, level, audience, file, line, format, args); });
}

constexpr Audience kEveryWriter{Audience::Kind::kAll, 0};
Audience Tagged(uint32_t tags) { return {Audience::Kind::kTagged, tags}; }
Audience ToWriters(uint32_t mask) { return {Audience::Kind::kWriterMask, mask}; }

}  // namespace

bool Print(_THandle logger, Level::Type level, const char* file, int32_t line, const char* text) {
    return PrintOf(__LINE__, logger, level, kEveryWriter, file, line, text);
}
bool Print(_THandle logger, Level::Type level, const char16_t* file, int32_t line, const char16_t* text) {
    return PrintOf(__LINE__, logger, level, kEveryWriter, file, line, text);
}

bool PrintTagged(_THandle logger, Level::Type level, uint32_t tags, const char* file, int32_t line,
                 const char* text) {
    return PrintOf(__LINE__, logger, level, Tagged(tags), file, line, text);
}
bool PrintTagged(_THandle logger, Level::Type level, uint32_t tags, const char16_t* file, int32_t line,
                 const char16_t* text) {
    return PrintOf(__LINE__, logger, level, Tagged(tags), file, line, text);
}

bool PrintToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char* file, int32_t line,
                   const char* text) {
    return PrintOf(__LINE__, logger, level, ToWriters(writerMask), file, line, text);
}
bool PrintToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char16_t* file, int32_t line,
                   const char16_t* text) {
    return PrintOf(__LINE__, logger, level, ToWriters(writerMask), file, line, text);
}

#define MESILO_PRINTF_BODY(audience)                                                        \
    va_list args;                                                                           \
    va_start(args, format);                                                                 \
    const bool ok = PrintfOf(__LINE__, logger, level, (audience), file, line, format, args); \
    va_end(args);                                                                           \
    return ok

bool Printf(_THandle logger, Level::Type level, const char* file, int32_t line, const char* format, ...) {
    MESILO_PRINTF_BODY(kEveryWriter);
}
bool Printf(_THandle logger, Level::Type level, const char16_t* file, int32_t line, const char16_t* format, ...) {
    MESILO_PRINTF_BODY(kEveryWriter);
}
bool PrintfTagged(_THandle logger, Level::Type level, uint32_t tags, const char* file, int32_t line,
                  const char* format, ...) {
    MESILO_PRINTF_BODY(Tagged(tags));
}
bool PrintfTagged(_THandle logger, Level::Type level, uint32_t tags, const char16_t* file, int32_t line,
                  const char16_t* format, ...) {
    MESILO_PRINTF_BODY(Tagged(tags));
}
bool PrintfToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char* file, int32_t line,
                    const char* format, ...) {
    MESILO_PRINTF_BODY(ToWriters(writerMask));
}
bool PrintfToWriter(_THandle logger, Level::Type level, uint32_t writerMask, const char16_t* file, int32_t line,
                    const char16_t* format, ...) {
    MESILO_PRINTF_BODY(ToWriters(writerMask));
}

#undef MESILO_PRINTF_BODY

}  // namespace mesilo::Logger
