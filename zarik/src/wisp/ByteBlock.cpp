#include "wisp/ByteBlock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace wisp {

namespace {
constexpr size_t kFirstCapacity = 64;
}

ByteBlock::~ByteBlock() { Free(); }

ByteBlock::ByteBlock(const ByteBlock& other) { Assign(other.m_pData, other.m_nLength); }

ByteBlock& ByteBlock::operator=(const ByteBlock& other) {
    if (this != &other) Assign(other.m_pData, other.m_nLength);
    return *this;
}

ByteBlock::ByteBlock(ByteBlock&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nCapacity(std::exchange(other.m_nCapacity, 0)),
      m_nLength(std::exchange(other.m_nLength, 0)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
    if (this != &other) {
        Free();
        m_pData = std::exchange(other.m_pData, nullptr);
        m_nCapacity = std::exchange(other.m_nCapacity, 0);
        m_nLength = std::exchange(other.m_nLength, 0);
    }
    return *this;
}

bool ByteBlock::Reserve(size_t n) {
    if (n == 0) return true;
    if (n > SIZE_MAX / 2 - m_nLength) return false;
    size_t need = m_nLength + n;
    if (m_pData != nullptr && need <= m_nCapacity) return true;
    size_t capacity = m_pData != nullptr ? m_nCapacity : kFirstCapacity;
    if (capacity == 0) capacity = kFirstCapacity;
    while (capacity < need) capacity *= 2;
    return Resize(capacity);
}

bool ByteBlock::Resize(size_t n) {
    if (n == 0) {
        Free();
        return true;
    }
    void* data = std::realloc(m_pData, n);
    if (data == nullptr) return false;
    m_pData = static_cast<char*>(data);
    m_nCapacity = n;
    if (m_nLength > n) m_nLength = n;
    return true;
}

bool ByteBlock::Allocate(size_t n) {
    Free();
    if (n == 0) return true;
    m_pData = static_cast<char*>(std::malloc(n));
    if (m_pData == nullptr) return false;
    m_nCapacity = n;
    return true;
}

bool ByteBlock::SetLength(size_t length) {
    if (length > m_nCapacity) return false;
    m_nLength = length;
    return true;
}

bool ByteBlock::Append(const void* bytes, size_t count) {
    if (count == 0) return true;
    if (!Reserve(count)) return false;
    std::memcpy(m_pData + m_nLength, bytes, count);
    m_nLength += count;
    return true;
}

bool ByteBlock::Assign(const char* text) { return Assign(text, text != nullptr ? std::strlen(text) : 0); }

bool ByteBlock::Assign(const void* bytes, size_t count) {
    m_nLength = 0;
    return Append(bytes, count);
}

const char* ByteBlock::c_str() {
    if (m_nLength == 0) return "";
    if (m_nLength == m_nCapacity && !Reserve(1)) return "";
    m_pData[m_nLength] = '\0';
    return m_pData;
}

void ByteBlock::Free() {
    std::free(m_pData);
    m_pData = nullptr;
    m_nCapacity = 0;
    m_nLength = 0;
}

}  // namespace wisp
