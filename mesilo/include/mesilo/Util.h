// mesilo::Util: small text and time helpers. They report through their
// results only and never touch the last error.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <exception>

namespace mesilo::Util {

// The part after the last '/' or '\' (no copy); the whole text when it has
// neither; null for null.
const char* GetBaseFileName(const char* path);
const char16_t* GetBaseFileName(const char16_t* path);

// Local calendar time of `time` (seconds since 1970; null: now). False for a
// null record or a time that cannot be converted.
bool Localtime(std::tm* record, const int64_t* time);

// Formatting with truncation: the result is the length the complete text
// needs (negative when the format cannot be measured), whatever the size;
// with a buffer and a size, at most size - 1 characters and a terminator are
// written. A result of size or more means the text was cut.
// Wide forms take 16-bit text: %s, %ls and %c are 16-bit, %hs, %S, %hc narrow.
int snprintf(char* buffer, uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, uint32_t size, const char* format, va_list args);
int snwprintf(char16_t* buffer, uint32_t size, const char16_t* format, ...);
int vsnwprintf(char16_t* buffer, uint32_t size, const char16_t* format, va_list args);

// Thrown when a reference taken on a writer handle wraps to 0.
class RefHolderException : public std::exception {
public:
    const char* what() const noexcept override { return "RefHolderException"; }
};

}  // namespace mesilo::Util
