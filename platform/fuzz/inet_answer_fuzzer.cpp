// Fuzz target: an HTTP answer's header block as every download reads it,
// fed line by line as libcurl hands it over (the input cut after each
// "\n"): status lines, interim 1xx answers, header lines, Content-Length,
// Content-Range, Last-Modified. The lengths and the range are judged against
// their grammar read a second way (regular expressions over the header's
// text), both ways: what the grammar takes is read, what it refuses is not.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "inet_answer.h"

namespace {

using plat::inet::detail::HttpAnswer;

void Check(bool holds) {
    if (!holds) __builtin_trap();
}

void Feed(HttpAnswer& answer, std::string_view input) {
    while (!input.empty()) {
        const size_t end = input.find('\n');
        const size_t length = end == std::string_view::npos ? input.size() : end + 1;
        answer.AddLine(input.substr(0, length));
        input.remove_prefix(length);
    }
}

// A decimal number of 1 to 19 digits as strtoull reads it (every such number
// fits in 64 bits once it is at most 18 digits; 19 may not).
bool Fits(const std::string& digits, uint64_t most, uint64_t* value) {
    errno = 0;
    const unsigned long long read = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || read > most) return false;
    *value = read;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    HttpAnswer answer;
    Feed(answer, input);

    // A final answer is never an interim one, and its code stands in its
    // status line.
    const int status = answer.Status();
    Check(status == 0 || (status >= 200 && status <= 999));
    if (status != 0) {
        Check(!answer.Lines().empty());
        const std::string& line = answer.Lines().front();
        Check(line.rfind("HTTP/", 0) == 0);
        Check(line.find(" " + std::to_string(status)) != std::string::npos);
    }
    std::string raw;
    for (const std::string& line : answer.Lines()) {
        Check(!line.empty() && line.find('\n') == std::string::npos);
        raw += line + "\r\n";
        // Every header line is found by its own name.
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) Check(answer.Header(line.substr(0, colon)).has_value());
    }
    Check(answer.RawHeaders() == raw + "\r\n");

    // Values past a few hundred bytes are only read (the second reading
    // recurses per character).
    constexpr size_t kJudged = 256;
    static const std::regex kLength("[0-9]+");
    if (const auto text = answer.Header("Content-Length"); text && text->size() <= kJudged) {
        const auto length = answer.ContentLength();
        uint64_t value = 0;
        const bool valid = std::regex_match(*text, kLength) && Fits(*text, UINT64_MAX, &value);
        Check(length.has_value() == valid);
        if (length) Check(*length == value);
    } else if (!text) {
        Check(!answer.ContentLength());
    } else {
        answer.ContentLength();
    }

    static const std::regex kRange("bytes ([0-9]+)-([0-9]+)/([0-9]+|\\*)");
    if (const auto text = answer.Header("Content-Range"); text && text->size() <= kJudged) {
        const auto range = answer.GetContentRange();
        std::smatch parts;
        uint64_t first = 0, last = 0, total = 0;
        const bool matched = std::regex_match(*text, parts, kRange);
        const bool star = matched && parts[3] == "*";
        const bool valid = matched && Fits(parts[1], UINT64_MAX, &first) && Fits(parts[2], UINT64_MAX, &last) &&
                           first <= last && (star || (Fits(parts[3], INT64_MAX, &total) && total > last));
        Check(range.has_value() == valid);
        if (range) {
            Check(range->first == first && range->last == last);
            Check(range->total == (star ? -1 : static_cast<int64_t>(total)));
        }
    } else if (!text) {
        Check(!answer.GetContentRange());
    } else {
        answer.GetContentRange();
    }
    answer.LastModified();

    // The same lines read again give the same answer.
    HttpAnswer again;
    Feed(again, input);
    Check(again.Status() == status && again.StatusText() == answer.StatusText() && again.Lines() == answer.Lines());
    return 0;
}
