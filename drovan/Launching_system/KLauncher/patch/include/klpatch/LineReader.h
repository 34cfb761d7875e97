// Reads a list file line by line as the readers' 4096-byte buffer saw it:
// at most 4095 bytes a piece, a line feed ends a piece (and stays in it), a
// NUL ends the text of a piece.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace klpatch {

class LineReader {
public:
    bool Open(const std::string& path);
    void SetText(std::string text) { data_.assign(text.begin(), text.end()); pos_ = 0; }
    bool Next(std::string* line);
    // Whether the text holds a zero byte anywhere: a list is text, so such
    // a body (a compressed or binary answer) is no list at all.
    bool HoldsZeroByte() const;

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace klpatch
