// ZarikCrypt: the cipher library of the secure sessions, on libcrypto.
//
// Key exchange: RSA 2048 with OAEP (SHA-256); the public key travels as its
// DER SubjectPublicKeyInfo. Session cipher: AES-256-GCM with one key per
// direction, both derived (HKDF-SHA256) from the exchanged session key,
// salted with what SetStreamCryptSalt gave (the connector's fresh nonce, so
// that both sides' randomness is in every session's keys and no recorded key
// exchange fits a later session); the side that made the session key
// (GenerateKey: the acceptor) sends with the acceptor-to-connector key, the
// side that took it (ImportKey: the connector) with the other. Each record is nonce (12 bytes: direction tag,
// 4 bytes, then the sender's record counter, 8 bytes big-endian) |
// ciphertext | tag (16 bytes), so a record grows by 28 bytes. A record that
// was changed, sent back to its sender, replayed or arrives after a later one
// fails to decipher: the receiver takes only counters above the last one it
// took (a lost datagram leaves a gap, which is accepted).
//
// Build-time settings (for the test variants of the library):
//   ZARIK_CRYPT_DESC           the description peers compare
//   ZARIK_CRYPT_SETUP_RESULT   what SetupCryptLib answers (0 = ready)
//   ZARIK_CRYPT_WITH_LOGINFO   also export CryptLib_SetLogInfo
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "zarik/ZarikCryptApi.h"

#ifndef ZARIK_CRYPT_DESC
#define ZARIK_CRYPT_DESC "ZarikCrypt 2.1 RSA2048-OAEP-SHA256 AES256-GCM-DIR-SEQ-CNONCE"
#endif
#ifndef ZARIK_CRYPT_SETUP_RESULT
#define ZARIK_CRYPT_SETUP_RESULT 0
#endif

#define ZARIK_CRYPT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kRsaBits = 2048;
constexpr uint16_t kKeyLength = 32;
constexpr uint32_t kNonceLength = 12;
constexpr uint32_t kTagLength = 16;
constexpr uint32_t kOverhead = kNonceLength + kTagLength;
// The longest salt taken: room for any nonce, little to keep.
constexpr uint32_t kMaxSaltLength = 64;
// First four nonce bytes of each direction.
constexpr uint32_t kToConnector = 0x41324331;  // "A2C1"
constexpr uint32_t kToAcceptor = 0x43324131;   // "C2A1"

// One direction's key: HKDF-SHA256 of the session key, salted, with the
// direction's tag as the info.
bool DeriveKey(const uint8_t* sessionKey, const std::vector<uint8_t>& salt, uint32_t direction, uint8_t* out) {
    const uint8_t info[4] = {static_cast<uint8_t>(direction >> 24), static_cast<uint8_t>(direction >> 16),
                             static_cast<uint8_t>(direction >> 8), static_cast<uint8_t>(direction)};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t length = kKeyLength;
    const bool done = context != nullptr && EVP_PKEY_derive_init(context) > 0 &&
                      EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) > 0 &&
                      EVP_PKEY_CTX_set1_hkdf_key(context, sessionKey, kKeyLength) > 0 &&
                      (salt.empty() ||
                       EVP_PKEY_CTX_set1_hkdf_salt(context, salt.data(), static_cast<int>(salt.size())) > 0) &&
                      EVP_PKEY_CTX_add1_hkdf_info(context, info, sizeof(info)) > 0 &&
                      EVP_PKEY_derive(context, out, &length) > 0 && length == kKeyLength;
    EVP_PKEY_CTX_free(context);
    return done;
}

void WriteNonce(uint32_t direction, uint64_t counter, uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(direction >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

class KeyExchange final : public IZarikKeyExchangeCrypt {
public:
    ~KeyExchange() {
        EVP_PKEY_free(m_own);
        EVP_PKEY_free(m_peer);
    }

    void Release() override { delete this; }

    bool GenerateKey() override {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRsaBits));
        if (key == nullptr) return false;
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        if (length <= 0) {
            EVP_PKEY_free(key);
            return false;
        }
        m_publicKey.assign(der, der + length);
        OPENSSL_free(der);
        EVP_PKEY_free(m_own);
        m_own = key;
        return true;
    }

    const uint8_t* GetPublicKey() override { return m_publicKey.empty() ? nullptr : m_publicKey.data(); }
    uint32_t GetPublicKeyLength() override { return static_cast<uint32_t>(m_publicKey.size()); }

    bool ImportPublicKey(const uint8_t* key, uint32_t length) override {
        if (key == nullptr || length == 0) return false;
        const unsigned char* cursor = key;
        EVP_PKEY* peer = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length));
        // Only an RSA key of the expected size, and nothing after it.
        if (peer == nullptr || cursor != key + length || EVP_PKEY_get_base_id(peer) != EVP_PKEY_RSA ||
            EVP_PKEY_get_bits(peer) != kRsaBits) {
            EVP_PKEY_free(peer);
            return false;
        }
        EVP_PKEY_free(m_peer);
        m_peer = peer;
        return true;
    }

    uint32_t GetEncryptedSize(uint32_t plainLength) override {
        if (m_peer == nullptr) return 0;
        const int size = EVP_PKEY_get_size(m_peer);
        // OAEP with SHA-256 carries at most size - 66 bytes.
        if (size <= 66 || plainLength > static_cast<uint32_t>(size - 66)) return 0;
        return static_cast<uint32_t>(size);
    }

    uint32_t Encrypt(const uint8_t* plain, uint32_t length, uint8_t* out) override {
        const uint32_t expected = GetEncryptedSize(length);
        if (expected == 0 || out == nullptr) return 0;
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(m_peer, nullptr);
        size_t written = expected;
        const bool done = context != nullptr && EVP_PKEY_encrypt_init(context) > 0 && SetOaep(context) &&
                          EVP_PKEY_encrypt(context, out, &written, plain, length) > 0;
        EVP_PKEY_CTX_free(context);
        return done ? static_cast<uint32_t>(written) : 0;
    }

    uint16_t Decrypt(const uint8_t* cipher, uint32_t length, uint8_t* out) override {
        if (m_own == nullptr || cipher == nullptr || out == nullptr) return 0;
        // Each call has its own context: connectors may decipher at once.
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(m_own, nullptr);
        size_t written = length;
        const bool done = context != nullptr && EVP_PKEY_decrypt_init(context) > 0 && SetOaep(context) &&
                          EVP_PKEY_decrypt(context, out, &written, cipher, length) > 0 && written <= 0xFFFF;
        EVP_PKEY_CTX_free(context);
        return done ? static_cast<uint16_t>(written) : 0;
    }

private:
    static bool SetOaep(EVP_PKEY_CTX* context) {
        return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
               EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha256()) > 0 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) > 0;
    }

    EVP_PKEY* m_own = nullptr;
    EVP_PKEY* m_peer = nullptr;
    std::vector<uint8_t> m_publicKey;
};

class StreamCrypt final : public IZarikStreamCrypt {
public:
    ~StreamCrypt() {
        EVP_CIPHER_CTX_free(m_encrypt);
        EVP_CIPHER_CTX_free(m_decrypt);
        OPENSSL_cleanse(m_key, sizeof(m_key));
    }

    void Release() override { delete this; }
    uint16_t GetKeyLength() override { return kKeyLength; }
    const uint8_t* GetKey() override { return m_key; }

    // The connector takes the key the acceptor made.
    bool ImportKey(const uint8_t* key) override {
        if (key == nullptr) return false;
        std::memcpy(m_key, key, kKeyLength);
        return Prepare(kToAcceptor, kToConnector);
    }

    // The acceptor makes the session key.
    bool GenerateKey() override {
        return RAND_bytes(m_key, kKeyLength) == 1 && Prepare(kToConnector, kToAcceptor);
    }

    // Taken by the next GenerateKey or ImportKey.
    bool SetSalt(const uint8_t* salt, uint32_t length) {
        if ((salt == nullptr && length > 0) || length > kMaxSaltLength) return false;
        std::scoped_lock lock(m_encryptLock, m_decryptLock);
        m_salt.assign(salt, salt + length);
        return true;
    }

    uint32_t GetEncryptedSize(uint32_t plainLength) override {
        return plainLength > UINT32_MAX - kOverhead ? 0 : plainLength + kOverhead;
    }

    bool Encrypt(const uint8_t* plain, uint32_t length, uint8_t* out) override {
        if (out == nullptr || (plain == nullptr && length > 0) || length > static_cast<uint32_t>(INT32_MAX)) return false;
        std::lock_guard<std::mutex> lock(m_encryptLock);
        if (m_encrypt == nullptr) return false;
        // Every record takes a fresh counter, also one that then fails: a
        // nonce is never used twice under one key.
        WriteNonce(m_sendDirection, m_sendCounter++, out);
        int written = 0;
        int last = 0;
        return EVP_EncryptInit_ex(m_encrypt, nullptr, nullptr, nullptr, out) == 1 &&
               (length == 0 ||
                EVP_EncryptUpdate(m_encrypt, out + kNonceLength, &written, plain, static_cast<int>(length)) == 1) &&
               EVP_EncryptFinal_ex(m_encrypt, out + kNonceLength + written, &last) == 1 &&
               EVP_CIPHER_CTX_ctrl(m_encrypt, EVP_CTRL_GCM_GET_TAG, kTagLength, out + kNonceLength + length) == 1;
    }

    bool Decrypt(const uint8_t* cipher, uint32_t length, uint8_t* out) override {
        if (cipher == nullptr || out == nullptr || length < kOverhead || length > static_cast<uint32_t>(INT32_MAX))
            return false;
        const uint32_t plainLength = length - kOverhead;
        uint8_t tag[kTagLength];
        std::memcpy(tag, cipher + kNonceLength + plainLength, kTagLength);
        uint32_t direction = 0;
        uint64_t counter = 0;
        for (int i = 0; i < 4; ++i) direction = direction << 8 | cipher[i];
        for (int i = 4; i < 12; ++i) counter = counter << 8 | cipher[i];
        std::lock_guard<std::mutex> lock(m_decryptLock);
        if (m_decrypt == nullptr || direction != m_receiveDirection) return false;
        // Replayed, or overtaken by a later record.
        if (m_received && counter <= m_lastReceived) return false;
        int written = 0;
        int last = 0;
        const bool done =
            EVP_DecryptInit_ex(m_decrypt, nullptr, nullptr, nullptr, cipher) == 1 &&
            (plainLength == 0 ||
             EVP_DecryptUpdate(m_decrypt, out, &written, cipher + kNonceLength, static_cast<int>(plainLength)) == 1) &&
            EVP_CIPHER_CTX_ctrl(m_decrypt, EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1 &&
            EVP_DecryptFinal_ex(m_decrypt, out + written, &last) == 1;
        if (done) {
            m_received = true;
            m_lastReceived = counter;
        }
        return done;
    }

private:
    // Both contexts keyed once, each with its direction's key; each record
    // only sets its nonce. A new session key starts both counters afresh.
    bool Prepare(uint32_t sendDirection, uint32_t receiveDirection) {
        uint8_t sendKey[kKeyLength];
        uint8_t receiveKey[kKeyLength];
        std::scoped_lock lock(m_encryptLock, m_decryptLock);
        m_sendDirection = sendDirection;
        m_receiveDirection = receiveDirection;
        m_sendCounter = 0;
        m_received = false;
        m_lastReceived = 0;
        if (m_encrypt == nullptr) m_encrypt = EVP_CIPHER_CTX_new();
        if (m_decrypt == nullptr) m_decrypt = EVP_CIPHER_CTX_new();
        const bool done =
            m_encrypt != nullptr && m_decrypt != nullptr && DeriveKey(m_key, m_salt, sendDirection, sendKey) &&
            DeriveKey(m_key, m_salt, receiveDirection, receiveKey) &&
            EVP_EncryptInit_ex(m_encrypt, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(m_encrypt, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_EncryptInit_ex(m_encrypt, nullptr, nullptr, sendKey, nullptr) == 1 &&
            EVP_DecryptInit_ex(m_decrypt, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(m_decrypt, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_DecryptInit_ex(m_decrypt, nullptr, nullptr, receiveKey, nullptr) == 1;
        OPENSSL_cleanse(sendKey, sizeof(sendKey));
        OPENSSL_cleanse(receiveKey, sizeof(receiveKey));
        return done;
    }

    uint8_t m_key[kKeyLength] = {};  // the exchanged session key
    std::vector<uint8_t> m_salt;     // under both locks
    uint32_t m_sendDirection = 0;     // under m_encryptLock
    uint64_t m_sendCounter = 0;       // under m_encryptLock
    uint32_t m_receiveDirection = 0;  // under m_decryptLock
    bool m_received = false;          // under m_decryptLock
    uint64_t m_lastReceived = 0;      // under m_decryptLock
    std::mutex m_encryptLock;
    std::mutex m_decryptLock;
    EVP_CIPHER_CTX* m_encrypt = nullptr;
    EVP_CIPHER_CTX* m_decrypt = nullptr;
};

}  // namespace

ZARIK_CRYPT_EXPORT int SetupCryptLib() { return ZARIK_CRYPT_SETUP_RESULT; }

ZARIK_CRYPT_EXPORT void CleanupCryptLib() {}

ZARIK_CRYPT_EXPORT IZarikKeyExchangeCrypt* CreateKeyExchangeCryptObject() { return new (std::nothrow) KeyExchange(); }

ZARIK_CRYPT_EXPORT IZarikStreamCrypt* CreateStreamCryptObject() { return new (std::nothrow) StreamCrypt(); }

ZARIK_CRYPT_EXPORT const char* GetCryptLibraryDesc() { return ZARIK_CRYPT_DESC; }

// `object` is one of this library's stream objects; false for a salt that is
// too long.
ZARIK_CRYPT_EXPORT bool SetStreamCryptSalt(IZarikStreamCrypt* object, const uint8_t* salt, uint32_t length) {
    return object != nullptr && static_cast<StreamCrypt*>(object)->SetSalt(salt, length);
}

#ifdef ZARIK_CRYPT_WITH_LOGINFO
// The library logs nothing of its own; the call is taken and ignored.
ZARIK_CRYPT_EXPORT void CryptLib_SetLogInfo(int, int, void*) {}
#endif
