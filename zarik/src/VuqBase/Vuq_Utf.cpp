#include "VuqBase/Vuq_Utf.h"

#include <vector>

namespace Vuq_Utf {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxBmp = 0xFFFF;
constexpr char32_t kMaxLegal = 0x10FFFF;
constexpr char32_t kHighStart = 0xD800;
constexpr char32_t kHighEnd = 0xDBFF;
constexpr char32_t kLowStart = 0xDC00;
constexpr char32_t kLowEnd = 0xDFFF;

bool IsHigh(char32_t c) { return c >= kHighStart && c <= kHighEnd; }
bool IsLow(char32_t c) { return c >= kLowStart && c <= kLowEnd; }
bool IsSurrogate(char32_t c) { return c >= kHighStart && c <= kLowEnd; }

// Trailing bytes announced by a lead byte (0xF8-0xFF announce 4 and 5 bytes,
// which no legal sequence has).
int TrailingBytes(unsigned char lead) {
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 1;
    if (lead < 0xF0) return 2;
    if (lead < 0xF8) return 3;
    if (lead < 0xFC) return 4;
    return 5;
}

constexpr char32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};
constexpr unsigned char kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// Reads one UTF-16 character. Returns kOk with the value, or a result that
// stops the conversion (the caller leaves the source at the character).
int Read16(const char16_t*& source, const char16_t* end, int flags, char32_t* out) {
    char32_t c = *source++;
    if (IsHigh(c)) {
        if (source >= end) return kSourceExhausted;
        char32_t c2 = *source;
        if (IsLow(c2)) {
            c = ((c - kHighStart) << 10) + (c2 - kLowStart) + 0x10000;
            ++source;
        } else if (flags == kStrict) {
            return kSourceIllegal;
        }
    } else if (flags == kStrict && IsLow(c)) {
        return kSourceIllegal;
    }
    *out = c;
    return kOk;
}

// Reads one UTF-8 sequence into *out (not checked for surrogates or range:
// legal sequences have neither).
int Read8(const unsigned char*& source, const unsigned char* end, char32_t* out) {
    int extra = TrailingBytes(*source);
    if (extra >= end - source) return kSourceExhausted;
    if (!IsLegalUtf8(source, extra + 1)) return kSourceIllegal;
    char32_t c = 0;
    for (int i = 0; i <= extra; ++i) {
        c += *source++;
        if (i < extra) c <<= 6;
    }
    *out = c - kOffsets[extra];
    return kOk;
}

// Writes one value as UTF-8; false (nothing written) when it does not fit.
bool Write8(char32_t c, unsigned char*& target, unsigned char* end) {
    int bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (bytes > end - target) return false;
    target += bytes;
    unsigned char* p = target;
    switch (bytes) {
    case 4: *--p = static_cast<unsigned char>((c | 0x80) & 0xBF); c >>= 6; [[fallthrough]];
    case 3: *--p = static_cast<unsigned char>((c | 0x80) & 0xBF); c >>= 6; [[fallthrough]];
    case 2: *--p = static_cast<unsigned char>((c | 0x80) & 0xBF); c >>= 6; [[fallthrough]];
    case 1: *--p = static_cast<unsigned char>(c | kFirstByteMark[bytes]);
    }
    return true;
}

// Writes a value of at most U+10FFFF as UTF-16; false when it does not fit.
bool Write16(char32_t c, char16_t*& target, char16_t* end) {
    if (c <= kMaxBmp) {
        if (target >= end) return false;
        *target++ = static_cast<char16_t>(c);
        return true;
    }
    if (end - target < 2) return false;
    c -= 0x10000;
    *target++ = static_cast<char16_t>((c >> 10) + kHighStart);
    *target++ = static_cast<char16_t>((c & 0x3FF) + kLowStart);
    return true;
}

bool Write32(char32_t c, char32_t*& target, char32_t* end) {
    if (target >= end) return false;
    *target++ = c;
    return true;
}

// Reads a UTF-16 character (lone surrogates by the flags).
struct Utf16Reader {
    int flags;
    int operator()(const char16_t*& source, const char16_t* end, char32_t* out) const { return Read16(source, end, flags, out); }
};

// Reads a UTF-8 sequence; a value no legal sequence gives is refused (strict)
// or replaced by U+FFFD (lenient).
struct Utf8Reader {
    int flags;
    int operator()(const unsigned char*& source, const unsigned char* end, char32_t* out) const {
        int result = Read8(source, end, out);
        if (result == kOk && (IsSurrogate(*out) || *out > kMaxLegal)) {
            if (flags == kStrict) return kSourceIllegal;
            *out = kReplacement;
        }
        return result;
    }
};

// One character at a time until the source ends or a character cannot be
// read or written; the source then stays at that character.
template <class Source, class Target, class Reader, class Writer>
int Drive(const Source** sourceStart, const Source* sourceEnd, Target** targetStart, Target* targetEnd, Reader read, Writer write) {
    int result = kOk;
    const Source* source = *sourceStart;
    Target* target = *targetStart;
    while (source < sourceEnd) {
        const Source* start = source;
        char32_t c;
        result = read(source, sourceEnd, &c);
        if (result == kOk && !write(c, target, targetEnd)) result = kTargetExhausted;
        if (result != kOk) {
            source = start;
            break;
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

}  // namespace

bool IsLegalUtf8(const unsigned char* source, int length) {
    if (length < 1 || length > 4) return false;
    const unsigned char* p = source + length;
    unsigned char a;
    switch (length) {
    case 4:
        if ((a = *--p) < 0x80 || a > 0xBF) return false;
        [[fallthrough]];
    case 3:
        if ((a = *--p) < 0x80 || a > 0xBF) return false;
        [[fallthrough]];
    case 2:
        // Every byte after the first is a continuation byte, the second one
        // included whatever the lead byte (0xED 0x41 is not a sequence).
        if ((a = *--p) < 0x80 || a > 0xBF) return false;
        switch (*source) {
        case 0xE0: if (a < 0xA0) return false; break;
        case 0xED: if (a > 0x9F) return false; break;
        case 0xF0: if (a < 0x90) return false; break;
        case 0xF4: if (a > 0x8F) return false; break;
        default: break;
        }
        [[fallthrough]];
    case 1:
        if (*source >= 0x80 && *source < 0xC2) return false;
    }
    return *source <= 0xF4;
}

bool IsLegalUtf8Sequence(const unsigned char* source, const unsigned char* end) {
    int length = TrailingBytes(*source) + 1;
    if (length > end - source) return false;
    return IsLegalUtf8(source, length);
}

int Utf32ToUtf16(const char32_t** sourceStart, const char32_t* sourceEnd, char16_t** targetStart, char16_t* targetEnd, int flags) {
    int result = kOk;
    const char32_t* source = *sourceStart;
    char16_t* target = *targetStart;
    while (source < sourceEnd) {
        char32_t c = *source;
        if (IsSurrogate(c)) {
            if (flags == kStrict) {
                result = kSourceIllegal;
                break;
            }
            c = kReplacement;
        } else if (c > kMaxLegal) {
            if (flags == kStrict) {
                // Refused without output; the conversion goes on.
                result = kSourceIllegal;
                ++source;
                continue;
            }
            c = kReplacement;
        }
        if (!Write16(c, target, targetEnd)) {
            result = kTargetExhausted;
            break;
        }
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

int Utf16ToUtf32(const char16_t** sourceStart, const char16_t* sourceEnd, char32_t** targetStart, char32_t* targetEnd, int flags) {
    return Drive(sourceStart, sourceEnd, targetStart, targetEnd, Utf16Reader{flags}, Write32);
}

int Utf16ToUtf8(const char16_t** sourceStart, const char16_t* sourceEnd, unsigned char** targetStart, unsigned char* targetEnd, int flags) {
    return Drive(sourceStart, sourceEnd, targetStart, targetEnd, Utf16Reader{flags}, Write8);
}

int Utf8ToUtf16(const unsigned char** sourceStart, const unsigned char* sourceEnd, char16_t** targetStart, char16_t* targetEnd, int flags) {
    return Drive(sourceStart, sourceEnd, targetStart, targetEnd, Utf8Reader{flags}, Write16);
}

int Utf32ToUtf8(const char32_t** sourceStart, const char32_t* sourceEnd, unsigned char** targetStart, unsigned char* targetEnd, int flags) {
    int result = kOk;
    const char32_t* source = *sourceStart;
    unsigned char* target = *targetStart;
    while (source < sourceEnd) {
        char32_t c = *source;
        if (flags == kStrict && IsSurrogate(c)) {
            result = kSourceIllegal;
            break;
        }
        bool outOfRange = c > kMaxLegal;
        if (outOfRange) c = kReplacement;  // either mode: replaced, flagged, and on
        if (!Write8(c, target, targetEnd)) {
            result = kTargetExhausted;
            break;
        }
        if (outOfRange) result = kSourceIllegal;
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

int Utf8ToUtf32(const unsigned char** sourceStart, const unsigned char* sourceEnd, char32_t** targetStart, char32_t* targetEnd, int flags) {
    return Drive(sourceStart, sourceEnd, targetStart, targetEnd, Utf8Reader{flags}, Write32);
}

}  // namespace Vuq_Utf

namespace Vuq {

namespace {

size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

std::u16string Utf8ToWide(const char* utf8) {
    if (utf8 == nullptr) return std::u16string();
    std::string_view bytes(utf8);
    std::u16string out(bytes.size(), u'\0');
    auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
    char16_t* target = out.data();
    if (Vuq_Utf::Utf8ToUtf16(&source, source + bytes.size(), &target, out.data() + out.size(), Vuq_Utf::kStrict) != Vuq_Utf::kOk) {
        return std::u16string();
    }
    out.resize(static_cast<size_t>(target - out.data()));
    return out;
}

std::string WideToUtf8(const char16_t* text) {
    if (text == nullptr) return std::string();
    size_t n = WideLength(text);
    // A UTF-16 unit never needs more than 3 bytes.
    std::string out(3 * n, '\0');
    const char16_t* source = text;
    auto* begin = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* target = begin;
    if (Vuq_Utf::Utf16ToUtf8(&source, text + n, &target, begin + out.size(), Vuq_Utf::kStrict) != Vuq_Utf::kOk) {
        return std::string();
    }
    out.resize(static_cast<size_t>(target - begin));
    return out;
}

std::u16string AnsiToWide(const char* text) {
    if (text == nullptr) return std::u16string();
    std::string_view bytes(text);
    std::u16string out;
    out.reserve(bytes.size());
    auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = source + bytes.size();
    char16_t pair[2];
    while (source < end) {
        char16_t* target = pair;
        const unsigned char* before = source;
        Vuq_Utf::Utf8ToUtf16(&source, end, &target, pair + 2, Vuq_Utf::kStrict);
        if (target != pair) {
            out.append(pair, target);
        }
        if (source == before) {
            out.push_back(static_cast<char16_t>(0xFFFD));  // one bad byte
            ++source;
        }
    }
    return out;
}

std::string WideToAnsi(const char16_t* text) {
    if (text == nullptr) return std::string();
    size_t n = WideLength(text);
    std::string out;
    out.reserve(n);
    const char16_t* source = text;
    const char16_t* end = text + n;
    unsigned char bytes[4];
    while (source < end) {
        unsigned char* target = bytes;
        const char16_t* before = source;
        Vuq_Utf::Utf16ToUtf8(&source, end, &target, bytes + 4, Vuq_Utf::kStrict);
        out.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(target - bytes));
        if (source == before) {
            out.append("\xEF\xBF\xBD");  // one lone surrogate
            ++source;
        }
    }
    return out;
}

}  // namespace Vuq
