#include "plat/codepage.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/host.h"

namespace plat::codepage {

namespace {

static_assert(std::endian::native == std::endian::little, "char16_t text is handed to iconv as UTF-16LE");

constexpr char16_t kReplacement = 0xFFFD;

uint32_t Resolve(uint32_t codePage) {
    if (codePage == kAnsi) return SystemCodePage();
    if (codePage == kOem) return kUsOem;
    return codePage;
}

const char* IconvName(uint32_t codePage) {
    switch (codePage) {
    case kUsOem: return "CP437";
    case kJapanese: return "CP932";
    case kChineseSimplified: return "CP936";
    case kKorean: return "CP949";
    case kChineseTraditional: return "CP950";
    case kWestern: return "CP1252";
    default: return nullptr;
    }
}

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Decodes one well-formed UTF-8 sequence at s[0]; returns its length (0 when
// ill-formed: bad lead, missing or bad continuation, overlong, surrogate,
// past U+10FFFF).
size_t DecodeUtf8(std::string_view s, char32_t* out) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t c = b(0);
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    size_t len;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool Utf8Valid(std::string_view s) {
    while (!s.empty()) {
        char32_t cp;
        size_t n = DecodeUtf8(s, &cp);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

bool Utf16Valid(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Code-page bytes to UTF-16 through iconv; invalid bytes become U+FFFD.
std::u16string DecodeWithIconv(std::string_view text, const char* name, bool* lossless) {
    Iconv cd("UTF-16LE", name);
    if (!cd.ok()) {
        SetLastError(err::kInvalidParameter);
        if (lossless) *lossless = false;
        return {};
    }
    std::u16string out;
    out.reserve(text.size());
    char16_t buffer[1024];
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    bool clean = true;
    while (inLeft > 0) {
        char* o = reinterpret_cast<char*>(buffer);
        size_t oLeft = sizeof(buffer);
        const size_t rc = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
        out.append(buffer, (sizeof(buffer) - oLeft) / sizeof(char16_t));
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        clean = false;
        out += kReplacement;
        if (errno == EINVAL) break;  // a lead byte cut off at the end
        ++in;                        // EILSEQ: skip the offending byte
        --inLeft;
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    if (lossless) *lossless = clean;
    return out;
}

// UTF-16 to code-page bytes through iconv; missing characters become '?'.
std::string EncodeWithIconv(std::u16string_view text, const char* name, bool* lossless) {
    Iconv cd(name, "UTF-16LE");
    if (!cd.ok()) {
        SetLastError(err::kInvalidParameter);
        if (lossless) *lossless = false;
        return {};
    }
    std::string out;
    out.reserve(text.size() * 2);
    char buffer[2048];
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    size_t inLeft = text.size() * sizeof(char16_t);
    bool clean = true;
    while (inLeft > 0) {
        char* o = buffer;
        size_t oLeft = sizeof(buffer);
        const size_t rc = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
        out.append(buffer, sizeof(buffer) - oLeft);
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        clean = false;
        out += '?';
        if (errno == EINVAL || inLeft < 2) break;
        // Skip one character: a surrogate pair is two units.
        const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(in[0]) | static_cast<uint8_t>(in[1]) << 8);
        size_t skip = 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
            const char16_t next = static_cast<char16_t>(static_cast<uint8_t>(in[2]) | static_cast<uint8_t>(in[3]) << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
        }
        in += skip;
        inLeft -= skip;
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    if (lossless) *lossless = clean;
    return out;
}

}  // namespace

uint32_t SystemCodePage() {
    if (const char* v = std::getenv("PELMORA_CODEPAGE")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        if (end != v && *end == '\0' && n != kAnsi && n != kOem && IsSupported(static_cast<uint32_t>(n))) {
            return static_cast<uint32_t>(n);
        }
    }
    return kUtf8;
}

bool IsSupported(uint32_t codePage) {
    codePage = codePage == kAnsi || codePage == kOem ? kUtf8 : codePage;
    return codePage == kUtf8 || IconvName(codePage) != nullptr;
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    while (!s.empty()) {
        char32_t cp;
        size_t n = DecodeUtf8(s, &cp);
        if (n == 0) {
            out += kReplacement;
            s.remove_prefix(1);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        s.remove_prefix(n);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string ToUtf16(std::string_view text, uint32_t codePage, bool* lossless) {
    const uint32_t cp = Resolve(codePage);
    if (cp == kUtf8) {
        if (lossless) *lossless = Utf8Valid(text);
        return Utf8ToUtf16(text);
    }
    const char* name = IconvName(cp);
    if (name == nullptr) {
        SetLastError(err::kInvalidParameter);
        if (lossless) *lossless = false;
        return {};
    }
    return DecodeWithIconv(text, name, lossless);
}

std::string FromUtf16(std::u16string_view text, uint32_t codePage, bool* lossless) {
    const uint32_t cp = Resolve(codePage);
    if (cp == kUtf8) {
        if (lossless) *lossless = Utf16Valid(text);
        return Utf16ToUtf8(text);
    }
    const char* name = IconvName(cp);
    if (name == nullptr) {
        SetLastError(err::kInvalidParameter);
        if (lossless) *lossless = false;
        return {};
    }
    return EncodeWithIconv(text, name, lossless);
}

std::string ToUtf8(std::string_view text, uint32_t codePage, bool* lossless) {
    if (Resolve(codePage) == kUtf8) {
        if (lossless) *lossless = Utf8Valid(text);
        return Utf16ToUtf8(Utf8ToUtf16(text));  // invalid bytes become U+FFFD, as elsewhere
    }
    return Utf16ToUtf8(ToUtf16(text, codePage, lossless));
}

std::string FromUtf8(std::string_view utf8, uint32_t codePage, bool* lossless) {
    const bool valid = Utf8Valid(utf8);
    bool clean = true;
    std::string out = FromUtf16(Utf8ToUtf16(utf8), codePage, &clean);
    if (lossless) *lossless = valid && clean;
    return out;
}

bool IsLeadByte(uint8_t byte, uint32_t codePage) {
    switch (Resolve(codePage)) {
    case kJapanese: return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case kChineseSimplified:
    case kKorean:
    case kChineseTraditional: return byte >= 0x81 && byte <= 0xFE;
    default: return false;
    }
}

size_t CharLength(std::string_view text, uint32_t codePage) {
    if (text.empty()) return 0;
    const uint32_t cp = Resolve(codePage);
    if (cp == kUtf8) {
        char32_t c;
        const size_t n = DecodeUtf8(text, &c);
        return n == 0 ? 1 : n;
    }
    if (text.size() >= 2 && IsLeadByte(static_cast<uint8_t>(text[0]), cp)) return 2;
    return 1;
}

}  // namespace plat::codepage
