// Text kept one value a line in the small record files of the runtime folder
// (window entries, atoms): "%", line ends and NUL become %XX so a value can
// never split or end its line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace plat::detail {

inline std::string EscapeLine(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '%' || c == '\n' || c == '\r' || c == '\0') {
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string UnescapeLine(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace plat::detail
