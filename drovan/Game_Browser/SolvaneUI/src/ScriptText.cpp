#include "ScriptText.h"

#include <cstdio>

namespace solvaneui {

std::string JsString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '/':
                // "</script>" must not end an inline script block.
                if (i > 0 && text[i - 1] == '<') {
                    out += "\\/";
                } else {
                    out += '/';
                }
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                    // Line and paragraph separators end a line in older scripts.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

bool IsScriptFunctionName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    bool atStart = true;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
            continue;
        }
        if (atStart ? !letter : !(letter || digit)) return false;
        atStart = false;
    }
    return !atStart;
}

std::string ScriptCall(std::string_view function, std::initializer_list<std::string_view> args) {
    if (!IsScriptFunctionName(function)) return {};
    std::string out(function);
    out += '(';
    bool first = true;
    for (std::string_view a : args) {
        if (!first) out += ',';
        first = false;
        out += JsString(a);
    }
    out += ')';
    return out;
}

}  // namespace solvaneui
