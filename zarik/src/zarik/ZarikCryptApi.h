// The objects of the cipher library ZarikCrypt as the secure sessions use
// them, and the C entry points the key manager looks up by name. Shared by
// the library and by Zarik: the virtual operations are called across the
// two shared libraries, so their order is the interface.
#pragma once

#include <cstdint>

// Key exchange: a key pair of our own (to receive a session key) and, once a
// peer's public key was imported, enciphering for that peer.
class IZarikKeyExchangeCrypt {
public:
    virtual void Release() = 0;                                                   // 0
    virtual bool GenerateKey() = 0;                                               // 1
    // The public key's bytes, readable for GetPublicKeyLength bytes.
    virtual const uint8_t* GetPublicKey() = 0;                                    // 2
    virtual void Reserved3() {}                                                   // 3
    virtual uint32_t GetPublicKeyLength() = 0;                                    // 4
    virtual void Reserved5() {}                                                   // 5
    virtual bool ImportPublicKey(const uint8_t* key, uint32_t length) = 0;        // 6
    virtual void Reserved7() {}                                                   // 7
    // The exact output length of Encrypt for that input (0: it cannot be done).
    virtual uint32_t GetEncryptedSize(uint32_t plainLength) = 0;                  // 8
    // Enciphers with the imported public key; the number of bytes written
    // (0 on failure).
    virtual uint32_t Encrypt(const uint8_t* plain, uint32_t length, uint8_t* out) = 0;  // 9
    // Deciphers with the own private key into `out` of at least `length`
    // bytes; the plain length (0 on failure).
    virtual uint16_t Decrypt(const uint8_t* cipher, uint32_t length, uint8_t* out) = 0;  // 10

protected:
    ~IZarikKeyExchangeCrypt() = default;
};

// A session's symmetric cipher. Encrypt and Decrypt may run on different
// threads at the same time.
class IZarikStreamCrypt {
public:
    virtual void Release() = 0;                                                   // 0
    virtual uint16_t GetKeyLength() = 0;                                          // 1
    virtual const uint8_t* GetKey() = 0;                                          // 2
    // Takes a key of GetKeyLength bytes.
    virtual bool ImportKey(const uint8_t* key) = 0;                               // 3
    virtual bool GenerateKey() = 0;                                               // 4
    // Output length of Encrypt: at least the input and less than 256 more.
    virtual uint32_t GetEncryptedSize(uint32_t plainLength) = 0;                  // 5
    // Writes GetEncryptedSize(length) bytes.
    virtual bool Encrypt(const uint8_t* plain, uint32_t length, uint8_t* out) = 0;  // 6
    // Writes the plain bytes into `out` of `length` bytes; false when the
    // bytes are not a record of this key (wrong key, altered, cut).
    virtual bool Decrypt(const uint8_t* cipher, uint32_t length, uint8_t* out) = 0;  // 7

protected:
    ~IZarikStreamCrypt() = default;
};

// Entry points of the library.
extern "C" {
typedef int (*ZarikCrypt_SetupFn)();
typedef void (*ZarikCrypt_CleanupFn)();
typedef IZarikKeyExchangeCrypt* (*ZarikCrypt_CreateKeyExchangeFn)();
typedef IZarikStreamCrypt* (*ZarikCrypt_CreateStreamFn)();
typedef const char* (*ZarikCrypt_GetDescFn)();
// "SetStreamCryptSalt": a salt for the direction keys of a stream object's
// next GenerateKey or ImportKey (the connector's nonce of the session).
typedef bool (*ZarikCrypt_SetStreamSaltFn)(IZarikStreamCrypt*, const uint8_t*, uint32_t);
typedef void (*ZarikCrypt_SetLogInfoFn)(int, int, void*);
}
