#include "wisp/Formatter.h"

#include <cstdint>
#include <cstring>

namespace wisp {

// Drives one writer through one format.
class FormatterEngine {
public:
    explicit FormatterEngine(Formatter& writer) : m_writer(writer) {}

    int Run(const char* format, va_list args);

private:
    struct Spec {
        bool left = false, zero = false, plus = false, space = false, alternate = false, grouping = false;
        int width = -1;      // -1: none
        int precision = -1;  // -1: none
        int length = 0;      // 0 none, 1 'l', 2 'll', 3 'z'
    };

    // False when the writer failed.
    bool Put(char c);
    bool PutText(const char* text, size_t n);
    bool PutRepeated(char c, int count);
    // Parses after the '%'; returns the conversion's position, or null for an
    // invalid specification.
    const char* Parse(const char* p, Spec& spec, va_list& args);
    bool Integer(const Spec& spec, char conversion, va_list& args);

    Formatter& m_writer;
    size_t m_windowSize = 0;
    long long m_total = 0;
};

bool FormatterEngine::Put(char c) {
    if (m_writer.m_nRoom == 0) {
        m_total += static_cast<long long>(m_windowSize);
        if (!m_writer.next()) return false;
        m_windowSize = m_writer.m_nRoom;
        if (m_windowSize == 0) return false;  // a writer must give room
    }
    *m_writer.m_pOut++ = c;
    --m_writer.m_nRoom;
    return true;
}

bool FormatterEngine::PutText(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!Put(text[i])) return false;
    }
    return true;
}

bool FormatterEngine::PutRepeated(char c, int count) {
    for (int i = 0; i < count; ++i) {
        if (!Put(c)) return false;
    }
    return true;
}

const char* FormatterEngine::Parse(const char* p, Spec& spec, va_list& args) {
    for (;; ++p) {
        switch (*p) {
        case '-': spec.left = true; continue;
        case '0': spec.zero = true; continue;
        case '+': spec.plus = true; continue;
        case ' ': spec.space = true; continue;
        case '#': spec.alternate = true; continue;
        case '\'': spec.grouping = true; continue;
        default: break;
        }
        break;
    }
    if (*p == '*') {
        int width = va_arg(args, int);
        if (width < 0) {
            spec.left = true;
            width = width == INT32_MIN ? INT32_MAX : -width;
        }
        spec.width = width;
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        spec.width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) spec.width = spec.width < 100000000 ? spec.width * 10 + (*p - '0') : spec.width;
    }
    if (*p == '.') {
        ++p;
        spec.precision = 0;
        if (*p == '*') {
            int precision = va_arg(args, int);
            spec.precision = precision < 0 ? (precision == INT32_MIN ? INT32_MAX : -precision) : precision;
            ++p;
        } else {
            for (; *p >= '0' && *p <= '9'; ++p) {
                spec.precision = spec.precision < 100000000 ? spec.precision * 10 + (*p - '0') : spec.precision;
            }
        }
    }
    if (*p == 'l') {
        ++p;
        spec.length = 1;
        if (*p == 'l') {
            ++p;
            spec.length = 2;
        }
    } else if (*p == 'z') {
        ++p;
        spec.length = 3;
    }
    char c = *p;
    bool integer = c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'b';
    if (integer) return p;
    if (spec.length == 0 && (c == 'p' || c == 'c' || c == 's')) return p;
    return nullptr;
}

bool FormatterEngine::Integer(const Spec& spec, char conversion, va_list& args) {
    bool isSigned = conversion == 'd' || conversion == 'i';
    bool negative = false;
    uint64_t magnitude;
    // 'l' and 'z' take the caller's long and size_t, 'll' a 64-bit value,
    // none a 32-bit one; p takes a pointer.
    if (conversion == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void*));
    } else if (isSigned) {
        long long value;
        switch (spec.length) {
        case 1: value = va_arg(args, long); break;
        case 2: value = va_arg(args, long long); break;
        case 3: value = static_cast<long long>(va_arg(args, size_t)); break;
        default: value = va_arg(args, int); break;
        }
        negative = value < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    } else {
        switch (spec.length) {
        case 1: magnitude = va_arg(args, unsigned long); break;
        case 2: magnitude = va_arg(args, unsigned long long); break;
        case 3: magnitude = va_arg(args, size_t); break;
        default: magnitude = va_arg(args, unsigned int); break;
        }
    }

    unsigned base = 10;
    const char* digitsOf = "0123456789abcdef";
    switch (conversion) {
    case 'x':
    case 'p': base = 16; break;
    case 'X': base = 16; digitsOf = "0123456789ABCDEF"; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
    }
    char digits[64];  // least significant first
    int count = 0;
    do {
        digits[count++] = digitsOf[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    bool zeroValue = count == 1 && digits[0] == '0';

    const char* prefix = "";
    if (isSigned) {
        if (negative) prefix = "-";
        else if (spec.plus) prefix = "+";
        else if (spec.space) prefix = " ";
    } else if (conversion == 'p') {
        prefix = "0x";
    } else if (spec.alternate && !zeroValue) {
        if (conversion == 'x') prefix = "0x";
        else if (conversion == 'X') prefix = "0X";
        else if (conversion == 'o') prefix = "0";
    }
    int prefixLength = static_cast<int>(std::strlen(prefix));
    int zeros = spec.precision > count ? spec.precision - count : 0;
    int groupSize = 0;
    char separator = 0;
    if (spec.grouping && (conversion == 'd' || conversion == 'i' || conversion == 'u')) {
        groupSize = 3;
        separator = ',';
    } else if (spec.grouping && conversion == 'b') {
        groupSize = 4;
        separator = ' ';
    }
    int body = zeros + count;
    int separators = groupSize != 0 ? (body - 1) / groupSize : 0;
    int pad = spec.width - (prefixLength + zeros + separators + count);
    if (pad < 0) pad = 0;

    auto putBody = [&]() {
        // Zeros and digits, most significant first, grouped from the right.
        for (int i = body - 1; i >= 0; --i) {
            if (!Put(i >= count ? '0' : digits[i])) return false;
            if (groupSize != 0 && i != 0 && i % groupSize == 0 && !Put(separator)) return false;
        }
        return true;
    };
    if (spec.left) {
        return PutText(prefix, static_cast<size_t>(prefixLength)) && putBody() && PutRepeated(' ', pad);
    }
    if (spec.zero && spec.precision < 0) {
        return PutText(prefix, static_cast<size_t>(prefixLength)) && PutRepeated('0', pad) && putBody();
    }
    return PutRepeated(' ', pad) && PutText(prefix, static_cast<size_t>(prefixLength)) && putBody();
}

int FormatterEngine::Run(const char* format, va_list args) {
    if (!m_writer.begin()) return -1;
    m_windowSize = m_writer.m_nRoom;
    va_list ap;
    va_copy(ap, args);
    bool ok = true;
    for (const char* p = format; ok && p != nullptr && *p != 0; ++p) {
        if (*p != '%') {
            ok = Put(*p);
            continue;
        }
        if (p[1] == '%') {
            ok = Put('%');
            ++p;
            continue;
        }
        Spec spec;
        const char* conversion = Parse(p + 1, spec, ap);
        if (conversion == nullptr) {
            // Printed literally: the '%' now, the rest as ordinary text.
            ok = Put('%');
            continue;
        }
        char c = *conversion;
        if (c == 'c') {
            char ch = static_cast<char>(va_arg(ap, int));
            int pad = spec.width > 1 ? spec.width - 1 : 0;
            ok = spec.left ? Put(ch) && PutRepeated(' ', pad) : PutRepeated(' ', pad) && Put(ch);
        } else if (c == 's') {
            const char* text = va_arg(ap, const char*);
            if (text == nullptr) text = "(null)";
            size_t n = 0;
            while (text[n] != 0 && (spec.precision < 0 || n < static_cast<size_t>(spec.precision))) ++n;
            int pad = spec.width > static_cast<int>(n) ? spec.width - static_cast<int>(n) : 0;
            ok = spec.left ? PutText(text, n) && PutRepeated(' ', pad) : PutRepeated(' ', pad) && PutText(text, n);
        } else {
            ok = Integer(spec, c, ap);
        }
        p = conversion;
    }
    va_end(ap);
    if (!ok) return -1;
    size_t used = m_windowSize - m_writer.m_nRoom;
    if (!m_writer.commit(used)) return -1;
    return static_cast<int>(m_total + static_cast<long long>(used));
}

int Formatter::Format(Formatter& writer, const char* format, va_list args) {
    FormatterEngine engine(writer);
    return engine.Run(format, args);
}

int Formatter::FormatArgs(Formatter& writer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = Format(writer, format, args);
    va_end(args);
    return n;
}

}  // namespace wisp
