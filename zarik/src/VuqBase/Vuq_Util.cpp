#include "VuqBase/Vuq_Util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "VuqBase/Vuq_Utf.h"
#include "plat/paths.h"

namespace Vuq::Util {

char* StrRChr(char* text, int character) { return std::strrchr(text, character); }

const char* StrRChr(const char* text, int character) { return std::strrchr(text, character); }

const char16_t* WcsRChr(const char16_t* text, char16_t character) {
    const char16_t* found = nullptr;
    for (; *text != 0; ++text) {
        if (*text == character) found = text;
    }
    return character == 0 ? text : found;
}

char16_t* WcsRChr(char16_t* text, char16_t character) {
    return const_cast<char16_t*>(WcsRChr(static_cast<const char16_t*>(text), character));
}

int FormatStringV(char* buffer, int size, const char* format, va_list args) {
    if (buffer == nullptr || size <= 0) return -1;
    int n = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    if (n < 0 || n >= size) {
        buffer[0] = 0;
        return -1;
    }
    return n;
}

int FormatString(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatStringV(buffer, size, format, args);
    va_end(args);
    return n;
}

bool IsWindowsNT() { return true; }

bool IsWindowsXPSP2() { return false; }

bool IsIPv4Address(const char* text) {
    if (text == nullptr) return false;
    size_t length = std::strlen(text);
    if (length >= 16) return false;
    int dots = 0;
    int groupDigits = 0;
    int groupValue = 0;
    for (size_t i = 0; i <= length; ++i) {
        char c = text[i];
        if (c == '.' || c == 0) {
            if (groupDigits == 0 || groupValue > 255) return false;
            if (c == '.') ++dots;
            groupDigits = 0;
            groupValue = 0;
        } else if (c >= '0' && c <= '9') {
            ++groupDigits;
            groupValue = groupValue * 10 + (c - '0');
            if (groupValue > 256) groupValue = 256;  // only "above 255" matters
        } else {
            return false;
        }
    }
    return dots == 3;
}

bool IsPrivateIPv4Address(const char* text) {
    if (text == nullptr) return false;
    if (std::strncmp(text, "10.", 3) == 0) return true;
    if (std::strncmp(text, "172.", 4) == 0) {
        int second = std::atoi(GetToken(text, ".", 1).c_str());
        return second >= 16 && second <= 31;
    }
    return std::strncmp(text, "192.168.", 8) == 0;
}

std::string GetToken(const char* text, const char* delimiters, int index) {
    if (text == nullptr || *text == 0 || index < 0) return std::string();
    if (delimiters == nullptr) delimiters = "";
    int current = 0;
    const char* start = text;
    for (const char* p = text;; ++p) {
        bool end = *p == 0;
        if (end || std::strchr(delimiters, *p) != nullptr) {
            if (current == index) return std::string(start, static_cast<size_t>(p - start));
            if (end) return std::string();
            ++current;
            start = p + 1;
        }
    }
}

std::u16string GetModuleFileDir() { return Vuq::Utf8ToWide(GetModuleFileDirA().c_str()); }

std::string GetModuleFileDirA() { return plat::ProgramDir().string(); }

bool CreateDirectoryTree(const char* path) {
    if (path == nullptr || *path == 0) return false;
    std::string normal(path);
    for (char& c : normal) {
        if (c == '\\') c = '/';
    }
    // Walk the prefixes one separator at a time, creating what is missing.
    size_t position = normal.find('/', normal[0] == '/' ? 1 : 0);
    for (;;) {
        std::string prefix = normal.substr(0, position);
        if (!prefix.empty()) {
            std::error_code ec;
            if (!std::filesystem::exists(prefix, ec)) {
                if (ec && ec != std::errc::no_such_file_or_directory) return false;
                if (!std::filesystem::create_directory(prefix, ec) && !std::filesystem::exists(prefix)) return false;
            }
        }
        if (position == std::string::npos) return true;
        position = normal.find('/', position + 1);
    }
}

bool CreateDirectoryTree(const char16_t* path) {
    if (path == nullptr) return false;
    return CreateDirectoryTree(Vuq::WideToUtf8(path).c_str());
}

}  // namespace Vuq::Util

#if defined(VUQ_VARIANT_TAMVEX)
std::string Vuq::ToHexString(const void* bytes, int length) {
    if (bytes == nullptr) return {};
    const auto* in = static_cast<const unsigned char*>(bytes);
    size_t count = length == -1 ? std::strlen(static_cast<const char*>(bytes)) : (length > 0 ? size_t(length) : 0);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(count * 2, '\0');
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[in[i] >> 4];
        text[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    return text;
}
#endif
