#include "inet_answer.h"

#include <charconv>

#include "inet_internal.h"

namespace plat::inet::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number (digits only, no sign or blank) that fits.
template <typename Number>
bool ReadNumber(std::string_view text, Number* value) {
    if (text.empty() || !IsDigit(text.front())) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool HttpAnswer::AddLine(std::string_view line) {
    const std::string_view text = Trim(line);
    if (line.substr(0, 5) == "HTTP/") {
        // "HTTP/1.1 200 OK": the code is the three digits (100 to 999) after
        // the first blank; the reason is what follows the next one.
        lines_.clear();
        receiving_ = 0;
        receivingText_.clear();
        const size_t blank = text.find(' ');
        if (blank != std::string_view::npos) {
            const std::string_view rest = text.substr(blank + 1);
            if (rest.size() >= 3 && rest[0] >= '1' && rest[0] <= '9' && IsDigit(rest[1]) && IsDigit(rest[2]) &&
                (rest.size() == 3 || rest[3] == ' ')) {
                receiving_ = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
                if (rest.size() > 4) receivingText_ = std::string(rest.substr(4));
            }
        }
        SetLastResponseInfo(text);
        lines_.emplace_back(text);
        return false;
    }
    if (text.empty()) {
        if (receiving_ >= 100 && receiving_ < 200) {
            lines_.clear();  // an interim answer: the final one follows
            receiving_ = 0;
            receivingText_.clear();
            return false;
        }
        final_ = std::move(lines_);
        lines_.clear();
        status_ = receiving_;
        statusText_ = std::move(receivingText_);
        receiving_ = 0;
        receivingText_.clear();
        return true;
    }
    lines_.emplace_back(text);
    return false;
}

void HttpAnswer::Reset() { *this = HttpAnswer(); }

std::string HttpAnswer::RawHeaders() const {
    std::string text;
    for (const std::string& line : final_) text += line + "\r\n";
    return text + "\r\n";
}

std::optional<std::string> HttpAnswer::Header(std::string_view name, size_t index) const {
    for (const std::string& line : final_) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !EqualsNoCase(std::string_view(line).substr(0, colon), name)) continue;
        if (index-- == 0) return std::string(Trim(std::string_view(line).substr(colon + 1)));
    }
    SetLastError(err::kHttpHeaderNotFound);
    return std::nullopt;
}

std::optional<uint64_t> HttpAnswer::ContentLength() const {
    const auto text = Header("Content-Length");
    if (!text) return std::nullopt;
    uint64_t value = 0;
    if (!ReadNumber(*text, &value)) {
        SetLastError(err::kHttpInvalidServerResponse);
        return std::nullopt;
    }
    return value;
}

std::optional<std::time_t> HttpAnswer::LastModified() const {
    const auto text = Header("Last-Modified");
    if (!text) return std::nullopt;
    const auto when = ParseHttpTime(*text);
    if (!when) SetLastError(err::kHttpInvalidServerResponse);
    return when;
}

std::optional<ContentRange> HttpAnswer::GetContentRange() const {
    const auto text = Header("Content-Range");
    if (!text) return std::nullopt;
    const auto bad = [] {
        SetLastError(err::kHttpInvalidServerResponse);
        return std::nullopt;
    };
    std::string_view v = *text;
    if (v.substr(0, 6) != "bytes ") return bad();
    v.remove_prefix(6);
    const size_t dash = v.find('-');
    const size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return bad();
    ContentRange range;
    if (!ReadNumber(v.substr(0, dash), &range.first) ||
        !ReadNumber(v.substr(dash + 1, slash - dash - 1), &range.last) || range.last < range.first) {
        return bad();
    }
    const std::string_view total = v.substr(slash + 1);
    if (total == "*") return range;
    // The total is a length: past the last byte, and a count, never "-1".
    if (!ReadNumber(total, &range.total) || static_cast<uint64_t>(range.total) <= range.last) return bad();
    return range;
}

}  // namespace plat::inet::detail
