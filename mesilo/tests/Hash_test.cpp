// The four string hashes against published values and the common rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mesilo/Hash.h"

namespace {

using namespace mesilo::Hash::Func;
using HashFn = uint32_t (*)(const char*, uint32_t, uint32_t);

// The verification code of the SMHasher suite: hash keys {0}, {0,1}, ...
// of lengths 0..255 with seed 256 - length, then hash the 256 results
// (little-endian) with seed 0.
uint32_t VerificationCode(HashFn hash) {
    unsigned char key[256];
    unsigned char results[256 * 4];
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<unsigned char>(i);
        const uint32_t h = hash(reinterpret_cast<const char*>(key), i, 256 - i);
        for (int b = 0; b < 4; ++b) results[i * 4 + b] = static_cast<unsigned char>(h >> (8 * b));
    }
    return hash(reinterpret_cast<const char*>(results), sizeof results, 0);
}

TEST(Hash, Lookup3PublishedValues) {
    // From the driver of the published lookup3.c.
    EXPECT_EQ(BJLookup3("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(BJLookup3("Four score and seven years ago", 30, 0), 0x17770551u);
    EXPECT_EQ(BJLookup3("Four score and seven years ago", 30, 1), 0xCD628161u);
    EXPECT_EQ(VerificationCode(BJLookup3), 0x3D83917Au);
}

TEST(Hash, Murmur2PublishedValues) {
    EXPECT_EQ(AAMurmur2("", 0, 0), 0u);
    EXPECT_EQ(VerificationCode(AAMurmur2), 0x27864C1Eu);
}

TEST(Hash, Fnv1PublishedValues) {
    EXPECT_EQ(FNV_1("", 0, 0), 0x811C9DC5u);
    EXPECT_EQ(FNV_1("a", 1, 0), 0x050C5D7Eu);
    EXPECT_EQ(FNV_1("foobar", 6, 0), 0x31F0B262u);
    EXPECT_EQ(FNV_1("", 0, 1), 0x811C9DC6u);  // the seed is added to the offset basis
}

// SuperFastHash as published (reads through 16-bit pointer casts, signed
// trailing bytes, hash starting at the length), kept as the reference.
uint32_t PublishedSuperFastHash(const char* data, int len) {
    auto get16bits = [](const char* d) {
        uint16_t v;
        std::memcpy(&v, d, 2);
        return static_cast<uint32_t>(v);
    };
    uint32_t hash = len, tmp;
    if (len <= 0 || data == nullptr) return 0;
    const int rem = len & 3;
    len >>= 2;
    for (; len > 0; len--) {
        hash += get16bits(data);
        tmp = (get16bits(data + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        data += 4;
        hash += hash >> 11;
    }
    switch (rem) {
    case 3:
        hash += get16bits(data);
        hash ^= hash << 16;
        hash ^= static_cast<uint32_t>(static_cast<signed char>(data[2])) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += get16bits(data);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += static_cast<uint32_t>(static_cast<signed char>(*data));
        hash ^= hash << 10;
        hash += hash >> 1;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

TEST(Hash, SuperFastMatchesThePublishedCode) {
    EXPECT_EQ(PHSuperFast("", 0, 0), 0u);
    const char* samples[] = {"a", "ab", "abc", "abcd", "abcde", "hello world", "\xff\xfe\x80", "\x80",
                             "The quick brown fox jumps over the lazy dog"};
    for (const char* s : samples) {
        EXPECT_EQ(PHSuperFast(s, std::strlen(s), 0), PublishedSuperFastHash(s, std::strlen(s))) << s;
    }
}

TEST(Hash, SeedRules) {
    // SuperFastHash starts at length | seed; the empty string gives the final mix of the seed.
    EXPECT_EQ(PHSuperFast("abcd", 4, 4), PHSuperFast("abcd", 4, 0));  // 4 | 4 == 4
    EXPECT_NE(PHSuperFast("abcd", 4, 1), PHSuperFast("abcd", 4, 0));
    EXPECT_NE(PHSuperFast("", 0, 1), 0u);
    // Murmur2 starts at seed ^ length: for the empty string only the final mix remains.
    uint32_t h = 0x12345678;
    h ^= h >> 13;
    h *= 0x5BD1E995;
    h ^= h >> 15;
    EXPECT_EQ(AAMurmur2("", 0, 0x12345678), h);
    // lookup3 starts at 0xDEADBEEF + length + seed: the empty string returns that.
    EXPECT_EQ(BJLookup3("", 0, 5), 0xDEADBEEFu + 5);
}

TEST(Hash, CommonRules) {
    const HashFn all[] = {BJLookup3, PHSuperFast, FNV_1, AAMurmur2};
    const std::string big(2000, 'x');
    for (HashFn hash : all) {
        EXPECT_EQ(hash(nullptr, 5, 0), 0u);
        EXPECT_EQ(hash(nullptr, 0, 77), 0u);
        EXPECT_EQ(hash("abc", 0, 3), hash("abc", 3, 3));         // 0 means up to the terminator
        EXPECT_EQ(hash(big.c_str(), 0, 0), hash(big.c_str(), 1024, 0));  // capped at 1024
        EXPECT_NE(hash(big.c_str(), 2000, 0), hash(big.c_str(), 1024, 0));
    }
}

TEST(Hash, AlignmentDoesNotMatter) {
    alignas(8) char buffer[64];
    const char text[] = "alignment independent bytes!";
    const HashFn all[] = {BJLookup3, PHSuperFast, FNV_1, AAMurmur2};
    for (HashFn hash : all) {
        const uint32_t expected = hash(text, sizeof text - 1, 9);
        for (int offset = 0; offset < 4; ++offset) {
            std::memcpy(buffer + offset, text, sizeof text);
            EXPECT_EQ(hash(buffer + offset, sizeof text - 1, 9), expected) << offset;
        }
    }
}

}  // namespace
