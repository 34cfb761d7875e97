// SHA-1 (FIPS 180-1), computed by OpenSSL's libcrypto: the tree has one
// SHA-1, and it is the library's.
#pragma once

#include <cstdint>

class Vuq_SHA1 {
public:
    // Holds libcrypto's SHA-1 state; plain storage, so it lives on the stack
    // and needs no cleanup.
    struct Context {
        alignas(8) unsigned char state[128];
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
