#include "VuqBase/Vuq_SHA1.h"

#include <cstring>

namespace {

uint32_t Rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

uint32_t LoadBigEndian(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void Compress(Vuq_SHA1::Context* context) {
    uint32_t w[80];
    const auto* bytes = reinterpret_cast<const unsigned char*>(context->block);
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(bytes + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = context->h[0], b = context->h[1], c = context->h[2], d = context->h[3], e = context->h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = Rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    context->h[0] += a;
    context->h[1] += b;
    context->h[2] += c;
    context->h[3] += d;
    context->h[4] += e;
}

unsigned char* BlockBytes(Vuq_SHA1::Context* context) { return reinterpret_cast<unsigned char*>(context->block); }

}  // namespace

void Vuq_SHA1::Begin(Context* context) {
    context->countLow = 0;
    context->countHigh = 0;
    context->h[0] = 0x67452301;
    context->h[1] = 0xEFCDAB89;
    context->h[2] = 0x98BADCFE;
    context->h[3] = 0x10325476;
    context->h[4] = 0xC3D2E1F0;
    std::memset(context->block, 0, sizeof(context->block));
}

void Vuq_SHA1::Update(const void* data, unsigned length, Context* context) {
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned used = context->countLow % 64;
    uint32_t before = context->countLow;
    context->countLow += length;
    if (context->countLow < before) ++context->countHigh;
    while (length > 0) {
        unsigned take = 64 - used < length ? 64 - used : length;
        std::memcpy(BlockBytes(context) + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used == 64) {
            Compress(context);
            used = 0;
        }
    }
}

void Vuq_SHA1::End(unsigned char digest[20], Context* context) {
    unsigned used = context->countLow % 64;
    unsigned char* block = BlockBytes(context);
    block[used++] = 0x80;
    std::memset(block + used, 0, 64 - used);
    if (used > 56) {
        Compress(context);
        std::memset(block, 0, 64);
    }
    uint32_t bitsHigh = (context->countHigh << 3) | (context->countLow >> 29);
    uint32_t bitsLow = context->countLow << 3;
    for (int i = 0; i < 4; ++i) {
        block[56 + i] = static_cast<unsigned char>(bitsHigh >> (24 - 8 * i));
        block[60 + i] = static_cast<unsigned char>(bitsLow >> (24 - 8 * i));
    }
    Compress(context);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(context->h[i] >> (24 - 8 * j));
    }
}

void Vuq_SHA1::Digest(unsigned char digest[20], const void* data, int length) {
    Context context;
    Begin(&context);
    if (length > 0) Update(data, static_cast<unsigned>(length), &context);
    End(digest, &context);
}

namespace Vuq {

bool Sha1Hash(const void* data, int length, unsigned char digest[20]) {
    Vuq_SHA1::Digest(digest, data, length);
    return true;
}

bool Sha1HashPadded20(const void* data, int length, unsigned char digest[20]) {
    if (length >= 20) {
        Vuq_SHA1::Digest(digest, data, length);
        return true;
    }
    unsigned char padded[20] = {};
    if (length > 0) std::memcpy(padded, data, static_cast<size_t>(length));
    Vuq_SHA1::Digest(digest, padded, 20);
    return true;
}

}  // namespace Vuq
