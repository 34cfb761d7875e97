#include "Text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "plat/utf.h"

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
                plat::utf::AppendUtf16(text, std::string_view(s, n));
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
