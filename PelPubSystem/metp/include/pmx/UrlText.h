// Request targets of the portal libraries: bytes that may not stand raw in
// an HTTP request line become "%XX"; everything else, "%" and the query's
// "&" and "=" included, stays as the caller built it.
#pragma once

#include <string>

namespace pmx {

inline bool IsRawTargetByte(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}' && c != '#';
}

inline std::string EncodeTargetBytes(const std::string& target) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        if (IsRawTargetByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace pmx
