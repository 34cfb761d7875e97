#include "LoginCookieSet.h"

namespace pelauth {

namespace {

bool IsLeadByte(unsigned char c, int codePage) {
    switch (codePage) {
    case 932: return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950: return c >= 0x81 && c <= 0xFE;
    default: return false;
    }
}

std::string Trim(const std::string& text) {
    const char* kBlanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> SplitStringMbcs(const std::string& text, char delimiter, int codePage) {
    std::vector<std::string> pieces;
    size_t pieceStart = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsLeadByte(c, codePage) && i + 1 < text.size()) {
            i += 2;  // a double-byte character: its trail byte never splits
            continue;
        }
        if (text[i] == delimiter) {
            pieces.push_back(text.substr(pieceStart, i - pieceStart));
            pieceStart = i + 1;
        }
        ++i;
    }
    pieces.push_back(text.substr(pieceStart));
    return pieces;
}

void LoginCookieSet::SetFromText(const std::string& text) {
    text_ = text;
    pairs_.clear();
    for (const std::string& part : SplitStringMbcs(text, ';')) {
        std::vector<std::string> pieces = SplitStringMbcs(part, '=');
        std::string name = Trim(pieces[0]);
        std::string value;
        for (size_t i = 1; i < pieces.size(); ++i) {
            if (i > 1) value += '=';
            value += pieces[i];
        }
        value = Trim(value);
        if (!name.empty()) pairs_.emplace_back(std::move(name), std::move(value));
    }
}

}  // namespace pelauth
