// wisp::BigInt: a signed big integer (sign and 32-bit magnitude words, least
// significant first), kept normalised: no leading zero word beyond the first,
// and zero has sign 0. Big integers live only in memory; no Hessian tag reads
// or writes them, but they take part in comparison and hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wisp {

class BigInt {
public:
    BigInt() = default;  // zero
    static BigInt FromInt64(int64_t value);
    // sign: -1, 0 or 1; the words are taken least significant first.
    static BigInt FromWords(int sign, const uint32_t* words, size_t count);
    // The constant 2^64 - 1 (two all-ones words, positive).
    static const BigInt& AllOnes64();

    int GetSign() const { return m_sign; }
    size_t GetWordCount() const { return m_words.size(); }
    const uint32_t* GetWords() const { return m_words.data(); }

    // -1, 0 or 1: the sign of this minus other.
    int Compare(const BigInt& other) const;

private:
    void Normalise();
    int CompareMagnitude(const BigInt& other) const;

    int8_t m_sign = 0;
    std::vector<uint32_t> m_words{0};
};

// Builds the library's constants; safe to call more than once.
void InitStatics();

}  // namespace wisp
