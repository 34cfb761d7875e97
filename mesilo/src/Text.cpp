#include "Text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mesilo::detail {

std::u16string PackNarrowName(const char* name) {
    std::u16string packed;
    const size_t length = std::strlen(name);
    packed.reserve((length + 1) / 2);
    for (size_t i = 0; i < length; i += 2) {
        const auto low = static_cast<unsigned char>(name[i]);
        const auto high = i + 1 < length ? static_cast<unsigned char>(name[i + 1]) : 0u;
        packed.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return packed;
}

size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

namespace {

void PutCodePoint(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Appends UTF-8 for text[0, length); an unpaired surrogate is replaced by
// U+FFFD when `lenient`, else the conversion stops and reports false.
bool Convert(const char16_t* text, size_t length, std::string& out, bool lenient) {
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const bool paired = cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
            if (paired) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else if (lenient) {
                cp = 0xFFFD;
            } else {
                return false;
            }
        }
        PutCodePoint(out, cp);
    }
    return true;
}

}  // namespace

bool Utf16ToUtf8(const char16_t* text, size_t length, std::string& out) {
    out.clear();
    out.reserve(length);
    return Convert(text, length, out, false);
}

void AppendUtf8(std::string& out, const char16_t* text) { Convert(text, Length(text), out, true); }

void AppendUtf16(std::u16string& out, const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const uint32_t lead = s[i];
        const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        uint32_t cp = extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : extra == 3 ? lead & 0x07 : lead;
        bool ok = extra >= 0 && i + extra < length;
        for (int k = 1; ok && k <= extra; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMinimum[extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
}

namespace {

enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kIntMax, kSizeT, kPtrDiff, kLongDouble };

void AppendPadded(std::u16string& out, const char16_t* text, size_t length, int width, bool left) {
    const size_t pad = width > 0 && static_cast<size_t>(width) > length ? width - length : 0;
    if (!left) out.append(pad, u' ');
    out.append(text, length);
    if (left) out.append(pad, u' ');
}

// Formats one number conversion through the C library with the narrow spec.
template <class T>
void AppendNumber(std::u16string& out, const std::string& spec, T value) {
    char small[64];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, small + n);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    out.append(big.begin(), big.begin() + n);
}

}  // namespace

int FormatWide(std::u16string& out, const char16_t* format, va_list args) {
    out.clear();
    for (const char16_t* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            out.push_back(u'%');
            continue;
        }
        std::string spec = "%";
        bool left = false;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            left = left || *p == u'-';
            spec.push_back(static_cast<char>(*p++));
        }
        int width = 0;
        if (*p == u'*') {
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                spec.push_back('-');
                width = -width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
        }
        if (width > 0) spec += std::to_string(width);
        int precision = -1;
        if (*p == u'.') {
            ++p;
            precision = 0;
            if (*p == u'*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
            }
            if (precision >= 0) {
                spec.push_back('.');
                spec += std::to_string(precision);
            }
        }
        Size size = Size::kDefault;
        bool narrowText = false;
        bool wideText = false;
        if (p[0] == u'h' && p[1] == u'h') {
            size = Size::kChar, p += 2;
        } else if (*p == u'h') {
            size = Size::kShort, narrowText = true, ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            size = Size::kLongLong, p += 2;
        } else if (*p == u'l' || *p == u'w') {
            size = Size::kLong, wideText = true, ++p;
        } else if (*p == u'j') {
            size = Size::kIntMax, ++p;
        } else if (*p == u'z') {
            size = Size::kSizeT, ++p;
        } else if (*p == u't') {
            size = Size::kPtrDiff, ++p;
        } else if (*p == u'L') {
            size = Size::kLongDouble, ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = Size::kLongLong, p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            p += 3;
        } else if (*p == u'I') {
            size = Size::kSizeT, ++p;
        }
        const char16_t conversion = *p;
        switch (conversion) {
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            const bool isSigned = conversion == u'd' || conversion == u'i';
            switch (size) {
            case Size::kLongLong:
            case Size::kIntMax:
                spec += "ll";
                spec.push_back(static_cast<char>(conversion));
                if (isSigned) AppendNumber(out, spec, va_arg(args, long long));
                else AppendNumber(out, spec, va_arg(args, unsigned long long));
                break;
            case Size::kLong:
            case Size::kSizeT:
            case Size::kPtrDiff:
                spec += "l";
                spec.push_back(static_cast<char>(conversion));
                if (isSigned) AppendNumber(out, spec, va_arg(args, long));
                else AppendNumber(out, spec, va_arg(args, unsigned long));
                break;
            default:
                if (size == Size::kShort) spec += "h";
                if (size == Size::kChar) spec += "hh";
                spec.push_back(static_cast<char>(conversion));
                if (isSigned) AppendNumber(out, spec, va_arg(args, int));
                else AppendNumber(out, spec, va_arg(args, unsigned int));
                break;
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (size == Size::kLongDouble) {
                spec += "L";
                spec.push_back(static_cast<char>(conversion));
                AppendNumber(out, spec, va_arg(args, long double));
            } else {
                spec.push_back(static_cast<char>(conversion));
                AppendNumber(out, spec, va_arg(args, double));
            }
            break;
        case u'p':
            spec.push_back('p');
            AppendNumber(out, spec, va_arg(args, void*));
            break;
        case u'c':
        case u'C': {
            const char16_t unit = static_cast<char16_t>(
                (conversion == u'C' || narrowText) && !wideText ? static_cast<unsigned char>(va_arg(args, int))
                                                                : va_arg(args, int));
            AppendPadded(out, &unit, 1, width, left);
            break;
        }
        case u's':
        case u'S': {
            const bool narrow = (conversion == u'S' || narrowText) && !wideText;
            std::u16string text;
            if (narrow) {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) s = "(null)";
                size_t n = std::strlen(s);
                if (precision >= 0 && static_cast<size_t>(precision) < n) n = precision;
                AppendUtf16(text, s, n);
            } else {
                const char16_t* s = va_arg(args, const char16_t*);
                if (s == nullptr) s = u"(null)";
                size_t n = 0;
                while (s[n] != 0 && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
                text.assign(s, n);
            }
            AppendPadded(out, text.data(), text.size(), width, left);
            break;
        }
        default:
            // Unknown conversions and %n (a write through an argument) are refused.
            return -1;
        }
    }
    return static_cast<int>(out.size());
}

}  // namespace mesilo::detail
