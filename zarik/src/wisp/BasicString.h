// wisp::BasicString: a growable text (data, capacity, length) that always
// keeps room for a NUL after its bytes; and wisp::FormatString, printf-style
// formatting into it through the wisp formatter.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace wisp {

class BasicString {
public:
    BasicString() = default;
    explicit BasicString(const char* text) { Append(text); }
    ~BasicString();
    BasicString(const BasicString& other);
    BasicString& operator=(const BasicString& other);

    // The text, NUL-terminated ("" before anything was stored).
    const char* c_str() const { return m_pData != nullptr ? m_pData : ""; }
    size_t GetLength() const { return m_nLength; }
    size_t GetCapacity() const { return m_nCapacity; }
    char* GetData() { return m_pData; }

    // Capacity of at least length + n + 1: first 64 bytes, then doubling.
    // False when memory cannot be had.
    bool Reserve(size_t n);
    bool Append(const char* bytes, size_t count);
    bool Append(const char* text);
    // A larger length reserves the difference (the new bytes are not set);
    // a smaller one cuts the text.
    bool Resize(size_t length);
    void Clear() { Resize(0); }

private:
    char* m_pData = nullptr;
    size_t m_nCapacity = 0;
    size_t m_nLength = 0;
};

// Formats into the text (replacing nothing: the output is appended). Returns
// the formatter's result: the characters produced, or -1.
int FormatString(BasicString& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
int FormatStringV(BasicString& text, const char* format, va_list args);

}  // namespace wisp
