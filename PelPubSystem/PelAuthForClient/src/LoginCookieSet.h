// The login cookies as (name, value) pairs, and the text they came from.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelauth {

// Splits text at the delimiter byte. In a double-byte code page (932, 936,
// 949, 950) a delimiter byte that is the trail byte of a character is no
// delimiter; code page 0 is the current one, UTF-8, where a delimiter byte is
// never part of a character. An empty text gives one empty piece, a text
// ending with the delimiter a final empty piece.
std::vector<std::string> SplitStringMbcs(const std::string& text, char delimiter, int codePage = 0);

class LoginCookieSet {
public:
    using Pair = std::pair<std::string, std::string>;

    // "a=1; b=x=y; ; c" gives (a, 1), (b, x=y), (c, ""): pieces at ";",
    // name and value at the first "=", both trimmed; pairs without a name
    // are dropped.
    void SetFromText(const std::string& text);

    const std::string& text() const { return text_; }
    const std::vector<Pair>& pairs() const { return pairs_; }

private:
    std::string text_;
    std::vector<Pair> pairs_;
};

}  // namespace pelauth
