#include "plat/utf.h"

#include <cstdint>

namespace plat::utf {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void PutCodePoint(std::string& out, char32_t cp) {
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

// Appends UTF-8 for `text`; an unpaired surrogate becomes U+FFFD when
// `lenient`, else conversion stops with false.
bool Convert(std::u16string_view text, std::string& out, bool lenient) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const bool paired =
                cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
            if (paired) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else if (lenient) {
                cp = kReplacement;
            } else {
                return false;
            }
        }
        PutCodePoint(out, cp);
    }
    return true;
}

}  // namespace

size_t Length(const char16_t* text) {
    size_t n = 0;
    if (text == nullptr) return 0;
    while (text[n] != 0) ++n;
    return n;
}

void AppendUtf8(std::string& out, std::u16string_view text) { Convert(text, out, true); }

std::string ToUtf8(const char16_t* text) {
    std::string out;
    if (text != nullptr) AppendUtf8(out, std::u16string_view(text, Length(text)));
    return out;
}

bool ToUtf8Strict(std::u16string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    if (Convert(text, out, false)) return true;
    out.clear();
    return false;
}

void AppendUtf16(std::u16string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t length = text.size();
    size_t i = 0;
    while (i < length) {
        const uint32_t lead = s[i];
        const int extra = lead < 0x80            ? 0
                          : (lead >> 5) == 0x6   ? 1
                          : (lead >> 4) == 0xE   ? 2
                          : (lead >> 3) == 0x1E  ? 3
                                                 : -1;
        uint32_t cp = extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : extra == 3 ? lead & 0x07 : lead;
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < length;
        for (int k = 1; ok && k <= extra; ++k) {
            ok = (s[i + static_cast<size_t>(k)] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + static_cast<size_t>(k)] & 0x3F);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMinimum[extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<size_t>(extra) + 1;
    }
}

}  // namespace plat::utf
