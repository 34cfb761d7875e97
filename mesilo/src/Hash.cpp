// Four published string hashes. Every multi-byte read is assembled from
// single bytes, so results do not depend on alignment or host byte order.
#include "mesilo/Hash.h"

namespace mesilo::Hash::Func {

namespace {

// A length of 0 means "up to the first zero byte", capped at 1024 bytes.
constexpr uint32_t kMaxMeasured = 1024;

uint32_t EffectiveLength(const char* data, uint32_t length) {
    if (length != 0) return length;
    uint32_t n = 0;
    while (n < kMaxMeasured && data[n] != 0) ++n;
    return n;
}

uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

uint32_t Read16(const unsigned char* p) { return p[0] | (uint32_t{p[1]} << 8); }

uint32_t Read32(const unsigned char* p) { return Read16(p) | (Read16(p + 2) << 16); }

}  // namespace

uint32_t BJLookup3(const char* data, uint32_t length, uint32_t seed) {
    if (data == nullptr) return 0;
    length = EffectiveLength(data, length);
    const auto* k = reinterpret_cast<const unsigned char*>(data);
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEF + length + seed;
    while (length > 12) {
        a += Read32(k);
        b += Read32(k + 4);
        c += Read32(k + 8);
        a -= c; a ^= Rot(c, 4);  c += b;
        b -= a; b ^= Rot(a, 6);  a += c;
        c -= b; c ^= Rot(b, 8);  b += a;
        a -= c; a ^= Rot(c, 16); c += b;
        b -= a; b ^= Rot(a, 19); a += c;
        c -= b; c ^= Rot(b, 4);  b += a;
        length -= 12;
        k += 12;
    }
    switch (length) {
    case 12: c += uint32_t{k[11]} << 24; [[fallthrough]];
    case 11: c += uint32_t{k[10]} << 16; [[fallthrough]];
    case 10: c += uint32_t{k[9]} << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t{k[7]} << 24; [[fallthrough]];
    case 7: b += uint32_t{k[6]} << 16; [[fallthrough]];
    case 6: b += uint32_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t{k[3]} << 24; [[fallthrough]];
    case 3: a += uint32_t{k[2]} << 16; [[fallthrough]];
    case 2: a += uint32_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    case 0: return c;
    }
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
    return c;
}

uint32_t PHSuperFast(const char* data, uint32_t length, uint32_t seed) {
    if (data == nullptr) return 0;
    length = EffectiveLength(data, length);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // The trailing odd byte is read as a signed byte, as the published code does.
    const auto signedByte = [](unsigned char v) { return static_cast<uint32_t>(static_cast<signed char>(v)); };
    uint32_t hash = length | seed;
    for (uint32_t blocks = length >> 2; blocks > 0; --blocks, p += 4) {
        hash += Read16(p);
        const uint32_t tmp = (Read16(p + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        hash += hash >> 11;
    }
    switch (length & 3) {
    case 3:
        hash += Read16(p);
        hash ^= hash << 16;
        hash ^= signedByte(p[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += Read16(p);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += signedByte(p[0]);
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

uint32_t FNV_1(const char* data, uint32_t length, uint32_t seed) {
    if (data == nullptr) return 0;
    length = EffectiveLength(data, length);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    uint32_t hash = 0x811C9DC5u + seed;
    for (uint32_t i = 0; i < length; ++i) {
        hash *= 0x01000193u;
        hash ^= p[i];
    }
    return hash;
}

uint32_t AAMurmur2(const char* data, uint32_t length, uint32_t seed) {
    if (data == nullptr) return 0;
    length = EffectiveLength(data, length);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    constexpr uint32_t m = 0x5BD1E995;
    constexpr int r = 24;
    uint32_t h = seed ^ length;
    uint32_t left = length;
    for (; left >= 4; left -= 4, p += 4) {
        uint32_t k = Read32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    switch (left) {
    case 3: h ^= uint32_t{p[2]} << 16; [[fallthrough]];
    case 2: h ^= uint32_t{p[1]} << 8; [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

}  // namespace mesilo::Hash::Func
