#include "wisp/BasicString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wisp/Formatter.h"

namespace wisp {

namespace {

constexpr size_t kFirstCapacity = 64;
// Output room handed to the formatter per window.
constexpr size_t kWindow = 64;

// Hands the formatter 64-byte windows at the end of the text.
class StringSink : public Formatter {
public:
    explicit StringSink(BasicString& text) : m_text(text) {}

protected:
    bool begin() override { return Extend(); }
    bool next() override { return Extend(); }
    bool commit(size_t n) override { return m_text.Resize(m_base + n); }

private:
    bool Extend() {
        m_base = m_text.GetLength();
        if (!m_text.Resize(m_base + kWindow)) return false;
        m_pOut = m_text.GetData() + m_base;
        m_nRoom = kWindow;
        return true;
    }

    BasicString& m_text;
    size_t m_base = 0;
};

}  // namespace

BasicString::~BasicString() { std::free(m_pData); }

BasicString::BasicString(const BasicString& other) { Append(other.m_pData, other.m_nLength); }

BasicString& BasicString::operator=(const BasicString& other) {
    if (this != &other) {
        Resize(0);
        Append(other.m_pData, other.m_nLength);
    }
    return *this;
}

bool BasicString::Reserve(size_t n) {
    if (n > SIZE_MAX / 2 - m_nLength) return false;
    size_t need = m_nLength + n + 1;
    if (need <= m_nCapacity) return true;
    size_t capacity = m_nCapacity != 0 ? m_nCapacity : kFirstCapacity;
    while (capacity < need) capacity *= 2;
    void* data = std::realloc(m_pData, capacity);
    if (data == nullptr) return false;
    m_pData = static_cast<char*>(data);
    m_nCapacity = capacity;
    return true;
}

bool BasicString::Append(const char* bytes, size_t count) {
    if (!Reserve(count)) return false;
    if (count > 0) std::memcpy(m_pData + m_nLength, bytes, count);
    m_nLength += count;
    m_pData[m_nLength] = '\0';
    return true;
}

bool BasicString::Append(const char* text) { return Append(text, text != nullptr ? std::strlen(text) : 0); }

bool BasicString::Resize(size_t length) {
    if (length > m_nLength && !Reserve(length - m_nLength)) return false;
    m_nLength = length;
    if (m_pData != nullptr) m_pData[m_nLength] = '\0';
    return true;
}

int FormatStringV(BasicString& text, const char* format, va_list args) {
    size_t start = text.GetLength();
    StringSink sink(text);
    int result = Formatter::Format(sink, format, args);
    // A failed format leaves no half-written window behind.
    if (result < 0) text.Resize(start);
    return result;
}

int FormatString(BasicString& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = FormatStringV(text, format, args);
    va_end(args);
    return result;
}

}  // namespace wisp
