#include "pmx/MetpParser.h"

#include <climits>
#include <cstring>

#include "pmx/LibDocZip.h"

namespace pmx {

namespace {

constexpr size_t kHeadLength = 7;     // "metp://" and "mebp://"
constexpr size_t kBinaryKeySkip = 7;  // "binary:" after the header's ";"

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// atoi-style reading: leading blanks, an optional sign, then digits (none
// reads as 0). The value saturates at +-2^62 so it never overflows.
int64_t LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr int64_t kLimit = int64_t{1} << 62;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value >= kLimit / 10 ? kLimit : value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// A declared value length that fits in `room` bytes; none when it is
// negative or runs past them.
std::optional<size_t> DeclaredLength(std::string_view text, size_t room) {
    int64_t n = LeadingNumber(text);
    if (n < 0 || static_cast<uint64_t>(n) > room) return std::nullopt;
    return static_cast<size_t>(n);
}

}  // namespace

int CMetpParser::Measure(const char* text, int length, int* form) {
    if (form) *form = kFormNone;
    if (text == nullptr || length <= 0) return 0;
    std::string_view s(text, static_cast<size_t>(length));
    size_t head = s.find(kTextHead);
    int found = kFormText;
    if (head == std::string_view::npos) {
        head = s.find(kBinaryHead);
        found = kFormBinary;
        if (head == std::string_view::npos) return 0;
    }
    if (form) *form = found;
    // The header's separators, each after the previous one; the last, the
    // first item's ":", starts the item walk.
    size_t pos = head + kHeadLength;
    size_t colon = 0;
    for (char separator : {'/', '/', '/', ';', ':'}) {
        colon = s.find(separator, pos);
        if (colon == std::string_view::npos) return 0;
        pos = colon + 1;
    }
    for (;;) {
        size_t eq = s.find('=', colon + 1);
        if (eq == std::string_view::npos || eq - colon - 1 > kMaxLengthText) return 0;
        std::optional<size_t> n = DeclaredLength(s.substr(colon + 1, eq - colon - 1), s.size() - eq - 1);
        if (!n) return 0;
        size_t p = eq + 1 + *n;
        if (p < s.size() && s[p] == '&') {
            colon = s.find(':', p + 1);
            if (colon == std::string_view::npos) return 0;
            continue;
        }
        if (s.substr(p, 2) == "\r\n") p += 2;
        return static_cast<int>(p);
    }
}

CMetpParser::CMetpParser(const char* text, int length, int /*flag*/) {
    if (text == nullptr || length < 0) return;
    if (length == 0) {
        size_t n = std::strlen(text);
        if (n > static_cast<size_t>(INT_MAX)) return;
        length = static_cast<int>(n);
    }
    int measured = Measure(text, length, &form_);
    if (measured == 0) return;
    text_.assign(text, static_cast<size_t>(measured));
    if (!ParseHeader(text_)) {
        Clear();
        return;
    }
    parsed_ = true;
    modified_ = false;
    if (form_ == kFormText) ParseItems();
}

void CMetpParser::Clear() {
    parsed_ = false;
    modified_ = false;
    text_.clear();
    host_.reset();
    port_ = 0;
    segment1_.clear();
    segment2_.clear();
    segment3_.clear();
    binary_.clear();
    headerEnd_ = 0;
    items_.clear();
}

bool CMetpParser::ParseHeader(std::string_view s) {
    size_t head = s.find(form_ == kFormText ? kTextHead : kBinaryHead);
    if (head == std::string_view::npos) return false;
    size_t pos = head + kHeadLength;
    size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) return false;
    std::string_view authority = s.substr(pos, slash - pos);
    if (!authority.empty()) {
        size_t colon = authority.find(':');
        host_ = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_ = static_cast<uint16_t>(LeadingNumber(authority.substr(colon + 1)));
        }
    }
    std::string* segments[] = {&segment1_, &segment2_, &segment3_};
    const char ends[] = {'/', '/', ';'};
    pos = slash + 1;
    for (int i = 0; i < 3; ++i) {
        size_t end = s.find(ends[i], pos);
        if (end == std::string_view::npos) return false;
        *segments[i] = std::string(s.substr(pos, end - pos));
        pos = end + 1;
    }
    headerEnd_ = pos;
    if (form_ != kFormBinary) return true;
    // The single item of the binary form: its key is taken as "binary:".
    size_t start = headerEnd_ + kBinaryKeySkip;
    if (start > s.size()) return false;
    size_t eq = s.find('=', start);
    if (eq == std::string_view::npos) return false;
    std::optional<size_t> n = DeclaredLength(s.substr(start, eq - start), s.size() - eq - 1);
    if (!n) return false;
    binary_ = std::string(s.substr(eq + 1, *n));
    return true;
}

void CMetpParser::ParseItems() {
    std::string_view rest = std::string_view(text_).substr(headerEnd_);
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.substr(0, colon) == "zip") {
        size_t eq = rest.find('=', colon + 1);
        if (eq == std::string_view::npos) return;
        std::optional<size_t> n = DeclaredLength(rest.substr(colon + 1, eq - colon - 1), rest.size() - eq - 1);
        if (!n || *n == 0) return;
        CLibDocZip zip;
        if (!zip.Inflate(reinterpret_cast<const uint8_t*>(rest.data() + eq + 1), *n)) return;
        std::string fresh = text_.substr(0, headerEnd_);
        fresh.append(reinterpret_cast<const char*>(zip.Data()), zip.Length());
        if (fresh.size() > static_cast<size_t>(INT_MAX)) return;
        int measured = Measure(fresh.data(), static_cast<int>(fresh.size()), nullptr);
        if (measured == 0) return;
        fresh.resize(static_cast<size_t>(measured));
        text_ = std::move(fresh);
        rest = std::string_view(text_).substr(headerEnd_);
    }
    WalkItems(rest);
}

bool CMetpParser::WalkItems(std::string_view rest) {
    size_t pos = 0;
    for (;;) {
        size_t colon = rest.find(':', pos);
        if (colon == std::string_view::npos) return false;
        size_t eq = rest.find('=', colon + 1);
        if (eq == std::string_view::npos) return false;
        std::optional<size_t> n = DeclaredLength(rest.substr(colon + 1, eq - colon - 1), rest.size() - eq - 1);
        if (!n) return false;
        std::string_view key = rest.substr(pos, colon - pos);
        if (items_.find(std::string(key)) == items_.end()) AddValue(key, rest.substr(eq + 1, *n));
        size_t p = eq + 1 + *n;
        if (p >= rest.size() || rest[p] != '&') return true;
        pos = p + 1;
    }
}

bool CMetpParser::GetValue(const char* key, const char** value, int* length) const {
    if (key == nullptr || form_ != kFormText) return false;
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    if (value) *value = it->second.c_str();
    if (length) *length = static_cast<int>(it->second.size());
    return true;
}

bool CMetpParser::GetIntValue(const char* key, int* value) const {
    const char* text = nullptr;
    int length = 0;
    if (!GetValue(key, &text, &length)) return false;
    int64_t n = LeadingNumber(std::string_view(text, std::strlen(text)));
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    if (value) *value = static_cast<int>(n);
    return true;
}

bool CMetpParser::HasKey(const char* key) const { return key != nullptr && items_.count(key) != 0; }

bool CMetpParser::SetValue(const char* key, const char* text) {
    if (key == nullptr || text == nullptr || form_ != kFormText) return false;
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    it->second = text;
    modified_ = true;
    return true;
}

bool CMetpParser::AddValue(const char* key, const char* text) {
    if (key == nullptr || text == nullptr) return false;
    return AddValue(std::string_view(key), std::string_view(text));
}

bool CMetpParser::AddValue(std::string_view key, std::string_view value) {
    if (form_ != kFormText) return false;
    if (!items_.emplace(std::string(key), std::string(value)).second) return false;
    modified_ = true;
    return true;
}

bool CMetpParser::GetText(const char** text, int* length) {
    if (form_ == kFormNone || !parsed_) {
        if (text) *text = nullptr;
        if (length) *length = 0;
        return false;
    }
    if (text_.empty() || modified_) {
        if (form_ == kFormText) {
            std::string out(kTextHead);
            if (host_) out += *host_;
            if (port_ != 0) out += ":" + std::to_string(port_);
            out += "/" + segment1_ + "/" + segment2_ + "/" + segment3_ + ";";
            bool first = true;
            for (const auto& [key, value] : items_) {
                if (!first) out += '&';
                first = false;
                out += key;
                out += ':';
                out += std::to_string(value.size());
                out += '=';
                out += value;
            }
            out += "\r\n";
            text_ = std::move(out);
        }
        modified_ = false;
    }
    if (text) *text = text_.c_str();
    if (length) *length = static_cast<int>(text_.size());
    return true;
}

}  // namespace pmx
