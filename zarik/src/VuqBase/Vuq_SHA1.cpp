// The incremental form needs the low-level SHA-1 calls, which OpenSSL 3
// marks deprecated; they stay supported and are the fastest path for a
// caller-owned context.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "VuqBase/Vuq_SHA1.h"

#include <openssl/sha.h>

#include <cstring>

namespace {

static_assert(sizeof(SHA_CTX) <= sizeof(Vuq_SHA1::Context::state), "SHA_CTX does not fit the context");

SHA_CTX* State(Vuq_SHA1::Context* context) { return reinterpret_cast<SHA_CTX*>(context->state); }

}  // namespace

void Vuq_SHA1::Begin(Context* context) { SHA1_Init(State(context)); }

void Vuq_SHA1::Update(const void* data, unsigned length, Context* context) {
    if (length > 0) SHA1_Update(State(context), data, length);
}

void Vuq_SHA1::End(unsigned char digest[20], Context* context) { SHA1_Final(digest, State(context)); }

void Vuq_SHA1::Digest(unsigned char digest[20], const void* data, int length) {
    static const unsigned char kNothing = 0;
    const void* bytes = length > 0 ? data : &kNothing;
    SHA1(static_cast<const unsigned char*>(bytes), length > 0 ? static_cast<size_t>(length) : 0, digest);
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
