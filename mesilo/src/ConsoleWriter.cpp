#include <cstring>
#include <iostream>
#include <stdexcept>

#include "Text.h"
#include "WriterImpl.h"

namespace mesilo::Logger::Writer {

using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

std::locale DefaultLocale() {
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

std::locale MakeLocale(const char* name) {
    try {
        return std::locale(name);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("bad locale name");
    }
}

ConsoleWriter::ConsoleWriter() : Impl(kConsole, this), locale_(DefaultLocale()) {}

void ConsoleWriter::SetLocale(const std::locale& locale) {
    ScopedLock<CriticalSection> guard(lock_);
    locale_ = locale;
    std::cout.imbue(locale);
    std::cerr.imbue(locale);
    std::wcout.imbue(locale);
    std::wcerr.imbue(locale);
}

bool ConsoleWriter::WriteLocked(Level::Type level, const char* head, size_t headLength, const char* text,
                                size_t textLength) {
    // Lines more severe than or equal to the error level go to standard error.
    std::ostream& out = level > errorLevel_.load(std::memory_order_relaxed) ? std::cout : std::cerr;
    ScopedLock<CriticalSection> guard(lock_);
    if (head != nullptr) out.write(head, static_cast<std::streamsize>(headLength));
    if (text != nullptr) out.write(text, static_cast<std::streamsize>(textLength));
    if (out.fail()) {
        out.clear();
        return false;
    }
    return true;
}

bool ConsoleWriter::Write(int64_t, Level::Type level, const char*, int32_t, const char* head,
                          const char* text) {
    return WriteLocked(level, head, head ? std::strlen(head) : 0, text, text ? std::strlen(text) : 0);
}

bool ConsoleWriter::Write(int64_t, Level::Type level, const char16_t*, int32_t, const char16_t* head,
                          const char16_t* text) {
    std::string narrowHead, narrowText;
    if (head != nullptr) detail::AppendUtf8(narrowHead, head);
    if (text != nullptr) detail::AppendUtf8(narrowText, text);
    return WriteLocked(level, head ? narrowHead.data() : nullptr, narrowHead.size(),
                       text ? narrowText.data() : nullptr, narrowText.size());
}

}  // namespace mesilo::Logger::Writer
