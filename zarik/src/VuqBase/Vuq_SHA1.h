// SHA-1 (FIPS 180-1).
#pragma once

#include <cstdint>

class Vuq_SHA1 {
public:
    struct Context {
        uint32_t countLow;   // bytes hashed so far, low word
        uint32_t countHigh;  // and high word
        uint32_t h[5];
        uint32_t block[16];  // the block being filled, in machine byte order
    };

    static void Begin(Context* context);
    static void Update(const void* data, unsigned length, Context* context);
    static void End(unsigned char digest[20], Context* context);
    // Begin, Update, End in one call.
    static void Digest(unsigned char digest[20], const void* data, int length);
};

namespace Vuq {

// Plain SHA-1 of the bytes; always true.
bool Sha1Hash(const void* data, int length, unsigned char digest[20]);

// The digest form kept by stored records (resume state): an input shorter
// than 20 bytes is hashed as that input followed by zero bytes up to 20 bytes;
// longer inputs hash as themselves. Use only where such records are read or
// written; everything else takes Sha1Hash.
bool Sha1HashPadded20(const void* data, int length, unsigned char digest[20]);

}  // namespace Vuq
