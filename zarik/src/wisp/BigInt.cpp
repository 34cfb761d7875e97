#include "wisp/BigInt.h"

namespace wisp {

BigInt BigInt::FromInt64(int64_t value) {
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    uint32_t words[2] = {static_cast<uint32_t>(magnitude), static_cast<uint32_t>(magnitude >> 32)};
    return FromWords(value < 0 ? -1 : 1, words, 2);
}

BigInt BigInt::FromWords(int sign, const uint32_t* words, size_t count) {
    BigInt result;
    if (count > 0) result.m_words.assign(words, words + count);
    result.m_sign = static_cast<int8_t>(sign < 0 ? -1 : (sign > 0 ? 1 : 0));
    result.Normalise();
    return result;
}

const BigInt& BigInt::AllOnes64() {
    static const BigInt value = [] {
        const uint32_t words[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
        return FromWords(1, words, 2);
    }();
    return value;
}

void BigInt::Normalise() {
    while (m_words.size() > 1 && m_words.back() == 0) m_words.pop_back();
    if (m_words.empty()) m_words.push_back(0);
    if (m_words.size() == 1 && m_words[0] == 0) m_sign = 0;
}

int BigInt::CompareMagnitude(const BigInt& other) const {
    if (m_words.size() != other.m_words.size()) return m_words.size() < other.m_words.size() ? -1 : 1;
    for (size_t i = m_words.size(); i-- > 0;) {
        if (m_words[i] != other.m_words[i]) return m_words[i] < other.m_words[i] ? -1 : 1;
    }
    return 0;
}

int BigInt::Compare(const BigInt& other) const {
    if (m_sign != other.m_sign) return m_sign < other.m_sign ? -1 : 1;
    int magnitude = CompareMagnitude(other);
    return m_sign < 0 ? -magnitude : magnitude;
}

void InitStatics() { BigInt::AllOnes64(); }

}  // namespace wisp
