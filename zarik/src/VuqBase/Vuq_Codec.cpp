#include "VuqBase/Vuq_Codec.h"

#include <cstring>

#include "VuqBase/Vuq_Log.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Value of a hex digit, or -1.
int HexValue(char c, bool upperOnly) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void AppendEscape(std::string& out, unsigned char byte) {
    out.push_back('%');
    out.push_back(kUpperHex[byte >> 4]);
    out.push_back(kUpperHex[byte & 0x0F]);
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

namespace Vuq {

std::string UrlEncode(const char* data, int length, const char* keep) {
    if (data == nullptr) return std::string();
    size_t n = length == -1 ? std::strlen(data) : (length < 0 ? 0 : static_cast<size_t>(length));
    if (keep == nullptr) keep = "";
    std::string out;
    out.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        auto byte = static_cast<unsigned char>(c);
        // keep is compared as signed characters: bytes of 0x80 and above never match.
        bool kept = c > 0 && std::strchr(keep, c) != nullptr;
        if (IsAsciiAlnum(byte) || c == '_' || c == '.' || c == '-' || kept) out.push_back(c);
        else AppendEscape(out, byte);
    }
    return out;
}

bool UrlDecode(const char* text, char* out, int capacity, int* written) {
    if (written == nullptr) return false;
    *written = 0;
    if (text == nullptr || out == nullptr) return false;
    for (const char* p = text; *p != 0; ++p) {
        if (*written + 1 > capacity) return false;
        char byte = *p;
        if (byte == '%') {
            int high = HexValue(p[1], false);
            if (high < 0) return false;
            int low = HexValue(p[2], false);
            if (low < 0) return false;
            byte = static_cast<char>(high * 16 + low);
            p += 2;
        }
        out[(*written)++] = byte;
    }
    return true;
}

std::string HexEncode(const unsigned char* data, int length) {
    if (data == nullptr) return std::string();
    size_t n = length == -1 ? std::strlen(reinterpret_cast<const char*>(data)) : (length < 0 ? 0 : static_cast<size_t>(length));
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kUpperHex[data[i] >> 4]);
        out.push_back(kUpperHex[data[i] & 0x0F]);
    }
    return out;
}

bool HexDecode(unsigned char* out, const char* hex, int length) {
    if (out == nullptr || hex == nullptr) return false;
    size_t n = length <= 0 ? std::strlen(hex) : static_cast<size_t>(length);
    if (n % 2 != 0) {
        Vuq_Assert("(src_len % 2) == 0", __FILE__, __LINE__);
        return false;
    }
    for (size_t i = 0; i < n; i += 2) {
        int high = HexValue(hex[i], false);
        if (high < 0) return false;  // also stops at a zero inside the stated length
        int low = HexValue(hex[i + 1], false);
        if (low < 0) return false;
        *out++ = static_cast<unsigned char>(high * 16 + low);
    }
    *out = 0;
    return true;
}

}  // namespace Vuq

namespace Vuq::Util {

std::string EscapeText(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != 0; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte == 9 || byte == 10 || byte == 13 || byte == 32 || byte == 37) AppendEscape(out, byte);
        else out.push_back(*p);
    }
    return out;
}

std::string UnescapeText(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != 0; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        int high = HexValue(p[1], true);
        if (high < 0) break;
        int low = HexValue(p[2], true);
        if (low < 0) break;
        out.push_back(static_cast<char>(high * 16 + low));
        p += 2;
    }
    return out;
}

}  // namespace Vuq::Util
