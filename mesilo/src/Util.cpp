#include "mesilo/Util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "OrbalHost.h"
#include "Text.h"
#include "mesilo/Errors.h"
#include "plat/localtime.h"

namespace mesilo {

uint32_t GetLastError() { return OrbalHost::GetLastError(); }

void SetLastError(uint32_t code) { OrbalHost::SetLastError(code); }

}  // namespace mesilo

namespace mesilo::Util {

namespace {

template <class C>
const C* BaseName(const C* path) {
    if (path == nullptr) return nullptr;
    const C* base = path;
    for (const C* p = path; *p != 0; ++p) {
        if (*p == C('/') || *p == C('\\')) base = p + 1;
    }
    return base;
}

}  // namespace

const char* GetBaseFileName(const char* path) { return BaseName(path); }

const char16_t* GetBaseFileName(const char16_t* path) { return BaseName(path); }

bool Localtime(std::tm* record, const int64_t* time) {
    if (record == nullptr) return false;
    const int64_t seconds = time != nullptr ? *time : static_cast<int64_t>(std::time(nullptr));
    return plat::LocalTime(seconds, record);
}

int vsnprintf(char* buffer, uint32_t size, const char* format, va_list args) {
    if (format == nullptr) return -1;
    if (buffer == nullptr || size == 0) return std::vsnprintf(nullptr, 0, format, args);
    return std::vsnprintf(buffer, size, format, args);
}

int snprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int vsnwprintf(char16_t* buffer, uint32_t size, const char16_t* format, va_list args) {
    if (format == nullptr) return -1;
    std::u16string text;
    const int n = detail::FormatWide(text, format, args);
    if (buffer != nullptr && size != 0) {
        const size_t count = n < 0 ? 0 : std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), count * sizeof(char16_t));
        buffer[count] = 0;
    }
    return n;
}

int snwprintf(char16_t* buffer, uint32_t size, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnwprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace mesilo::Util
