#include <iostream>

#include "WriterImpl.h"

namespace mesilo::Logger::Writer {

using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

ConsoleWriter::ConsoleWriter() : Utf8Writer(kConsole), locale_(DefaultLocale()) {}

void ConsoleWriter::SetLocale(const std::locale& locale) {
    ScopedLock<CriticalSection> guard(lock_);
    locale_ = locale;
    std::cout.imbue(locale);
    std::cerr.imbue(locale);
    std::wcout.imbue(locale);
    std::wcerr.imbue(locale);
}

bool ConsoleWriter::WriteText(Level::Type level, const char* head, size_t headLength, const char* text,
                              size_t textLength) {
    // Lines as severe as the error level or more go to standard error.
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

}  // namespace mesilo::Logger::Writer
