#include "zarikconnectorcore/DirectAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "VuqBase/Vuq_BinaryScanner.h"
#include "plat/random.h"
#include "zarik/ZarikModule.h"
#include "zarikconnectorcore/SignalingFrame.h"

namespace DirectAuth {
namespace {

constexpr char kOpenerLabel[] = "ZARIK_AUTH_TCP_DIRECT_SESSION";
constexpr char kAnswerLabel[] = "ZARIK_AUTH_TCP_DIRECT_SESSION_RES";
constexpr size_t kProofLength = 32;

std::string Proof(const std::string& key, const char* label, uint8_t isActive, const std::string& ticket,
                  const std::string& nonce) {
    ZarikSignaling::FrameWriter part;
    part.Text8(label);
    part.U8(isActive);
    part.Text16(ticket);
    part.Text16(nonce);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(part.Body().data()), part.Body().size(), out, &length) == nullptr ||
        length != kProofLength)
        return std::string();
    return std::string(reinterpret_cast<const char*>(out), length);
}

bool SameProof(const std::string& expected, const std::string& shown) {
    return !expected.empty() && expected.size() == shown.size() &&
           CRYPTO_memcmp(expected.data(), shown.data(), expected.size()) == 0;
}

// The SYN data of an endpoint without a key: the ticket alone.
bool IsTicket(const void* data, uint32_t length, const std::string& ticket) {
    return length == ticket.size() && (length == 0 || std::memcmp(data, ticket.data(), length) == 0);
}

}  // namespace

std::string Key() { return ZarikModule::GetAuthKey(); }

std::string OpenBody(const std::string& key, uint8_t isActive, const std::string& ticket, std::string* nonce) {
    ZarikSignaling::FrameWriter body;
    body.U8(isActive);
    body.Text16(ticket);
    nonce->clear();
    if (!key.empty()) {
        std::string fresh(kNonceLength, '\0');
        if (!plat::RandomBytes(fresh.data(), fresh.size())) return std::string();
        const std::string proof = Proof(key, kOpenerLabel, isActive, ticket, fresh);
        if (proof.empty()) return std::string();
        body.Text16(fresh);
        body.Text16(proof);
        *nonce = fresh;
    }
    return body.Body();
}

bool ReadOpen(const std::string& key, const uint8_t* body, uint32_t length, Open* out) {
    try {
        Vuq_BinaryScanner scanner;
        scanner.SetData(body, static_cast<int>(length));
        out->isActive = scanner.ReadU8();
        scanner.ReadString16(out->ticket);
        if (!key.empty()) {
            scanner.ReadString16(out->nonce);
            scanner.ReadString16(out->proof);
        }
    } catch (const Vuq_BinaryScannerException&) {
        return false;
    }
    return true;
}

bool OpenCarriesProof(const uint8_t* body, uint32_t length) {
    Open open;
    // Any non-empty key reads the proof's fields.
    return ReadOpen("?", body, length, &open) && !open.nonce.empty() && !open.proof.empty();
}

uint16_t KeyRefusal(const std::string& key, const uint8_t* body, uint32_t length) {
    if (key.empty()) return OpenCarriesProof(body, length) ? kResultKeyWanted : 0;
    Open open;
    // A plain opener (no key) reads only without the key's fields.
    if (!ReadOpen(key, body, length, &open)) return ReadOpen("", body, length, &open) ? kResultKeyRefused : 0;
    return OpenProven(key, open) ? 0 : kResultKeyRefused;
}

std::string KeyFailText(bool peerHasKey) {
    if (Key().empty()) return "the peer wants a key (AuthKey) and this endpoint has none";
    return peerHasKey ? "the peer's key (AuthKey) is not this endpoint's"
                      : "the peer has no key (AuthKey) and this endpoint has one";
}

bool OpenProven(const std::string& key, const Open& open) {
    return open.nonce.size() == kNonceLength &&
           SameProof(Proof(key, kOpenerLabel, open.isActive, open.ticket, open.nonce), open.proof);
}

std::string AnswerBody(const std::string& key, uint16_t result, const Open& open) {
    ZarikSignaling::FrameWriter body;
    body.U16(result);
    if (!key.empty() && result == 0) body.Text16(Proof(key, kAnswerLabel, open.isActive, open.ticket, open.nonce));
    return body.Body();
}

int ReadAnswer(const std::string& key, const uint8_t* body, uint32_t length, uint8_t isActive,
               const std::string& ticket, const std::string& nonce) {
    uint16_t result = 1;
    std::string proof;
    try {
        Vuq_BinaryScanner scanner;
        scanner.SetData(body, static_cast<int>(length));
        result = scanner.ReadU16();
        if (result != 0 || key.empty()) return result;
        scanner.ReadString16(proof);
    } catch (const Vuq_BinaryScannerException&) {
        return result != 0 ? result : kUnproven;
    }
    return SameProof(Proof(key, kAnswerLabel, isActive, ticket, nonce), proof) ? 0 : kUnproven;
}

std::string SynData(const std::string& key, const std::string& ticket) {
    if (key.empty()) return ticket;
    std::string nonce;
    const std::string body = OpenBody(key, 1, ticket, &nonce);
    return body.empty() ? ticket : body;
}

bool SynFits(const std::string& key, const void* data, uint32_t length, const std::string& ticket) {
    if (key.empty()) return IsTicket(data, length, ticket);
    Open open;
    return ReadOpen(key, static_cast<const uint8_t*>(data), length, &open) && open.isActive == 1 &&
           open.ticket == ticket && OpenProven(key, open);
}

uint16_t SynKeyRefusal(const std::string& key, const void* data, uint32_t length, const std::string& ticket) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Open open;
    if (key.empty()) {
        return OpenCarriesProof(bytes, length) && ReadOpen("?", bytes, length, &open) && open.ticket == ticket
                   ? kResultKeyWanted
                   : 0;
    }
    // Without a key the SYN carries the ticket alone.
    if (IsTicket(data, length, ticket)) return kResultKeyRefused;
    return ReadOpen(key, bytes, length, &open) && open.ticket == ticket && !OpenProven(key, open) ? kResultKeyRefused
                                                                                                : 0;
}

}  // namespace DirectAuth
