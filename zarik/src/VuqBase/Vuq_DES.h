// DES (FIPS 46) with ECB helpers, and the hex text its callers exchange.
#pragma once

class Vuq_DES {
public:
    // The 16 round subkeys of one key, 48 bits each (6 bytes).
    struct KeySchedule {
        unsigned char subkeys[16][6];
    };

    static void MakeKeySchedule(const unsigned char key[8], KeySchedule* schedule);
    static void CryptBlock(const unsigned char in[8], unsigned char out[8], const KeySchedule& schedule, bool decrypt);

    // One block. A non-null key is expanded for this call and remembered for
    // the calling thread; a null key reuses the key this thread last gave.
    // Threads never share a schedule. Returns 0.
    static int Crypt(const unsigned char in[8], unsigned char out[8], const unsigned char* key, int decrypt);
    static int EncryptBlock(const unsigned char in[8], unsigned char out[8], const unsigned char* key) { return Crypt(in, out, key, 0); }
    static int DecryptBlock(const unsigned char in[8], unsigned char out[8], const unsigned char* key) { return Crypt(in, out, key, 1); }

    // Every 8-byte block of in into out; a partial last block is zero-padded
    // and encrypted too. *outLength = length rounded up to a multiple of 8.
    static void EncryptECB(const unsigned char* in, unsigned length, const unsigned char* key, unsigned char* out, int* outLength);
    // The length / 8 whole blocks; a partial tail is neither decrypted nor
    // written. *outLength = length (the caller strips its padding).
    static void DecryptECB(const unsigned char* in, int length, const unsigned char* key, unsigned char* out, unsigned* outLength);

    // Two lowercase hex digits per byte and a zero: out holds 2 x length + 1.
    static void BytesToHex(const unsigned char* data, int length, char* out);
    // strlen(hex) / 2 bytes; a non-hex character counts as 0; no zero written.
    static void HexToBytes(const char* hex, unsigned char* out);
};
